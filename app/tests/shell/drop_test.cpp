// Drags two files from a GTK source window of this test onto a webview, moving the pointer with
// XTest as a person would; the page gets one drop message with both paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "test_page.hpp"

// Xlib's macros (None, True, Bool) break GoogleTest's headers: included after them.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

class DropCommands final : public kestrun::shell::CommandHandler {
 public:
  kestrun::shell::Shell* shell = nullptr;
  bool ready = false;
  nlohmann::json dropped;

  void handle(kestrun::shell::Call call, kestrun::shell::Completion done) override {
    if (call.command == "drop_ready") ready = true;
    if (call.command == "report") {
      dropped = nlohmann::json::parse(call.args_json).at("dropped");
      shell->quit();
    }
    done.json("null");
  }
};

struct Point {
  int x = 0, y = 0;
};

Point centre_on_screen(GtkWidget* widget) {
  Point p;
  gdk_window_get_origin(gtk_widget_get_window(widget), &p.x, &p.y);
  p.x += gtk_widget_get_allocated_width(widget) / 2;
  p.y += gtk_widget_get_allocated_height(widget) / 2;
  return p;
}

// One pointer step per tick of the loop: to the source, press, glide to the target, release.
struct Gesture {
  GtkWidget* source;
  GtkWidget* target;
  DropCommands* commands;
  int step = 0;
};

gboolean gesture_step(gpointer data) {
  auto* g = static_cast<Gesture*>(data);
  if (!g->commands->ready) return G_SOURCE_CONTINUE;
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Point from = centre_on_screen(g->source), to = centre_on_screen(g->target);
  constexpr int glide = 20;
  const int s = g->step++;
  if (s == 0) XTestFakeMotionEvent(x, -1, from.x, from.y, 0);
  else if (s == 1) XTestFakeButtonEvent(x, 1, True, 0);
  else if (s < 2 + glide) {
    const int k = s - 1;
    XTestFakeMotionEvent(x, -1, from.x + (to.x - from.x) * k / glide, from.y + (to.y - from.y) * k / glide, 0);
  } else if (s < 2 + glide + 5) {
    XTestFakeMotionEvent(x, -1, to.x + (s % 2), to.y, 0);  // hover, so the target takes the drag
  } else {
    XTestFakeButtonEvent(x, 1, False, 0);
    XFlush(x);
    return G_SOURCE_REMOVE;
  }
  XFlush(x);
  return G_SOURCE_CONTINUE;
}

void offer_files(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const gchar* uris[] = {"file:///tmp/sfx/door%20slam.wav", "file:///tmp/sfx/%D0%B4%D0%B2%D0%B5%D1%80%D1%8C.wav",
                         nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

TEST(Drop, FilesDroppedOnAWebviewReachThePageAsOneMessageOfPaths) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run through run_under_xvfb.sh";
  const auto assets = kestrun::shell::AssetTable::parse(test_page_blob());
  ASSERT_TRUE(assets);
  DropCommands commands;
  auto shell = kestrun::shell::Shell::create(*assets, commands);
  ASSERT_TRUE(shell);
  commands.shell = shell->get();
  ASSERT_TRUE((*shell)->open_window({.label = "drop", .title = "drop", .width = 960, .height = 600}));

  // The source: a small window offering two file URIs, one with a space and Cyrillic letters.
  GtkWidget* source_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source_window), 200, 200);
  gtk_window_set_keep_above(GTK_WINDOW(source_window), TRUE);
  GtkWidget* source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source_window), source);
  GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(offer_files), nullptr);
  gtk_widget_show_all(source_window);

  // The webview is the child of the window the shell opened; found through the toplevels.
  GtkWidget* web = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next)
    if (const char* title = gtk_window_get_title(GTK_WINDOW(t->data)); title && std::string(title) == "drop")
      web = gtk_bin_get_child(GTK_BIN(t->data));
  g_list_free(tops);
  ASSERT_NE(web, nullptr);

  Gesture gesture{source, web, &commands};
  const guint ticks = g_timeout_add(30, gesture_step, &gesture);
  struct Guard {
    kestrun::shell::Shell* shell;
    bool fired = false;
  } guard{shell->get()};
  const guint guard_id = g_timeout_add_seconds(
      30,
      [](gpointer g) -> gboolean {
        static_cast<Guard*>(g)->fired = true;
        static_cast<Guard*>(g)->shell->quit();
        return G_SOURCE_REMOVE;
      },
      &guard);
  (*shell)->run();
  if (!guard.fired) g_source_remove(guard_id);
  if (gesture.step <= 27) g_source_remove(ticks);
  gtk_widget_destroy(source_window);

  EXPECT_FALSE(guard.fired) << "no drop reached the page";
  EXPECT_EQ(commands.dropped, (nlohmann::json{"/tmp/sfx/door slam.wav", "/tmp/sfx/дверь.wav"}));
}

}  // namespace
