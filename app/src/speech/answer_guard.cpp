/*
 * Each call stamps ASKING with the generation it read and starts a waiting thread, which reports
 * an error only if that stamp is still there at the deadline.
 */
#include "speech/answer_guard.hpp"

#include <string>

#include "ks_core/log.hpp"
#include "speech/session.hpp"

namespace kestrun::speech::native {

namespace {
constexpr std::string_view kTarget = "kestrun::speech::native";
constexpr std::string_view kNoAnswer = "нет ответа на вопрос о разрешении: ";
}  // namespace

std::uint64_t await_answer(run::App& app, std::string_view what) {
  const std::uint64_t a = GENERATION.load();
  ASKING.store(a);
  timed_queue::WaitClock& clock = hooked_clock();
  // Taken before the thread starts, so a slow start does not lengthen the wait.
  const auto due = clock.now() + std::chrono::duration_cast<timed_queue::WaitClock::duration>(kAnswerWait);
  auto started = spawn([&app, &clock, due, a, what] {
    sleep_until(clock, due);
    std::uint64_t expected = a;
    // Checking and clearing are one atomic step: with a = 7, a newer question's 8 or a cleared 0
    // makes the exchange fail, and the guard ends silently.
    if (!ASKING.compare_exchange_strong(expected, 0)) return;
    ks_core::log::warn(kTarget, "голосовой ввод: служба разрешений не ответила", {{"what", what}});
    emit(app, dto::SpeechEvent{dto::SpeechKind::error,
                               {},
                               what == kMicQuestion ? dto::SpeechProblem::mic_denied : dto::SpeechProblem::denied,
                               std::string(kNoAnswer) + std::string(what)});
  });
  // Without a guard the question still stands; only a missing answer goes unreported.
  if (!started)
    ks_core::log::warn(kTarget, "голосовой ввод: сторож вопроса не запустился", {{"what", what}, {"error", started.error()}});
  return a;
}

}  // namespace kestrun::speech::native
