// Area speech/: voice input into the query: a listening's endpointing, one listening at a time with its
// ticker, the mock script, the capture behind an interface. It includes contract/ and state/timed_queue.hpp;
// commands/ includes it.
// speech/session.hpp: one listening at a time. The pages start, stop and cancel voice input
// through commands and follow it through "speech://event". A start hands the chosen locale to the
// capture on the main thread; the capture opens the listening's slot (its `Ear`, the moment it
// began, its generation), and from then on the recognizer's results, the 50 ms ticker and the
// user's stop and cancel each run one `Ear` operation on that slot and carry out its steps. Every
// callback names the generation of its listening, so a late one of an older listening does
// nothing. In mock mode a script of events, 250 ms apart, stands in for microphone and recognizer.
//
// Threads: the command bodies call start, stop and cancel from runtime workers; the capture runs
// on the main thread; the recognizer's results may come from any thread; the ticker and the mock
// script are unnamed detached threads that wait on the hooked-up clock. The slot's lock is held for
// one `Ear` operation only: nothing is emitted or posted under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/dto_results.hpp"
#include "speech/ear.hpp"
#include "state/timed_queue.hpp"

namespace kestrun::run {
class App;
}

namespace kestrun::speech {

inline constexpr std::chrono::milliseconds kTickEvery{50};
inline constexpr std::chrono::milliseconds kMockStep{250};
inline constexpr std::string_view kEnglishLocale = "en-US";
inline constexpr std::string_view kRussianLocale = "ru-RU";

namespace native {
class Capture;
}

// Starts a detached thread running `body`; the error text when the system refuses one.
using Spawn = std::function<std::expected<void, std::string>(std::move_only_function<void()> body)>;

// What voice input waits on, listens with and starts its threads with; every member left null
// takes the program's own: the steady clock, the capture that has no recognizer (each start is
// "unavailable"), a detached std::thread. Set before the first start; whatever is handed over must
// outlive every thread and posted step of the listenings that used it.
struct Hookup {
  timed_queue::WaitClock* clock = nullptr;
  native::Capture* capture = nullptr;
  Spawn spawn;
};
void hook_up(Hookup hookup);

// English when the language is exactly two characters equal to "en" in any ASCII case.
[[nodiscard]] bool english(std::string_view language) noexcept;
// "en-US" for English, "ru-RU" for every other language (an empty one and "en-GB" too).
[[nodiscard]] std::string_view locale_for(std::string_view language) noexcept;

// The mock's events in order: for a denial one "error" (problem "denied"); otherwise
// "listening", "partial", "final", "stopped" with «дверь» / «дверь машины», or "whoosh" /
// "whoosh fast" for English.
[[nodiscard]] std::vector<dto::SpeechEvent> mock_script(std::string_view language, bool denied);

// Any thread. Starts voice input and returns at once; every outcome arrives as an event. In mock
// mode the script runs on a thread of its own (a denial when KS_MOCK_SPEECH is exactly "denied"),
// one event every 250 ms; otherwise the capture's start is posted to the main thread.
void start(run::App& app, std::string_view language, bool mock);
// Any thread. The user's stop: the audio ends and the final text follows. In mock mode "stopped"
// at once, and a running script still sends the rest of its events.
void stop(run::App& app, bool mock);
// Any thread. The user's cancel: closes without a final text ("stopped" at once in mock mode).
void cancel(run::App& app, bool mock);
// Any thread. Sends "speech://event" to every page; a failed send is only logged (WARN).
void emit(run::App& app, const dto::SpeechEvent& event);

namespace native {

// The newest start attempt or listening; raised by each start attempt, by the listening as it
// begins, by a start failure, and by a stop or cancel that finds nothing listening.
extern std::atomic<std::uint64_t> GENERATION;
// The generation that waits for the answer to a permission question; 0: none.
extern std::atomic<std::uint64_t> ASKING;

// The content of the process-wide `EAR` slot: the current (or latest) listening. It is replaced by
// the next listening and never emptied.
struct EarSlot {
  Ear ear;
  timed_queue::WaitClock::time_point started;  // on the hooked-up clock
  std::uint64_t generation = 0;
};

// The microphone and recognizer side. Every member runs on the main thread.
class Capture {
 public:
  virtual ~Capture() = default;
  // A start attempt (GENERATION has been raised for it) in "en-US" or "ru-RU". Closes a live
  // listening of its own without an event, then either opens a listening (open_slot, the event
  // "listening", start_ticker) or ends in one start_failure.
  virtual void begin(run::App& app, std::string_view locale) = 0;
  // Ends the audio of that listening and lets the recognizer deliver its final text; nothing
  // for another generation or a second time.
  virtual void end_audio(std::uint64_t generation) = 0;
  // Closes that listening and emits "stopped"; nothing for another generation.
  virtual void stop(run::App& app, std::uint64_t generation) = 0;
};

// The capture when none is hooked up: no recognizer, so every start fails as "unavailable". The
// program hooks up the native one (speech/native.hpp).
[[nodiscard]] Capture& unavailable_capture();

// Posts to the main thread a closure that raises GENERATION and calls the capture's begin with
// `locale`, which must be a constant (kEnglishLocale, kRussianLocale). When the post fails (the
// loop has ended), nothing happens.
void start(run::App& app, std::string_view locale);
// The native halves of stop and cancel: with no listening of the current generation, clears
// ASKING, raises GENERATION and emits "stopped"; otherwise applies the Ear's stop (at the time
// since the listening began) or cancel and carries out its steps.
void finish_current(run::App& app);
void cancel_current(run::App& app);

// Runs `operation` on the slot's Ear with the milliseconds since the listening began (0 when the
// clock reads earlier), then, the lock released, carries out the steps in order: an end of audio
// and a close are posted to the capture on the main thread, an event is emitted (a final one
// logged first with its length). False, and nothing done, when the slot is not of `generation`.
using EarOperation = std::function<EarSteps(Ear& ear, std::uint64_t now_ms)>;
bool with_ear(run::App& app, std::uint64_t generation, const EarOperation& operation);

// The ticker's body: every 50 ms from the listening's start, a tick on the slot; ends after the
// tick that finds the slot replaced or its Ear closed.
void watch(run::App& app, std::uint64_t generation);

// For captures, as a listening begins: raises GENERATION, stores a fresh slot started now under
// that generation and returns it.
[[nodiscard]] std::uint64_t open_slot();
// For captures: runs watch on a new thread. When no thread can be started: WARN "голосовой ввод
// не запустился" and the listening is closed at once (its Ear cancelled, the close posted).
void start_ticker(run::App& app, std::uint64_t generation);
// For captures: the hooked-up clock, and a wait on it that wait_idle sees as settled.
[[nodiscard]] timed_queue::WaitClock& hooked_clock();
void sleep_until(timed_queue::WaitClock& clock, timed_queue::WaitClock::time_point at);
// For captures: runs `body` on a new detached thread that threads_alive counts; the refusal's
// text when none could be started.
std::expected<void, std::string> spawn(std::move_only_function<void()> body);
// For captures: a failed start attempt: WARN "голосовой ввод не запустился" {problem, detail},
// GENERATION raised, one "error" event with the problem and detail.
void start_failure(run::App& app, dto::SpeechProblem problem, std::optional<std::string> detail = std::nullopt);

// ---- for tests ----
// Empties the slot and sets GENERATION and ASKING to 0. Threads still running see their
// listening gone at their next wake-up.
void reset_for_tests();
// Blocks until every ticker and mock thread has ended or waits for a later time of the
// hooked-up clock than the one it last saw, so that all that falls due up to now has been done.
void wait_idle();
// Tickers and mock scripts started and not yet ended.
[[nodiscard]] std::size_t threads_alive();

}  // namespace native
}  // namespace kestrun::speech
