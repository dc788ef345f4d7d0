// joystick/joywin.hpp: the joystick window, a small palette labelled "joystick" with four arrows
// and a Spot button. It floats above every program and is never the key window, so the
// workstation keeps the keyboard while the editor clicks it; its first click reaches the page.
// While it is open a thread ("ks-joystick-front") has the program in front noted every 200 ms, so
// that focus/ can hand the keyboard back after a click. Whether it was open and where it stood live
// in the settings ("joystickWindow"), so it reopens in place.
//
// Start-up opens it when the settings say it was open, "toggle_joystick_window" opens and closes
// it, and start/'s window-event routing hands over its close button, its moves and the main
// window's closing. All of it runs on the main thread over the hooked-up desktop services
// (commands::hook_up), except remember_position and POSITION (any thread).
//
//   if (auto opened = joywin::open(app, state); !opened) answer(opened.error());
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/windows.hpp"
#include "settings/settings.hpp"

namespace kestrun::run {
class App;
}
namespace kestrun::state {
class AppState;
}
namespace kestrun::timed_queue {
class WaitClock;
}
namespace kestrun::platform {
class Workspace;
}

namespace kestrun::joywin {

inline constexpr std::string_view kLabel = "joystick";
inline constexpr int kWidth = 184, kHeight = 284;  // logical points
inline constexpr std::uint32_t kBackground = 0x0c0d10;
inline constexpr std::chrono::milliseconds kFrontEvery{200};
inline constexpr std::string_view kLogTarget = "kestrun::joywin";

// The window's last position since start, in logical points: the last one it reported, or the
// stored one it opened at. Empty at start; outlives the window, so a window reopened in the same
// run keeps its place. Any thread; the lock is held only to copy or store the pair.
class Position {
 public:
  [[nodiscard]] std::optional<std::pair<double, double>> get() const;
  void set(double x, double y);
  void clear();  // as at start (tests)

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<double, double>> pair_;  // guarded by mutex_
};
extern Position POSITION;

// The window for these settings: "Joystick" for English, else (and without settings) "Джойстик";
// the stored position only when both x and y are stored, else the window manager's placing.
[[nodiscard]] platform::WindowSpec palette(const std::optional<settings::Settings>& stored);

// The interface language changed while the program runs: an open window takes the title for it
// (palette's), as its page takes the texts. Main thread; without a window nothing happens.
void follow_language(settings::Language language);

// Creates the window unless one exists (then success and nothing more: no second window, watcher
// or event). On success the stored position is in POSITION, the pointer is tracked, the scale is
// noted for moves, "joystickWindow" says open, the DAW watch's joystick flag is set,
// "joystick://window" true went to every page and the watcher runs. When the window cannot be
// built: WARN "окно «Джойстик» не открылось" {error} and the wire text of "app.windowFailed";
// nothing is stored or emitted.
[[nodiscard]] std::expected<void, std::string> open(run::App& app, const std::shared_ptr<state::AppState>& state);

// Opens (true) or closes (false) the window; false too when it was found gone. Closing stores
// "open" false, clears the joystick flag, destroys the window without a close request and emits
// "joystick://window" false. Errors as open's.
[[nodiscard]] std::expected<bool, std::string> toggle(run::App& app, const std::shared_ptr<state::AppState>& state);

// Stores `open` and POSITION as it is now (when it holds a pair; else the stored x and y stay) as
// "joystickWindow" through the settings' writer and returns at once; once saved, the writer applies
// the settings and sends "settings://changed". A failed save: WARN "окно «Джойстик» не запомнено"
// {error}, nothing else. `app` and `state` must outlive the save (the state ends its writer first).
void persist(run::App& app, state::AppState& state, bool open);

void remember_position(double x, double y);

// The main window is closing: an open palette is stored as open (so the next start reopens it) and
// destroyed without "joystick://window". Without one nothing happens.
void on_main_closing(run::App& app, const std::shared_ptr<state::AppState>& state);

// The window's close button: with a state, "open" false is stored and the joystick flag cleared;
// then "joystick://window" false. The close itself goes ahead. `state` is null before the set-up
// managed it.
void on_close_requested(run::App& app, const std::shared_ptr<state::AppState>& state);
// The window reported a move in physical pixels: POSITION gets it in logical points, by the scale
// read when it opened. Nothing is stored in the settings.
void on_moved(platform::WindowPosition physical);

// Asks for the pointer's crossings and motion over the page (DEBUG "окно «Джойстик»: наведение —
// всегда"); when that cannot be set up WARN "окно «Джойстик»: наведение не включено" {error}.
void track_hover(platform::Windows& windows);

// Starts "ks-joystick-front": while a window labelled "joystick" exists it has
// focus::remember_front run on the main thread every kFrontEvery of `clock`, and it ends within
// that time once the window is gone, or at once when the main thread takes no more work. A thread
// that cannot start: WARN "окно «Джойстик» не следит за программой впереди" {error}. Ends a watcher
// still running first. Everything passed must outlive the thread (stop_watching ends it).
void watch_front(run::App& app, platform::Windows& windows, platform::Workspace& workspace,
                 timed_queue::WaitClock& clock);
// Whether the watcher thread is running.
[[nodiscard]] bool watching();
// Ends the watcher and waits for its thread; harmless without one. The window's closing paths run
// it; so do tests before their services go.
void stop_watching();

}  // namespace kestrun::joywin
