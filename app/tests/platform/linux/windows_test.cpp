// Real windows of the shell under Xvfb and openbox: position, minimised, focus, close request.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "gtk_support.hpp"
#include "platform/linux/services.hpp"
#include "platform/linux/windows.hpp"

namespace {

using kestrun::platform::WindowPosition;
using kestrun::platform::WindowSpec;
using kestrun::platform::linux_os::GtkWindows;
using platform_test::pump_until;

// Builds a 300 by 200 spec. With x and y left out, it carries no position. The title is derived
// from the label, so "joystick" gives "Окно joystick", the text the title test waits for.
WindowSpec spec(std::string label, std::optional<int> x = std::nullopt, std::optional<int> y = std::nullopt) {
  WindowSpec s;
  s.label = std::move(label);
  s.title = "Окно " + s.label;
  s.width = 300;
  s.height = 200;
  s.x = x;
  s.y = y;
  return s;
}

// What a window manager sends when the user clicks the close button.
void send_delete_request(GtkWidget* window) {
  // The GdkWindow exists only once the widget is realised, so callers wait until the window is on
  // screen before sending.
  GdkWindow* gdk = gtk_widget_get_window(window);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdk);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // WM_PROTOCOLS is the message type and the first data word says which protocol is meant. Without
  // this atom GTK would not read the message as a close request.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the X server delivers the event to the client that created the
  // window, here this same process. It is therefore handled only when the GTK loop next runs, and
  // the flush makes sure it has left Xlib's buffer.
  XSendEvent(display, GDK_WINDOW_XID(gdk), False, NoEventMask, &event);
  XFlush(display);
}

TEST(GtkWindows, PlacedWindowReportsItsPositionAndMoves) {
  platform_test::TestShell t;
  GtkWindows windows(*t.shell);
  std::vector<WindowPosition> moves;
  windows.on_moved([&](std::string_view label, WindowPosition at) {
    EXPECT_EQ(label, "joystick");
    moves.push_back(at);
  });
  ASSERT_TRUE(windows.create(spec("joystick", 100, 200)));
  EXPECT_TRUE(windows.exists("joystick"));
  ASSERT_TRUE(pump_until([&] {
    return windows.on_screen("joystick") && windows.position("joystick") == WindowPosition{100, 200};
  })) << windows.position("joystick")->x
      << "," << windows.position("joystick")->y;
  moves.clear();  // the window manager's placing may count as moves

  // Moved through GTK and not through GtkWindows, so the report has to come from the window's own
  // change of place.
  gtk_window_move(GTK_WINDOW(t.shell->native_window("joystick")), 250, 260);
  ASSERT_TRUE(pump_until([&] {
    // Only the last report has to match, since a move may be reported in several steps.
    return !moves.empty() && moves.back() == WindowPosition{250, 260};
  })) << moves.size()
      << " pos " << windows.position("joystick")->x << "," << windows.position("joystick")->y;
  EXPECT_EQ(windows.position("joystick"), (WindowPosition{250, 260}));
  EXPECT_FALSE(windows.exists("other"));
  EXPECT_FALSE(windows.position("other"));
}

TEST(GtkWindows, MinimisedIsNeitherVisibleNorOnScreenUntilBroughtToFront) {
  platform_test::TestShell t;
  GtkWindows windows(*t.shell);
  ASSERT_TRUE(windows.create(spec("main")));
  ASSERT_TRUE(pump_until([&] { return windows.on_screen("main") && windows.focused("main"); }));
  EXPECT_TRUE(windows.visible("main"));
  EXPECT_FALSE(windows.minimised("main"));

  // Iconifying is a request to the window manager, so the new state is polled for before the
  // checks that depend on it.
  gtk_window_iconify(GTK_WINDOW(t.shell->native_window("main")));
  ASSERT_TRUE(pump_until([&] { return windows.minimised("main"); }));
  EXPECT_FALSE(windows.visible("main"));
  EXPECT_FALSE(windows.on_screen("main"));

  ASSERT_TRUE(windows.bring_to_front("main"));
  ASSERT_TRUE(pump_until([&] { return windows.focused("main") && windows.on_screen("main"); }));
  EXPECT_FALSE(windows.minimised("main"));
  EXPECT_TRUE(windows.visible("main"));
}

TEST(GtkWindows, BringToFrontTakesTheFocusFromAnotherWindow) {
  platform_test::TestShell t;
  const auto services = kestrun::platform::linux_os::make_services(*t.shell);
  auto& windows = services->windows();
  // At 300 by 200 this window spans x 50 to 350 and y 50 to 250, clear of the second one at
  // 500,400.
  ASSERT_TRUE(windows.create(spec("main", 50, 50)));
  ASSERT_TRUE(pump_until([&] { return windows.focused("main"); }));
  ASSERT_TRUE(windows.create(spec("joystick", 500, 400)));
  // Waiting for "main" to lose the focus too means the later wait for its return cannot pass on an
  // old state.
  ASSERT_TRUE(pump_until([&] { return windows.focused("joystick") && !windows.focused("main"); }));

  ASSERT_TRUE(windows.bring_to_front("main"));
  ASSERT_TRUE(pump_until([&] { return windows.focused("main") && !windows.focused("joystick"); }));
  const auto missing = windows.bring_to_front("nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, kestrun::platform::WindowError::Kind::no_window);
}

TEST(GtkWindows, ACloseRequestIsReportedAndTheWindowCloses) {
  platform_test::TestShell t;
  GtkWindows windows(*t.shell);
  std::vector<std::string> requested;
  windows.on_close_requested([&](std::string_view label) { requested.emplace_back(label); });
  ASSERT_TRUE(windows.create(spec("main")));
  ASSERT_TRUE(windows.create(spec("joystick")));
  ASSERT_TRUE(pump_until([&] { return windows.on_screen("joystick"); }));

  send_delete_request(static_cast<GtkWidget*>(t.shell->native_window("joystick")));
  ASSERT_TRUE(pump_until([&] { return !windows.exists("joystick"); }));
  // Comparing the whole list also catches a request reported twice or under the wrong label.
  EXPECT_EQ(requested, std::vector<std::string>{"joystick"});

  // No loop runs between this call and the checks, so the window has to be gone as soon as close
  // returns.
  windows.close("main");  // closing by the program is no request
  EXPECT_FALSE(windows.exists("main"));
  EXPECT_EQ(requested.size(), 1U);
}

// What the window manager shows in the title bar: the window's UTF-8 name.
std::string net_wm_name(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  // The length counts 32-bit units, so 256 allows 1024 bytes; "Окно joystick" takes 17 in UTF-8. A
  // missing property or one of another type leaves the name empty, which lets callers poll.
  if (XGetWindowProperty(display, GDK_WINDOW_XID(gdk), XInternAtom(display, "_NET_WM_NAME", False), 0, 256, False,
                         XInternAtom(display, "UTF8_STRING", False), &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 8)
    name.assign(reinterpret_cast<const char*>(data), count);
  // Freed outside the condition, because Xlib may hand back data even when the format is not the
  // one wanted.
  if (data != nullptr) XFree(data);
  return name;
}

TEST(GtkWindows, ANewTitleReachesTheTitleBar) {
  platform_test::TestShell t;
  GtkWindows windows(*t.shell);
  ASSERT_TRUE(windows.create(spec("joystick")));
  auto* window = static_cast<GtkWidget*>(t.shell->native_window("joystick"));
  // The first title must arrive before it is changed, so the second wait proves a replacement.
  ASSERT_TRUE(pump_until([&] { return net_wm_name(window) == "Окно joystick"; })) << net_wm_name(window);

  windows.set_title("joystick", "Джойстик");
  EXPECT_TRUE(pump_until([&] { return net_wm_name(window) == "Джойстик"; })) << net_wm_name(window);
  windows.set_title("nowhere", "Джойстик");  // ignored
}

}  // namespace
