/*
 * Finds the process that owns the active window, and asks for a given process's window to come
 * forward. Both calls get the display from connection(), read window lists and owners with
 * property(), and match windows to processes with pid_of(). Requests that can fail because a
 * window has just closed run under an XErrorTrap, which turns the error into an empty or refused
 * result.
 */
#include "platform/linux/workspace.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_core/log.hpp"
#include "platform/linux/x_errors.hpp"

// Xlib's macros (None, Status, True …) stay below our own headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kestrun::platform::linux_os {

namespace {

constexpr std::string_view kTarget = "kestrun::platform";
// The source indication of an activation request: a pager, acting for the user.
constexpr long kSourcePager = 2;

// A 32-bit property's items (Xlib hands them over as longs); empty when it is missing, of another
// type or the window is gone.
std::vector<unsigned long> property(Display* display, Window window, Atom name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  XErrorTrap trap(display);
  const int read = XGetWindowProperty(display, window, name, 0, 4096, False, type, &actual, &format, &count, &after,
                                      &data);
  // On a type mismatch Xlib still returns Success, with the real type and no items, so the type is
  // checked as well. Format 32 is what makes the cast to longs valid.
  if (read == Success && !trap.failed() && data != nullptr && actual == type && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  // Freed on every path, since data can be set even when the checks above fail.
  if (data != nullptr) XFree(data);
  return out;
}

std::optional<std::int32_t> pid_of(Display* display, Window window, Atom wm_pid) {
  const auto pid = property(display, window, wm_pid, XA_CARDINAL);
  // Larger values would turn negative in the cast: 4294967295 would become -1.
  if (pid.empty() || pid[0] == 0 || pid[0] > 0x7fffffffUL) return std::nullopt;
  return static_cast<std::int32_t>(pid[0]);
}

}  // namespace

struct X11Workspace::Connection {
  Display* display = nullptr;
  Window root = 0;
  Atom active = 0;
  Atom clients = 0;
  Atom wm_pid = 0;
  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

X11Workspace::X11Workspace(std::string display) : display_(std::move(display)) {}

X11Workspace::~X11Workspace() = default;

X11Workspace::Connection* X11Workspace::connection() {
  // Set before the attempt, so a failed open is remembered and not repeated on each call.
  if (tried_) return x_.get();
  tried_ = true;
  Display* opened = open_display(display_);
  if (opened == nullptr) return nullptr;
  x_ = std::make_unique<Connection>();
  x_->display = opened;
  x_->root = DefaultRootWindow(opened);
  // False has the server create a missing atom, so the name resolves even if no program has used
  // it yet.
  x_->active = XInternAtom(opened, "_NET_ACTIVE_WINDOW", False);
  x_->clients = XInternAtom(opened, "_NET_CLIENT_LIST", False);
  x_->wm_pid = XInternAtom(opened, "_NET_WM_PID", False);
  return x_.get();
}

bool X11Workspace::connected() { return connection() != nullptr; }

std::optional<std::int32_t> X11Workspace::front_pid() {
  Connection* x = connection();
  if (x == nullptr) return std::nullopt;
  const auto active = property(x->display, x->root, x->active, XA_WINDOW);
  // Window 0 means that no window is active.
  if (active.empty() || active[0] == 0) return std::nullopt;
  return pid_of(x->display, static_cast<Window>(active[0]), x->wm_pid);
}

Workspace::Activation X11Workspace::activate(std::int32_t pid) {
  if (connection() == nullptr) return Activation::refused;
  const auto clients = property(x_->display, x_->root, x_->clients, XA_WINDOW);
  // The list is in mapping order: the newest window of the program is the likeliest one in use.
  std::optional<Window> target;
  // If the windows belong to processes 10, 20 and 10, activate(10) takes the third.
  for (auto it = clients.rbegin(); it != clients.rend() && !target; ++it)
    if (pid_of(x_->display, static_cast<Window>(*it), x_->wm_pid) == pid) target = static_cast<Window>(*it);
  if (!target) return Activation::gone;

  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = *target;
  event.xclient.message_type = x_->active;
  event.xclient.format = 32;
  event.xclient.data.l[0] = kSourcePager;
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  // Set only after the traps inside property() have ended: traps share one global slot, and an
  // inner one would switch the outer one off.
  XErrorTrap trap(x_->display);
  const Status sent = XSendEvent(x_->display, x_->root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                                 &event);
  // The check waits for the server, so the message has been processed there by now. asked does not
  // mean that the window manager complied.
  if (sent == 0 || trap.failed()) return Activation::refused;
  return Activation::asked;
}

}  // namespace kestrun::platform::linux_os
