// platform/sim/shortcuts.hpp: a shortcut registry with no desktop behind it. It keeps what is
// registered and a log of every call ("unregister all", "register Control+Alt+ArrowUp"); a test
// says which shortcuts another program holds and whether letting go fails, and presses a
// registered shortcut with press(). Main thread by contract; a test on another thread may read
// the log and the registrations (a mutex guards them). The handler runs without the lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/shortcuts.hpp"

namespace kestrun::platform::sim {

class SimShortcuts final : public Shortcuts {
 public:
  [[nodiscard]] std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  [[nodiscard]] std::expected<void, std::string> unregister_all() override;
  void set_handler(Handler handler) override;

  // Another program holds the shortcut with that id: registering it fails.
  void hold_elsewhere(std::uint32_t id);
  // Every later unregister_all fails (and lets go of nothing) while set.
  void fail_unregister(bool fail);
  // Calls the handler as the desktop would, for a registered id only; false when it is not.
  bool press(std::uint32_t id, bool pressed = true);

  // What this program holds now, in registration order.
  [[nodiscard]] std::vector<Shortcut> registered() const;
  [[nodiscard]] std::vector<std::string> log() const;
  void clear_log();

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::vector<Shortcut> registered_;
  std::set<std::uint32_t> elsewhere_;
  bool fail_unregister_ = false;
  std::vector<std::string> log_;
  Handler handler_;
};

}  // namespace kestrun::platform::sim
