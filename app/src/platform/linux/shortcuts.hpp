// platform/linux/shortcuts.hpp: global shortcuts on an X display, as passive key grabs on the
// root window. A shortcut's key is grabbed by its keycode (the evdev code + 8, as the evdev
// keymaps of X servers and Xvfb number keys), never through a key symbol, since usual keymaps give
// F13-F20 other symbols. Control, Alt, Super and Shift are ControlMask, Mod1, Mod4 and ShiftMask,
// and every shortcut is grabbed with Caps Lock and Num Lock on and off, so either lock left on
// still lets it through. A grab another client holds comes back from the server as BadAccess: that
// shortcut is "taken". A held key repeats its press without releases in between.
#pragma once

#include <memory>
#include <string>

#include "platform/shortcuts.hpp"

namespace kestrun::platform::linux_os {

// Main thread only. Keeps its own connection to the display, watched on the default GLib main
// context, so its grabs and events never disturb the toolkit's. The handler runs from that
// context's dispatch. Without a display (none set, or it refused us) every register fails and
// unregister_all has nothing to let go of; DEBUG "дисплей X не открылся" {display} says so once.
class X11Shortcuts final : public Shortcuts {
 public:
  // Connects to `display` (empty: $DISPLAY) when first asked, once.
  explicit X11Shortcuts(std::string display);
  ~X11Shortcuts() override;
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  [[nodiscard]] std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  [[nodiscard]] std::expected<void, std::string> unregister_all() override;
  void set_handler(Handler handler) override;

 private:
  struct Connection;
  [[nodiscard]] Connection* connection();  // null without a display
  const std::string display_;
  bool tried_ = false;
  Handler handler_;
  std::unique_ptr<Connection> x_;
};

}  // namespace kestrun::platform::linux_os
