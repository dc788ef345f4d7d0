// platform/linux/x_errors.hpp: Xlib's errors as values. Xlib's default handler ends the process
// on any error, and the desktop answers some requests with one that is an ordinary outcome (a
// window gone between two requests, a key another program grabbed): while an `XErrorTrap` lives,
// errors of its connection are only noted. Main thread only, like every X connection of ours.
#pragma once

#include <string>

struct _XDisplay;

namespace kestrun::platform::linux_os {

// Opens a connection to the display named (empty: $DISPLAY); nullptr, with the DEBUG line
// "дисплей X не открылся", when there is none (no X server, or Wayland without XWayland).
[[nodiscard]] _XDisplay* open_display(const std::string& name);

class XErrorTrap {
 public:
  // Waits for the server first, so the errors of earlier requests are not counted.
  explicit XErrorTrap(_XDisplay* display);
  // Waits for the server again, then puts the earlier handler back.
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  // Waits for the server and gives the code of the first error since the trap was set (or since
  // the last clear), 0 for none.
  [[nodiscard]] int error();
  [[nodiscard]] bool failed() { return error() != 0; }
  void clear();

 private:
  _XDisplay* display_;
  void (*previous_)();  // the handler to restore, as a plain function pointer
};

}  // namespace kestrun::platform::linux_os
