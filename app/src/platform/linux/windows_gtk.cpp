/*
 * Answers questions about the shell's windows by label and carries out requests on them through
 * GTK. The state queries that depend on events go through watched(), which looks the window up
 * and, the first time, attaches a WindowWatch and connects three event handlers. Those handlers
 * keep the covered flag and last position current, and pass closes and moves to the callbacks in
 * Hooks. GtkWindows owns the Hooks and each watch holds only a weak pointer, so a window that
 * outlives the object finds nothing to call.
 */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>

#include "platform/linux/windows.hpp"
#include "shell/shell.hpp"

namespace kestrun::platform::linux_os {

// Kept apart from GtkWindows so that the event handlers never need a pointer to it. An empty
// callback means nothing is to be told.
struct GtkWindows::Hooks {
  CloseRequested close_requested;
  Moved moved;
};

namespace {

// What each watched window keeps as its GObject data.
struct WindowWatch {
  std::weak_ptr<GtkWindows::Hooks> hooks;
  std::string label;
  bool obscured = false;  // the last visibility event said "fully covered"
  // The position last seen, reported or not; configure-event compares against it.
  std::optional<WindowPosition> last;
};

constexpr const char* kWatchKey = "kestrun-window-watch";

// Null means the window is not watched yet, which is how watched() knows to connect its handlers.
WindowWatch* watch_of(GtkWidget* window) {
  return static_cast<WindowWatch*>(g_object_get_data(G_OBJECT(window), kWatchKey));
}

// GTK places windows in logical units; the callers count in physical pixels.
WindowPosition physical_position(GtkWidget* window) {
  // At scale factor 2 a logical position of (100, 50) becomes (200, 100).
  WindowPosition at;
  gtk_window_get_position(GTK_WINDOW(window), &at.x, &at.y);
  const int scale = gtk_widget_get_scale_factor(window);
  return {at.x * scale, at.y * scale};
}

// An unrealised window has no GdkWindow yet and counts as not iconified.
bool iconified(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

}  // namespace

GtkWindows::GtkWindows(shell::Shell& shell) : shell_(shell), hooks_(std::make_shared<Hooks>()) {}
GtkWindows::~GtkWindows() = default;

void* GtkWindows::watched(std::string_view label) const {
  auto* window = static_cast<GtkWidget*>(shell_.native_window(label));
  // Returns null for an unknown label, and an already watched window as it is: connecting again
  // would report each close twice.
  if (!window || watch_of(window)) return window;
  // The position asked for (or the current one) counts as the start: only a change is a move.
  auto* watch = new WindowWatch{hooks_, std::string(label), false, physical_position(window)};
  // The window owns the watch from here on and deletes it with its other data. The handlers
  // therefore look it up on each event instead of keeping a pointer.
  g_object_set_data_full(G_OBJECT(window), kWatchKey, watch, [](gpointer p) { delete static_cast<WindowWatch*>(p); });
  // GDK delivers only the kinds of event a window's mask selects, so the obscured flag depends on
  // this request.
  gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
  g_signal_connect(window, "visibility-notify-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventVisibility* event, gpointer) noexcept -> gboolean {
                     // A partly covered window counts as uncovered.
                     if (auto* watch_data = watch_of(w))
                       watch_data->obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) noexcept -> gboolean {
                     auto* watch_data = watch_of(w);
                     if (!watch_data) return FALSE;
                     // The locked pointer keeps the hooks alive during the call, even if the
                     // callback destroys the GtkWindows. Exceptions stop here because GTK's C code
                     // is the caller and the noexcept handler would end the process.
                     if (auto hooks = watch_data->hooks.lock(); hooks && hooks->close_requested) {
                       try {
                         hooks->close_requested(watch_data->label);
                       } catch (...) {}
                     }
                     return FALSE;  // the window closes as before
                   }),
                   nullptr);
  g_signal_connect(window, "configure-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure*, gpointer) noexcept -> gboolean {
                     auto* watch_data = watch_of(w);
                     if (!watch_data) return FALSE;
                     const WindowPosition now = physical_position(w);
                     // A configure-event also comes for a plain resize: dragging the right edge
                     // leaves the position equal, so nothing is reported.
                     if (watch_data->last == now) return FALSE;
                     // Stored before the callback runs and even when none is set, so a callback
                     // registered later does not hear of an old move.
                     watch_data->last = now;
                     if (auto hooks = watch_data->hooks.lock(); hooks && hooks->moved) {
                       try {
                         hooks->moved(watch_data->label, now);
                       } catch (...) {}
                     }
                     return FALSE;
                   }),
                   nullptr);
  return window;
}

// Opens the window through the shell and watches it at once, so its closes and moves reach
// callbacks that were registered earlier.
std::expected<void, WindowError> GtkWindows::create(const WindowSpec& spec) {
  shell::WindowOptions options;
  options.label = spec.label;
  options.title = spec.title;
  options.page = spec.page;
  options.width = spec.width;
  options.height = spec.height;
  options.x = spec.x;
  options.y = spec.y;
  options.resizable = spec.resizable;
  options.background = spec.background;
  options.keep_above = spec.keep_above;
  options.sticky = spec.sticky;
  options.takes_focus = spec.takes_focus;
  options.minimisable = spec.minimisable;
  options.maximisable = spec.maximisable;
  options.decorated = spec.decorated;
  // The shell's minimum is the main window's; a window made here is never smaller than asked.
  options.min_width = spec.resizable ? std::min(options.min_width, spec.width) : spec.width;
  // With a shell minimum of 600, a resizable window asked for at 400 gets 400 and one asked for at
  // 900 keeps 600. A fixed window takes its own size as the minimum.
  options.min_height = spec.resizable ? std::min(options.min_height, spec.height) : spec.height;
  auto opened = shell_.open_window(options);
  if (!opened) {
    // Only a bad label keeps its own kind; the other shell errors become failed, with the detail
    // carried over.
    const auto kind = opened.error().kind == shell::ShellError::Kind::bad_label ? WindowError::Kind::bad_label
                                                                                : WindowError::Kind::failed;
    return std::unexpected(WindowError{kind, opened.error().detail});
  }
  (void)watched(spec.label);
  return {};
}

// Asks the shell directly, so this check does not start a watch.
bool GtkWindows::exists(std::string_view label) const { return shell_.native_window(label) != nullptr; }

// A window fully covered by others is still visible here; on_screen() is the stricter test.
bool GtkWindows::visible(std::string_view label) const {
  auto* window = static_cast<GtkWidget*>(watched(label));
  return window && gtk_widget_get_visible(window) && !iconified(window);
}

// A missing window counts as minimised.
bool GtkWindows::minimised(std::string_view label) const {
  auto* window = static_cast<GtkWidget*>(watched(label));
  return !window || iconified(window);
}

bool GtkWindows::focused(std::string_view label) const {
  auto* window = static_cast<GtkWidget*>(watched(label));
  return window && gtk_window_is_active(GTK_WINDOW(window));
}

// Until the first visibility event arrives the flag is false, so a mapped window counts as on
// screen.
bool GtkWindows::on_screen(std::string_view label) const {
  auto* window = static_cast<GtkWidget*>(watched(label));
  if (!window || !gtk_widget_get_mapped(window) || iconified(window)) return false;
  const auto* watch = watch_of(window);
  return !(watch && watch->obscured);
}

std::expected<void, WindowError> GtkWindows::bring_to_front(std::string_view label) {
  auto* window = static_cast<GtkWidget*>(watched(label));
  if (!window) return std::unexpected(WindowError{WindowError::Kind::no_window, std::string(label)});
  // Showing comes before the GdkWindow is fetched: a window never shown may have none until then,
  // and the request would go out without a real timestamp.
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_widget_show(window);
  // A real timestamp: window managers that prevent focus stealing ignore a request without one.
  GdkWindow* gdk = gtk_widget_get_window(window);
  // The server's time can be asked for only on X11; other backends get GDK_CURRENT_TIME.
  const guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(window), time);
  return {};
}

void GtkWindows::close(std::string_view label) { shell_.close_window(label); }

void GtkWindows::set_title(std::string_view label, std::string_view title) {
  // An unknown label is ignored. The title is copied because a string_view need not end in a NUL,
  // which GTK expects.
  auto* window = static_cast<GtkWidget*>(shell_.native_window(label));
  if (window) gtk_window_set_title(GTK_WINDOW(window), std::string(title).c_str());
}

std::optional<WindowPosition> GtkWindows::position(std::string_view label) const {
  auto* window = static_cast<GtkWidget*>(watched(label));
  if (!window) return std::nullopt;
  return physical_position(window);
}

double GtkWindows::scale(std::string_view label) const {
  auto* window = static_cast<GtkWidget*>(shell_.native_window(label));
  // An unknown label gives 1.0, which leaves coordinates unscaled.
  return window ? static_cast<double>(gtk_widget_get_scale_factor(window)) : 1.0;
}

std::expected<void, WindowError> GtkWindows::track_pointer(std::string_view label) {
  auto* window = static_cast<GtkWidget*>(shell_.native_window(label));
  // The page is the window's single child; a window without one is reported as no_window too.
  GtkWidget* page = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  if (!page) return std::unexpected(WindowError{WindowError::Kind::no_window, std::string(label)});
  // X delivers pointer crossings and motion to a window whatever has the focus, and GTK lets an
  // unfocused window's first click through: asking the page's widget for them is all it takes.
  gtk_widget_add_events(page, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_POINTER_MOTION_MASK);
  return {};
}

// Every window open now is watched, the main one the framework made too; later ones from their
// create.
void GtkWindows::on_close_requested(CloseRequested callback) {
  // Windows already watched share these hooks, so they use the new callback without being
  // reconnected.
  hooks_->close_requested = std::move(callback);
  for (const auto& label : shell_.labels()) (void)watched(label);
}
// A watch begun here records the current position first, so registering does not itself report a
// move.
void GtkWindows::on_moved(Moved callback) {
  hooks_->moved = std::move(callback);
  for (const auto& label : shell_.labels()) (void)watched(label);
}

}  // namespace kestrun::platform::linux_os
