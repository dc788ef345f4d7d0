// The joystick window as a real X window under Xvfb and openbox: kept above and on every desktop,
// never offered the keyboard, its size and stored place kept, and a click on it reaching the page
// while another program's window stays the active one.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "gtk_support.hpp"
#include "joystick/joywin.hpp"
#include "platform/linux/windows.hpp"

namespace {

using kestrun::platform::WindowPosition;
using kestrun::platform::linux_os::GtkWindows;
using platform_test::pump_until;

class RecordingCommands final : public kestrun::shell::CommandHandler {
 public:
  void handle(kestrun::shell::Call call, kestrun::shell::Completion done) override {
    names.push_back(call.command);
    done.json("null");
  }
  std::vector<std::string> names;  // main thread
};

struct PaletteShell {
  kestrun::shell::AssetTable assets =
      *kestrun::shell::AssetTable::parse(std::span(ks_platform_test_page_begin, ks_platform_test_page_end));
  RecordingCommands commands;
  std::unique_ptr<kestrun::shell::Shell> shell = std::move(*kestrun::shell::Shell::create(assets, commands));
};

std::vector<unsigned long> property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

Window active_window(Display* d) {
  const auto v = property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return v.empty() ? None : static_cast<Window>(v[0]);
}

// A plain window of a second X client, made the active one the way a pager asks for it.
struct OtherProgram {
  Display* display = XOpenDisplay(nullptr);
  Window window = None;

  OtherProgram() {
    if (display == nullptr) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 700, 300, 400, 300, 0, 0, 0xffffff);
    XStoreName(display, window, "other program");
    XMapWindow(display, window);
    XSync(display, False);
  }
  ~OtherProgram() {
    if (display != nullptr) XCloseDisplay(display);
  }
  void activate() const {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the window manager follows it
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display);
  }
  [[nodiscard]] bool is_active() const { return active_window(display) == window; }
};

TEST(JoystickPalette, StaysAboveTakesNoKeyboardAndPassesTheFirstClick) {
  PaletteShell t;
  GtkWindows windows(*t.shell);
  OtherProgram other;
  ASSERT_NE(other.display, nullptr);
  ASSERT_TRUE(pump_until([&] {
    other.activate();
    return other.is_active();
  }));

  kestrun::settings::Settings stored;
  stored.joystick_window = {true, 120.0, 140.0};
  auto spec = kestrun::joywin::palette(stored);
  spec.page = "palette.html";
  ASSERT_TRUE(windows.create(spec));
  ASSERT_TRUE(windows.track_pointer("joystick"));
  auto* widget = static_cast<GtkWidget*>(t.shell->native_window("joystick"));
  ASSERT_NE(widget, nullptr);
  ASSERT_TRUE(pump_until([&] { return windows.on_screen("joystick"); }));
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window client = GDK_WINDOW_XID(gtk_widget_get_window(widget));

  // The window manager's view of it, once it has managed it.
  const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  const Atom sticky = XInternAtom(d, "_NET_WM_STATE_STICKY", False);
  auto state_has = [&](Atom a) {
    const auto state = property(d, client, "_NET_WM_STATE", XA_ATOM);
    return std::ranges::find(state, a) != state.end();
  };
  auto on_every_desktop = [&] {
    const auto desktop = property(d, client, "_NET_WM_DESKTOP", XA_CARDINAL);
    return state_has(sticky) || (!desktop.empty() && (desktop[0] & 0xffffffffUL) == 0xffffffffUL);
  };
  EXPECT_TRUE(pump_until([&] { return state_has(above) && on_every_desktop(); }))
      << "above " << state_has(above) << " sticky " << on_every_desktop();
  XWMHints* hints = XGetWMHints(d, client);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE((hints->flags & InputHint) != 0 && hints->input == False);
  XFree(hints);
  // Nor offered the focus: a window manager that takes the focus before making that offer would
  // leave the other program without the keyboard.
  Atom* protocols = nullptr;
  int protocol_count = 0;
  ASSERT_TRUE(XGetWMProtocols(d, client, &protocols, &protocol_count));
  const std::span<Atom> offered(protocols, static_cast<std::size_t>(protocol_count));
  EXPECT_EQ(std::ranges::count(offered, XInternAtom(d, "WM_TAKE_FOCUS", False)), 0);
  EXPECT_EQ(std::ranges::count(offered, XInternAtom(d, "WM_DELETE_WINDOW", False)), 1);
  XFree(protocols);
  Window root = None;
  int gx = 0, gy = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  ASSERT_TRUE(XGetGeometry(d, client, &root, &gx, &gy, &width, &height, &border, &depth));
  EXPECT_EQ(width, 184U);
  EXPECT_EQ(height, 284U);
  EXPECT_TRUE(pump_until([&] {
    return windows.position("joystick") == WindowPosition{120, 140};
  })) << windows.position("joystick")->x
      << "," << windows.position("joystick")->y;
  EXPECT_TRUE(other.is_active());  // shown without taking the keyboard

  // A person's click on the arrow, with the other program still active. GTK counts the window
  // as mapped once it asked for it; a click before the window manager has shown its frame lands
  // on the desktop, which openbox answers by focusing nothing. So the pointer must be seen over
  // the palette's frame before each press.
  const Window screen_root = DefaultRootWindow(d);
  // The frame is looked up at each check: a window manager slow to reparent the palette leaves it
  // a child of the root at first, and a frame taken then would never be under the pointer.
  auto frame_of_palette = [&] {
    Window frame = client;
    for (;;) {
      Window parent_root = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, frame, &parent_root, &parent, &children, &count)) return Window{None};
      if (children != nullptr) XFree(children);
      if (parent == screen_root || parent == None) return frame;
      frame = parent;
    }
  };
  auto viewable = [&] {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(d, client, &attributes) && attributes.map_state == IsViewable;
  };
  ASSERT_TRUE(pump_until(viewable));
  auto pointer_over_palette = [&] {
    Window pointer_root = None, over = None;
    int px = 0, py = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    return XQueryPointer(d, screen_root, &pointer_root, &over, &px, &py, &wx, &wy, &mask) && over != None &&
           over == frame_of_palette();
  };
  ASSERT_TRUE(pump_until([&] {
    // The page may still be loading: click again until its handler answers.
    if (!t.commands.names.empty()) return true;
    int rx = 0, ry = 0;
    Window child = None;
    XTranslateCoordinates(d, client, screen_root, 92, 142, &rx, &ry, &child);
    XTestFakeMotionEvent(d, -1, rx, ry, 0);
    XSync(d, False);
    if (!pointer_over_palette()) return false;
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
    return pump_until([&] { return !t.commands.names.empty(); }, std::chrono::milliseconds(300));
  }));
  EXPECT_EQ(t.commands.names.front(), "arrow");
  // Give the window manager its turn at the click before looking.
  XSync(d, False);
  XSync(other.display, False);
  (void)pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(other.is_active()) << "active window " << active_window(d) << ", palette " << client;
  EXPECT_FALSE(windows.focused("joystick"));
}

}  // namespace
