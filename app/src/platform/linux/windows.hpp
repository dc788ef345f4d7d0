// platform/linux/windows.hpp: the windows of the GTK shell. The states come from GDK (minimised,
// focus, position) and from the visibility events of each window (covered or not), watched from
// the first time a window is asked about or created here.
#pragma once

#include <memory>

#include "platform/windows.hpp"

namespace kestrun::shell {
class Shell;
}

namespace kestrun::platform::linux_os {

// Main thread only. `shell` must outlive this object; the windows may outlive it (their
// callbacks then do nothing).
class GtkWindows final : public Windows {
 public:
  explicit GtkWindows(shell::Shell& shell);
  ~GtkWindows() override;

  [[nodiscard]] std::expected<void, WindowError> create(const WindowSpec& spec) override;
  [[nodiscard]] bool exists(std::string_view label) const override;
  [[nodiscard]] bool visible(std::string_view label) const override;
  [[nodiscard]] bool minimised(std::string_view label) const override;
  [[nodiscard]] bool focused(std::string_view label) const override;
  [[nodiscard]] bool on_screen(std::string_view label) const override;
  [[nodiscard]] std::expected<void, WindowError> bring_to_front(std::string_view label) override;
  void close(std::string_view label) override;
  void set_title(std::string_view label, std::string_view title) override;
  [[nodiscard]] std::optional<WindowPosition> position(std::string_view label) const override;
  [[nodiscard]] double scale(std::string_view label) const override;
  [[nodiscard]] std::expected<void, WindowError> track_pointer(std::string_view label) override;
  void on_close_requested(CloseRequested callback) override;
  void on_moved(Moved callback) override;

  struct Hooks;

 private:
  void* watched(std::string_view label) const;  // the GtkWindow, its events connected once
  shell::Shell& shell_;
  std::shared_ptr<Hooks> hooks_;
};

}  // namespace kestrun::platform::linux_os
