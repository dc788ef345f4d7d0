// platform/linux/workspace.hpp: the workspace over an X display, through the window manager's
// EWMH hints. The active program is the owner (_NET_WM_PID) of _NET_ACTIVE_WINDOW; a program is
// activated by asking the window manager, with a _NET_ACTIVE_WINDOW message from a pager (source
// 2, which focus-stealing rules let through), to activate the newest of its windows in
// _NET_CLIENT_LIST. A window manager that ignores these hints ignores the request.
#pragma once

#include <memory>
#include <string>

#include "platform/workspace.hpp"

namespace kestrun::platform::linux_os {

// Main thread only. Keeps its own connection to the display, so it never disturbs the toolkit's.
class X11Workspace final : public Workspace {
 public:
  // Connects to `display` (empty: $DISPLAY) when first asked, once. Without a display (none set,
  // or it refused us) the workspace sees no program in front and refuses every activation;
  // DEBUG "дисплей X не открылся" {display} says so once.
  explicit X11Workspace(std::string display);
  ~X11Workspace() override;
  X11Workspace(const X11Workspace&) = delete;
  X11Workspace& operator=(const X11Workspace&) = delete;

  [[nodiscard]] bool connected();
  [[nodiscard]] std::optional<std::int32_t> front_pid() override;
  [[nodiscard]] Activation activate(std::int32_t pid) override;

 private:
  struct Connection;
  [[nodiscard]] Connection* connection();  // null without a display
  const std::string display_;
  bool tried_ = false;
  std::unique_ptr<Connection> x_;
};

}  // namespace kestrun::platform::linux_os
