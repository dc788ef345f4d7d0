// platform/sim/workspace.hpp: a desktop of scripted programs. A test says which process is in
// front and which have quit; every activation is logged with the thread it came from, and an
// activation that was asked for puts that process in front. Main thread by contract; a test on
// another thread may read the log (a mutex guards it).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/workspace.hpp"

namespace kestrun::platform::sim {

class SimWorkspace final : public Workspace {
 public:
  struct Activated {
    std::int32_t pid = 0;
    std::thread::id thread;  // where activate was called
  };

  [[nodiscard]] std::optional<std::int32_t> front_pid() override;
  [[nodiscard]] Activation activate(std::int32_t pid) override;

  void set_front(std::optional<std::int32_t> pid);
  void quit(std::int32_t pid);                  // its activations answer gone
  void refuse_next();                           // the next activation of a running pid is refused
  [[nodiscard]] std::vector<Activated> activations() const;  // asked for, in order

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::optional<std::int32_t> front_;
  std::set<std::int32_t> quit_;
  bool refuse_ = false;
  std::vector<Activated> activations_;
};

}  // namespace kestrun::platform::sim
