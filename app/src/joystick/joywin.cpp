/*
 * Opens, closes and follows the joystick window, and keeps its settings, the DAW watch's flag and
 * the pages informed of it. Moves go into POSITION, and persist copies that into the settings
 * through their writer. While the window is open, a watcher thread keeps posting a job to the main
 * thread that notes the program in front. The main thread owns that thread through one Palette and
 * shares a Watch with it. Each way of closing ends in stop_watching, which joins the thread.
 */
#include "joystick/joywin.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>

#include "contract/dispatch.hpp"
#include "contract/ipc.hpp"
#include "contract/messages.hpp"
#include "joystick/focus.hpp"
#include "ks_core/log.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/thread.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "platform/services.hpp"
#include "state/hookup.hpp"
#include "state/state.hpp"
#include "state/timed_queue.hpp"

namespace kestrun::joywin {

Position POSITION;

std::optional<std::pair<double, double>> Position::get() const {
  const std::lock_guard lock(mutex_);
  return pair_;
}

void Position::set(double x, double y) {
  const std::lock_guard lock(mutex_);
  pair_.emplace(x, y);
}

void Position::clear() {
  const std::lock_guard lock(mutex_);
  pair_.reset();
}

namespace {

// The watcher's end, shared by its thread and the main thread.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;               // guarded by mutex: set by whoever ends it, read by the thread
  // Starts out true, so watching() already holds before the new thread gets its first turn.
  std::atomic<bool> running{true};  // cleared by the thread as it leaves

  void end() {
    {
      // The flag changes under the mutex the watcher waits with. Otherwise the change could fall
      // between its test and its sleep, and the notification would be lost.
      const std::lock_guard lock(mutex);
      ended = true;
    }
    // Sent after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    changed.notify_all();
  }
};

// Main thread only: the one watcher and the scale of the window it belongs to.
struct Palette {
  std::shared_ptr<Watch> watch;
  std::thread thread;
  double scale = 1.0;  // read when the window opened

  // Asks for the end before joining, or the join would wait on a loop that goes on. It blocks the
  // caller until the thread has left; the thread only posts to the main thread and never waits for
  // it, so the two cannot block each other. A second call finds nothing to do.
  void stop() {
    if (watch) watch->end();
    if (thread.joinable()) thread.join();
    watch.reset();
  }
  // Destroying a std::thread that is still joinable would terminate the program.
  ~Palette() { stop(); }
};

Palette& palette_state() {
  static Palette p;
  return p;
}

void emit_window(run::App& app, bool open) {
  // The payload is JSON text, so a bare true or false is a complete value.
  const auto sent = ipc::send(app.emitter(), events::joystick_window, open ? "true" : "false");
  if (!sent) ks_core::log::debug(kLogTarget, "событие окна не ушло", {{"error", sent.error().display()}});
}

void watcher_loop(const std::shared_ptr<Watch>& watch, run::App& app, platform::Windows& windows,
                  platform::Workspace& workspace, timed_queue::WaitClock& clock) {
  for (;;) {
    {
      // Held only for the test, so the lock is free again before the job is posted; that job may
      // call end(), which takes it.
      const std::lock_guard lock(watch->mutex);
      if (watch->ended) break;
    }
    // Timed from the start of the turn, so a clock moved on after the note was taken counts.
    const auto next = clock.now() + kFrontEvery;
    // The window's existence is the main thread's to ask: the note and the check go there together.
    const bool posted = app.post([watch, &windows, &workspace] {
      // Ending from here also wakes the thread out of its wait, so it need not sleep out the
      // interval. The job holds its own share of the Watch, which therefore outlives the thread if
      // the job runs late.
      if (!windows.exists(kLabel)) return watch->end();
      focus::remember_front(workspace);
    });
    // A loop that takes no more work will not take the next job either, so the thread leaves
    // instead of retrying.
    if (!posted) break;
    (void)timed_queue::wait_until(clock, watch->mutex, watch->changed, next, [&] { return watch->ended; });
  }
  watch->running.store(false);
}

platform::Services* services() { return commands::hooked().services; }

timed_queue::WaitClock& wait_clock() {
  // A hooked-up clock takes precedence; without one the waits run on steady time.
  auto* clock = commands::hooked().wait_clock;
  return clock != nullptr ? *clock : timed_queue::steady_wait_clock();
}

// The detail goes to the log only; the caller gets the wire text to hand on.
std::string window_failed(std::string_view error) {
  ks_core::log::warn(kLogTarget, "окно «Джойстик» не открылось", {{"error", error}});
  return messages::msg("app.windowFailed").wire();
}

std::string title(settings::Language language) { return language == settings::Language::en ? "Joystick" : "Джойстик"; }

}  // namespace

platform::WindowSpec palette(const std::optional<settings::Settings>& stored) {
  platform::WindowSpec spec;
  spec.label = std::string(kLabel);
  spec.title = title(stored ? stored->language : settings::Language::ru);
  spec.page = "index.html";  // the front end picks the joystick page by the window's label
  spec.width = kWidth;
  spec.height = kHeight;
  if (stored && stored->joystick_window.x && stored->joystick_window.y) {
    // Stored coordinates are floating point, and a plain cast of one outside the range of int
    // would be undefined.
    spec.x = ks_core::saturating_round<int>(*stored->joystick_window.x);
    spec.y = ks_core::saturating_round<int>(*stored->joystick_window.y);
  }
  spec.resizable = false;
  spec.keep_above = true;
  spec.sticky = true;
  spec.takes_focus = false;
  spec.minimisable = false;
  spec.maximisable = false;
  spec.decorated = true;
  spec.background = kBackground;
  return spec;
}

void follow_language(settings::Language language) {
  platform::Services* desk = services();
  if (desk == nullptr || !desk->windows().exists(kLabel)) return;
  desk->windows().set_title(kLabel, title(language));
}

std::expected<void, std::string> open(run::App& app, const std::shared_ptr<state::AppState>& state) {
  platform::Services* desk = services();
  if (desk == nullptr) return std::unexpected(window_failed("службы рабочего стола не подключены"));
  platform::Windows& windows = desk->windows();
  if (windows.exists(kLabel)) return {};
  std::optional<settings::Settings> stored;
  if (state) stored = state->settings().get();
  const platform::WindowSpec spec = palette(stored);
  if (auto built = windows.create(spec); !built) return std::unexpected(window_failed(built.error().display()));
  // Comes before persist, which saves whatever POSITION holds: a pair left from earlier in this
  // run would otherwise overwrite the stored place.
  if (stored && stored->joystick_window.x && stored->joystick_window.y)
    remember_position(*stored->joystick_window.x, *stored->joystick_window.y);
  track_hover(windows);
  const double scale = windows.scale(kLabel);
  // on_moved divides by this, so a scale of 0 or less is replaced by 1.
  palette_state().scale = scale > 0 ? scale : 1.0;
  if (state) {
    persist(app, *state, true);
    state->watch_joystick.store(true);
  }
  emit_window(app, true);
  // Started only once the window exists, since the watcher's check ends it when it finds none.
  watch_front(app, windows, desk->workspace(), wait_clock());
  return {};
}

std::expected<bool, std::string> toggle(run::App& app, const std::shared_ptr<state::AppState>& state) {
  platform::Services* desk = services();
  // Missing services take this branch as well, so that open logs and returns the error.
  if (desk == nullptr || !desk->windows().exists(kLabel)) {
    if (auto opened = open(app, state); !opened) return std::unexpected(std::move(opened.error()));
    return true;
  }
  // The steps on_close_requested would take are made here, because closing from code does not
  // reach it.
  if (state) {
    persist(app, *state, false);
    state->watch_joystick.store(false);
  }
  desk->windows().close(kLabel);  // no close request: on_close_requested does not run
  stop_watching();
  emit_window(app, false);
  return false;
}

void persist(run::App& app, state::AppState& state, bool open) {
  // Read now, on the main thread: the writer applies it later, after what was queued before.
  const auto at = POSITION.get();
  // The save and its sync run on the store's writer, so the window never waits for the disk.
  state.settings().update_later(
      [open, at](settings::Settings& s) {
        // Only these fields are touched, on the settings as they stand when the writer gets to
        // this change, so other changes queued earlier survive.
        s.joystick_window.open = open;
        if (at) {
          s.joystick_window.x = at->first;
          s.joystick_window.y = at->second;
        }
      },
      [&app, &state](const std::expected<settings::Settings, std::string>& saved) {
        if (!saved) {
          ks_core::log::warn(kLogTarget, "окно «Джойстик» не запомнено", {{"error", saved.error()}});
          return;
        }
        // The state takes the saved settings before the pages are told of the change.
        state.apply_settings(*saved);
        events::publish_settings(app.emitter(), state.settings());
      });
}

void remember_position(double x, double y) { POSITION.set(x, y); }

void on_main_closing(run::App& app, const std::shared_ptr<state::AppState>& state) {
  platform::Services* desk = services();
  if (desk == nullptr || !desk->windows().exists(kLabel)) return;
  // Stored as open although the window is about to go, unlike in toggle, because the user did not
  // close the palette itself.
  if (state) persist(app, *state, true);
  desk->windows().close(kLabel);
  stop_watching();
}

void on_close_requested(run::App& app, const std::shared_ptr<state::AppState>& state) {
  if (state) {
    persist(app, *state, false);
    state->watch_joystick.store(false);
  }
  stop_watching();
  emit_window(app, false);
}

void on_moved(platform::WindowPosition physical) {
  const double s = palette_state().scale;
  // At a scale of 2, physical 301, 150 becomes 150.5, 75. The division is in floating point, so
  // half points are kept.
  remember_position(physical.x / s, physical.y / s);
}

void track_hover(platform::Windows& windows) {
  // A failure here is only logged; the window stays open and usable without it.
  if (auto tracked = windows.track_pointer(kLabel); !tracked) {
    ks_core::log::warn(kLogTarget, "окно «Джойстик»: наведение не включено", {{"error", tracked.error().display()}});
    return;
  }
  ks_core::log::debug(kLogTarget, "окно «Джойстик»: наведение — всегда", {});
}

void watch_front(run::App& app, platform::Windows& windows, platform::Workspace& workspace,
                 timed_queue::WaitClock& clock) {
  Palette& p = palette_state();
  // Needed before the assignment below: assigning to a std::thread that is still joinable
  // terminates the program.
  p.stop();
  // A fresh Watch for each thread, because `ended` is never set back to false.
  auto watch = std::make_shared<Watch>();
  try {
    p.thread = std::thread([watch, &app, &windows, &workspace, &clock] {
      ks_core::thread::install_signal_stack();
      ks_core::thread::set_name("ks-joystick-front");
      // An exception that left the thread's function would terminate the whole program.
      try {
        watcher_loop(watch, app, windows, workspace, clock);
      } catch (const std::exception& e) {
        // The loop was left by the exception and skipped its own store, so watching() would
        // otherwise go on answering true.
        watch->running.store(false);
        ks_core::log::warn(kLogTarget, "окно «Джойстик» не следит за программой впереди", {{"error", e.what()}});
      }
    });
  } catch (const std::system_error& e) {
    // The stop above has already emptied the palette's watch, so after this return watching() is
    // false and stopping is harmless.
    ks_core::log::warn(kLogTarget, "окно «Джойстик» не следит за программой впереди", {{"error", e.what()}});
    return;
  }
  p.watch = std::move(watch);
}

bool watching() {
  const Palette& p = palette_state();
  // Having a Watch is not enough: a thread that left by itself, say because the window was gone,
  // leaves it in place until the next stop.
  return p.watch && p.watch->running.load();
}

void stop_watching() { palette_state().stop(); }

}  // namespace kestrun::joywin
