#include "platform/linux/shortcuts.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_core/log.hpp"
#include "platform/linux/x_errors.hpp"

// Xlib's macros (None, Status, True …) stay below our own headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace kestrun::platform::linux_os {

namespace {

constexpr std::string_view kTarget = "kestrun::platform";
// evdev keymaps number X keycodes from the kernel's input codes on, 8 apart.
constexpr int kEvdevOffset = 8;

unsigned mask_of(const Shortcut& s) {
  unsigned mask = 0;
  if (s.has(Modifier::control)) mask |= ControlMask;
  if (s.has(Modifier::option)) mask |= Mod1Mask;
  if (s.has(Modifier::command)) mask |= Mod4Mask;
  if (s.has(Modifier::shift)) mask |= ShiftMask;
  return mask;
}

std::uint8_t modifiers_of(unsigned state) {
  std::uint8_t out = 0;
  if ((state & ControlMask) != 0) out |= Modifier::control;
  if ((state & Mod1Mask) != 0) out |= Modifier::option;
  if ((state & Mod4Mask) != 0) out |= Modifier::command;
  if ((state & ShiftMask) != 0) out |= Modifier::shift;
  return out;
}

// The modifier bit that Num Lock sets on this display (Mod2 on usual keymaps); 0 when no
// modifier carries it.
unsigned num_lock_mask(Display* display) {
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  for (int modifier = 0; modifier < 8 && num_lock != 0; ++modifier)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask = 1u << modifier;
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

struct X11Shortcuts::Connection {
  Display* display = nullptr;
  Window root = 0;
  int min_keycode = 0, max_keycode = 0;
  guint watch = 0;  // the fd watch on the default main context
  guint idle = 0;   // a drain of events Xlib has already read, when one is due
  const Handler* handler = nullptr;
  std::vector<std::uint32_t> held;  // ids of the shortcuts grabbed

  ~Connection() {
    if (watch != 0) g_source_remove(watch);
    if (idle != 0) g_source_remove(idle);
    if (display != nullptr) XCloseDisplay(display);
  }

  // Hands each key event of a held shortcut to the handler; the rest are dropped.
  void drain() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != KeyPress && event.type != KeyRelease) continue;
      const int evdev = static_cast<int>(event.xkey.keycode) - kEvdevOffset;
      if (evdev < 0) continue;
      const std::uint32_t id = Shortcut{modifiers_of(event.xkey.state), static_cast<std::uint16_t>(evdev), {}}.id();
      if (std::ranges::find(held, id) == held.end() || handler == nullptr || !*handler) continue;
      (*handler)(id, event.type == KeyPress);
    }
  }

  // A request may have read events into Xlib's queue while it waited for a reply; the fd then
  // stays quiet, so those wait for an idle turn of the loop.
  void drain_later() {
    if (idle != 0 || XEventsQueued(display, QueuedAlready) == 0) return;
    idle = g_idle_add(&Connection::on_idle, this);
  }

  static gboolean on_readable(gint, GIOCondition, gpointer self) noexcept {
    static_cast<Connection*>(self)->drain_caught();
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_idle(gpointer self) noexcept {
    auto* c = static_cast<Connection*>(self);
    c->idle = 0;
    c->drain_caught();
    return G_SOURCE_REMOVE;
  }
  // Nothing may leave through GLib's dispatch.
  void drain_caught() noexcept {
    try {
      drain();
    } catch (const std::exception& e) {
      ks_core::log::warn(kTarget, "глобальное сочетание не обработано", {{"error", std::string_view(e.what())}});
    } catch (...) {
      ks_core::log::warn(kTarget, "глобальное сочетание не обработано", {{"error", "unknown"}});
    }
  }
};

X11Shortcuts::X11Shortcuts(std::string display) : display_(std::move(display)) {}

X11Shortcuts::~X11Shortcuts() = default;

X11Shortcuts::Connection* X11Shortcuts::connection() {
  if (tried_) return x_.get();
  tried_ = true;
  Display* opened = open_display(display_);
  if (opened == nullptr) return nullptr;
  x_ = std::make_unique<Connection>();
  x_->display = opened;
  x_->root = DefaultRootWindow(opened);
  x_->handler = &handler_;
  XDisplayKeycodes(opened, &x_->min_keycode, &x_->max_keycode);
  // A held key then repeats its press alone instead of release-press pairs, so that a held chord
  // never reads as let go between its repeats.
  Bool supported = False;
  (void)XkbSetDetectableAutoRepeat(opened, True, &supported);
  x_->watch = g_unix_fd_add(ConnectionNumber(opened), G_IO_IN, &Connection::on_readable, x_.get());
  return x_.get();
}

std::expected<void, std::string> X11Shortcuts::register_shortcut(const Shortcut& shortcut) {
  Connection* x = connection();
  if (x == nullptr) return std::unexpected("нет дисплея X");
  const int keycode = shortcut.evdev + kEvdevOffset;
  if (keycode < x->min_keycode || keycode > x->max_keycode)
    return std::unexpected("клавиши " + std::string(shortcut.code) + " нет на этом дисплее");
  if (std::ranges::find(x->held, shortcut.id()) != x->held.end()) return {};
  const unsigned mask = mask_of(shortcut);
  const unsigned num_lock = num_lock_mask(x->display);
  const unsigned variants[] = {0, LockMask, num_lock, LockMask | num_lock};
  int error = 0;
  {
    XErrorTrap trap(x->display);
    for (const unsigned extra : variants)
      XGrabKey(x->display, keycode, mask | extra, x->root, False, GrabModeAsync, GrabModeAsync);
    error = trap.error();
    // Half a grab would take some lock states from the other program: none at all.
    if (error != 0)
      for (const unsigned extra : variants) XUngrabKey(x->display, keycode, mask | extra, x->root);
  }
  x->drain_later();
  if (error == BadAccess) return std::unexpected("сочетание держит другая программа");
  if (error != 0) return std::unexpected("сервер X отказал: ошибка " + std::to_string(error));
  x->held.push_back(shortcut.id());
  return {};
}

std::expected<void, std::string> X11Shortcuts::unregister_all() {
  Connection* x = connection();
  if (x == nullptr) return {};
  int error = 0;
  {
    XErrorTrap trap(x->display);
    XUngrabKey(x->display, AnyKey, AnyModifier, x->root);
    error = trap.error();
  }
  x->drain_later();
  if (error != 0) return std::unexpected("сервер X отказал: ошибка " + std::to_string(error));
  x->held.clear();
  return {};
}

void X11Shortcuts::set_handler(Handler handler) { handler_ = std::move(handler); }

}  // namespace kestrun::platform::linux_os
