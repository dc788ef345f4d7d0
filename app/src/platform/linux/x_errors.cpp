#include "platform/linux/x_errors.hpp"

#include <string_view>

#include "ks_core/log.hpp"

// Xlib's macros (None, Status, True …) stay below our own headers.
#include <X11/Xlib.h>

namespace kestrun::platform::linux_os {
namespace {

// The trapped connection and its first error. Only the main thread sets a trap.
Display* g_trapped = nullptr;
int g_error = 0;

int note_error(Display* display, XErrorEvent* event) {
  // Another connection of the process (the toolkit's) may report meanwhile: not ours to count.
  if (display == g_trapped && g_error == 0) g_error = event->error_code;
  return 0;
}

}  // namespace

Display* open_display(const std::string& name) {
  Display* opened = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (opened == nullptr)
    ks_core::log::debug("kestrun::platform", "дисплей X не открылся",
                        {{"display", name.empty() ? std::string_view("$DISPLAY") : std::string_view(name)}});
  return opened;
}

XErrorTrap::XErrorTrap(_XDisplay* display) : display_(display) {
  XSync(display_, False);
  g_trapped = display_;
  g_error = 0;
  previous_ = reinterpret_cast<void (*)()>(XSetErrorHandler(note_error));
}

XErrorTrap::~XErrorTrap() {
  XSync(display_, False);
  XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_));
  g_trapped = nullptr;
}

int XErrorTrap::error() {
  XSync(display_, False);
  return g_error;
}

void XErrorTrap::clear() {
  XSync(display_, False);
  g_error = 0;
}

}  // namespace kestrun::platform::linux_os
