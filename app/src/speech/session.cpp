#include "speech/session.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "contract/dispatch.hpp"
#include "contract/ipc.hpp"
#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_core/thread.hpp"

namespace kestrun::speech {

namespace native {
std::atomic<std::uint64_t> GENERATION{0};
std::atomic<std::uint64_t> ASKING{0};
}  // namespace native

namespace {

constexpr std::string_view kTarget = "kestrun::speech";
constexpr std::string_view kNativeTarget = "kestrun::speech::native";
constexpr std::string_view kNotStarted = "голосовой ввод не запустился";

using timed_queue::WaitClock;

dto::SpeechEvent event_of(dto::SpeechKind kind) { return dto::SpeechEvent{kind, {}, {}, {}}; }

// The problem as the start-failure line names it.
std::string_view variant_name(dto::SpeechProblem p) noexcept {
  switch (p) {
    case dto::SpeechProblem::denied: return "Denied";
    case dto::SpeechProblem::mic_denied: return "MicDenied";
    case dto::SpeechProblem::restricted: return "Restricted";
    case dto::SpeechProblem::no_on_device_model: return "NoOnDeviceModel";
    case dto::SpeechProblem::unavailable: return "Unavailable";
    case dto::SpeechProblem::unsupported: return "Unsupported";
    case dto::SpeechProblem::failed: return "Failed";
  }
  return "Failed";
}

void warn_not_started(dto::SpeechProblem problem, const std::optional<std::string>& detail) {
  ks_core::log::warn(kNativeTarget, kNotStarted,
                     {{"problem", variant_name(problem)}, {"detail", detail.value_or("—")}});
}

class UnavailableCapture final : public native::Capture {
 public:
  void begin(run::App& app, std::string_view) override { native::start_failure(app, dto::SpeechProblem::unavailable); }
  void end_audio(std::uint64_t) override {}
  void stop(run::App&, std::uint64_t) override {}
};

std::expected<void, std::string> detached_thread(std::move_only_function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The hooked-up services, with the program's own in place of those left null.
struct Wired {
  WaitClock* clock;
  native::Capture* capture;
  Spawn spawn;
};

std::mutex hookup_mutex;
Hookup hookup_value;  // under hookup_mutex

Wired wired() {
  const std::lock_guard lock(hookup_mutex);
  return Wired{hookup_value.clock != nullptr ? hookup_value.clock : &timed_queue::steady_wait_clock(),
               hookup_value.capture != nullptr ? hookup_value.capture : &native::unavailable_capture(),
               hookup_value.spawn ? hookup_value.spawn : Spawn(detached_thread)};
}

native::Capture& capture() { return *wired().capture; }

// The speech threads' waits. Besides sleeping until a time of the clock, it keeps count of the
// threads that are settled: asleep with their time not yet due since the clock last moved, so
// that a test that moves a hand-driven clock can wait until everything then due has been done.
class Sleepers {
 public:
  // Follows the moves of `clock` from now on instead of those of the one before, which must still
  // be there. Not under mutex_: the clock calls the watcher under its own lock, and the watcher
  // takes mutex_.
  void follow(WaitClock& clock) {
    const std::lock_guard order(follow_mutex_);
    if (followed_ == &clock) return;
    if (followed_ != nullptr) followed_->unwatch(token_);
    followed_ = &clock;
    token_ = clock.watch([this] {
      const std::lock_guard lock(mutex_);
      ++moves_;
      settled_ = 0;  // every sleeper must look at the clock again
      changed_.notify_all();
    });
  }

  void arrive() {
    const std::lock_guard lock(mutex_);
    ++alive_;
  }
  void leave() {
    const std::lock_guard lock(mutex_);
    --alive_;
    idle_.notify_all();
  }

  // Returns once `clock` reads `at` or later.
  void sleep_until(WaitClock& clock, WaitClock::time_point at) {
    std::unique_lock lock(mutex_);
    while (clock.now() < at) {
      const std::uint64_t seen = moves_;
      ++settled_;
      idle_.notify_all();
      if (const auto real = clock.real_deadline(at)) changed_.wait_until(lock, *real);
      else changed_.wait(lock, [&] { return moves_ != seen; });
      if (moves_ == seen) --settled_;  // a real deadline or a spurious wake-up: the move did not reset it
    }
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return settled_ >= alive_; });
  }
  std::size_t alive() {
    const std::lock_guard lock(mutex_);
    return alive_;
  }

 private:
  std::mutex follow_mutex_;
  WaitClock* followed_ = nullptr;  // under follow_mutex_
  std::uint64_t token_ = 0;        // likewise
  std::mutex mutex_;
  std::condition_variable changed_;  // sleepers wait on it
  std::condition_variable idle_;     // wait_idle waits on it
  std::uint64_t moves_ = 0;          // under mutex_: moves of the followed clock
  std::size_t alive_ = 0;            // under mutex_: started threads not yet ended
  std::size_t settled_ = 0;          // under mutex_
};

Sleepers& sleepers() {
  static Sleepers* s = new Sleepers();  // never destroyed: detached threads may outlive main
  return *s;
}

// Starts `body` on a speech thread; the refusal's text when none could be started.
std::expected<void, std::string> spawn_thread(const Wired& w, std::move_only_function<void()> body) {
  sleepers().arrive();
  auto started = w.spawn([body = std::move(body)]() mutable {
    ks_core::thread::install_signal_stack();
    body();
    sleepers().leave();
  });
  if (!started) sleepers().leave();
  return started;
}

std::mutex ear_mutex;
std::optional<native::EarSlot> ear_slot;  // `EAR`, under ear_mutex

std::uint64_t elapsed_ms(const WaitClock& clock, WaitClock::time_point started) {
  const auto now = clock.now();
  return now > started ? static_cast<std::uint64_t>((now - started).count()) : 0;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    (void)ks_core::text::next_code_point(text, pos);
    ++n;
  }
  return n;
}

void carry_out(run::App& app, std::uint64_t generation, const EarSteps& steps) {
  for (const EarStep& step : steps) {
    switch (step.kind) {
      case EarStep::Kind::end_audio: (void)app.post([generation] { capture().end_audio(generation); }); break;
      case EarStep::Kind::emit:
        if (step.event.kind == dto::SpeechKind::final_text)
          ks_core::log::info(kNativeTarget, "голосовой ввод: окончательный текст",
                             {{"chars", code_points(step.event.text.value_or(""))}});
        emit(app, step.event);
        break;
      case EarStep::Kind::close: (void)app.post([&app, generation] { capture().stop(app, generation); }); break;
    }
  }
}

// The stop or cancel of whatever listens now.
void end_current(run::App& app, EarSteps (*request)(Ear&, std::uint64_t)) {
  const WaitClock& clock = *wired().clock;
  const std::uint64_t g = native::GENERATION.load();
  std::optional<EarSteps> steps;
  {
    const std::lock_guard lock(ear_mutex);
    if (ear_slot && ear_slot->generation == g) steps = request(ear_slot->ear, elapsed_ms(clock, ear_slot->started));
  }
  if (!steps) {
    native::ASKING.store(0);  // a permission question still open no longer times out
    native::GENERATION.fetch_add(1);
    emit(app, event_of(dto::SpeechKind::stopped));
    return;
  }
  carry_out(app, g, *steps);
}

}  // namespace

void hook_up(Hookup hookup) {
  // Before the old clock may go: from here on only the new one wakes the sleepers.
  sleepers().follow(hookup.clock != nullptr ? *hookup.clock : timed_queue::steady_wait_clock());
  const std::lock_guard lock(hookup_mutex);
  hookup_value = std::move(hookup);
}

bool english(std::string_view language) noexcept {
  return language.size() == 2 && ks_core::text::equal_ascii_ci(language, "en");
}

std::string_view locale_for(std::string_view language) noexcept {
  return english(language) ? kEnglishLocale : kRussianLocale;
}

std::vector<dto::SpeechEvent> mock_script(std::string_view language, bool denied) {
  if (denied) return {dto::SpeechEvent{dto::SpeechKind::error, {}, dto::SpeechProblem::denied, {}}};
  const bool en = english(language);
  return {event_of(dto::SpeechKind::listening),
          dto::SpeechEvent{dto::SpeechKind::partial, std::string(en ? "whoosh" : "дверь"), {}, {}},
          dto::SpeechEvent{dto::SpeechKind::final_text, std::string(en ? "whoosh fast" : "дверь машины"), {}, {}},
          event_of(dto::SpeechKind::stopped)};
}

void start(run::App& app, std::string_view language, bool mock) {
  if (!mock) {
    native::start(app, locale_for(language));
    return;
  }
  const char* value = std::getenv("KS_MOCK_SPEECH");
  const bool denied = value != nullptr && std::string_view(value) == "denied";
  const Wired w = wired();
  WaitClock& clock = *w.clock;
  const auto begun = clock.now();
  auto script = mock_script(language, denied);
  auto started = spawn_thread(w, [&app, &clock, begun, script = std::move(script)] {
    auto at = begun;
    for (const auto& event : script) {
      at += kMockStep;
      sleepers().sleep_until(clock, at);
      emit(app, event);
    }
  });
  if (!started) {
    warn_not_started(dto::SpeechProblem::failed, started.error());
    emit(app, event_of(dto::SpeechKind::stopped));
  }
}

void stop(run::App& app, bool mock) {
  if (mock) emit(app, event_of(dto::SpeechKind::stopped));
  else native::finish_current(app);
}

void cancel(run::App& app, bool mock) {
  if (mock) emit(app, event_of(dto::SpeechKind::stopped));
  else native::cancel_current(app);
}

void emit(run::App& app, const dto::SpeechEvent& event) {
  auto sent = ipc::send(app.emitter(), events::speech_event, event.to_json());
  if (!sent) ks_core::log::warn(kTarget, "событие голосового ввода не ушло", {{"error", sent.error().display()}});
}

namespace native {

Capture& unavailable_capture() {
  static UnavailableCapture* c = new UnavailableCapture();  // stateless; never destroyed
  return *c;
}

void start(run::App& app, std::string_view locale) {
  (void)app.post([&app, locale] {
    GENERATION.fetch_add(1);
    capture().begin(app, locale);
  });
}

void finish_current(run::App& app) {
  end_current(app, [](Ear& ear, std::uint64_t now_ms) { return ear.stop(now_ms); });
}

void cancel_current(run::App& app) {
  end_current(app, [](Ear& ear, std::uint64_t) { return ear.cancel(); });
}

bool with_ear(run::App& app, std::uint64_t generation, const EarOperation& operation) {
  const WaitClock& clock = *wired().clock;
  EarSteps steps;
  {
    const std::lock_guard lock(ear_mutex);
    if (!ear_slot || ear_slot->generation != generation) return false;
    steps = operation(ear_slot->ear, elapsed_ms(clock, ear_slot->started));
  }
  carry_out(app, generation, steps);
  return true;
}

void watch(run::App& app, std::uint64_t generation) {
  WaitClock& clock = *wired().clock;
  // The ticks keep to a 50 ms grid from the listening's start, however late a wake-up comes.
  WaitClock::time_point next;
  {
    const std::lock_guard lock(ear_mutex);
    if (!ear_slot || ear_slot->generation != generation) return;
    next = ear_slot->started + kTickEvery;
  }
  for (;;) {
    sleepers().sleep_until(clock, next);
    const bool live = with_ear(app, generation, [](Ear& ear, std::uint64_t now_ms) { return ear.tick(now_ms); });
    bool done = false;
    {
      const std::lock_guard lock(ear_mutex);
      done = !ear_slot || ear_slot->generation != generation || ear_slot->ear.closed();
    }
    if (done || !live) return;
    const auto now = clock.now();
    while (next <= now) next += kTickEvery;
  }
}

std::uint64_t open_slot() {
  const WaitClock& clock = *wired().clock;
  const std::uint64_t g = GENERATION.fetch_add(1) + 1;
  const std::lock_guard lock(ear_mutex);
  ear_slot = EarSlot{Ear{}, clock.now(), g};
  return g;
}

void start_ticker(run::App& app, std::uint64_t generation) {
  auto started = spawn_thread(wired(), [&app, generation] { watch(app, generation); });
  if (started) return;
  warn_not_started(dto::SpeechProblem::failed, started.error());
  // Without a ticker nothing would ever end the listening.
  (void)with_ear(app, generation, [](Ear& ear, std::uint64_t) { return ear.cancel(); });
}

timed_queue::WaitClock& hooked_clock() { return *wired().clock; }

void sleep_until(timed_queue::WaitClock& clock, timed_queue::WaitClock::time_point at) {
  sleepers().sleep_until(clock, at);
}

std::expected<void, std::string> spawn(std::move_only_function<void()> body) {
  return spawn_thread(wired(), std::move(body));
}

void start_failure(run::App& app, dto::SpeechProblem problem, std::optional<std::string> detail) {
  warn_not_started(problem, detail);
  GENERATION.fetch_add(1);
  emit(app, dto::SpeechEvent{dto::SpeechKind::error, {}, problem, std::move(detail)});
}

void reset_for_tests() {
  {
    const std::lock_guard lock(ear_mutex);
    ear_slot.reset();
  }
  GENERATION.store(0);
  ASKING.store(0);
}

void wait_idle() { sleepers().wait_idle(); }

std::size_t threads_alive() { return sleepers().alive(); }

}  // namespace native
}  // namespace kestrun::speech
