/*
 * Feeds an Ear timed texts, ticks, errors, stops and cancels, and checks the steps it answers
 * with. The rows of the main test are scripts of Op values: run() turns an Op into the matching
 * call on the Ear, and the answer is compared with the steps stored in that Op. An Ear lives for
 * one row, so inputs build on those before them and their order matters. Time is passed in as
 * plain milliseconds, so no clock or thread takes part.
 */
#include "speech/ear.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::speech {
namespace {

using dto::SpeechEvent;
using dto::SpeechKind;

const EarStep kEndAudio{EarStep::Kind::end_audio, {}};
const EarStep kClose{EarStep::Kind::close, {}};
EarStep partial(std::string t) { return {EarStep::Kind::emit, SpeechEvent{SpeechKind::partial, t, {}, {}}}; }
EarStep final_text(std::string t) { return {EarStep::Kind::emit, SpeechEvent{SpeechKind::final_text, t, {}, {}}}; }
EarStep failed(std::string detail) {
  return {EarStep::Kind::emit, SpeechEvent{SpeechKind::error, {}, dto::SpeechProblem::failed, detail}};
}

// One input to the Ear and the steps it must answer.
struct Op {
  enum class Kind { partial, final_text, tick, error, stop, cancel, quiet_ticks };
  Kind kind;
  std::uint64_t ms = 0;  // quiet_ticks: from ms to until_ms every 50 ms, each answering nothing
  std::string text;
  EarSteps want;
  std::uint64_t until_ms = 0;
};
Op heard(std::uint64_t ms, std::string t, EarSteps want) {
  return {Op::Kind::partial, ms, std::move(t), std::move(want)};
}
Op final_result(std::uint64_t ms, std::string t, EarSteps want) {
  return {Op::Kind::final_text, ms, std::move(t), std::move(want)};
}
Op tick(std::uint64_t ms, EarSteps want) { return {Op::Kind::tick, ms, {}, std::move(want)}; }
// Leaves want empty because the test loop, not run(), checks these ticks. Both ends count:
// quiet(550, 1650) stands for 23 ticks.
Op quiet(std::uint64_t from, std::uint64_t until) { return {Op::Kind::quiet_ticks, from, {}, {}, until}; }
// Ear::error takes no time, so ms stays 0 and the trace of such an input reads "at 0 ms" wherever
// it stands in the script.
Op fails(std::string message, EarSteps want) { return {Op::Kind::error, 0, std::move(message), std::move(want)}; }
Op stop(std::uint64_t ms, EarSteps want) { return {Op::Kind::stop, ms, {}, std::move(want)}; }
Op cancel(EarSteps want) { return {Op::Kind::cancel, 0, {}, std::move(want)}; }

EarSteps run(Ear& ear, const Op& op) {
  switch (op.kind) {
    case Op::Kind::partial: return ear.text(op.ms, op.text, false);
    case Op::Kind::final_text: return ear.text(op.ms, op.text, true);
    case Op::Kind::tick: return ear.tick(op.ms);
    case Op::Kind::error: return ear.error(op.text);
    case Op::Kind::stop: return ear.stop(op.ms);
    case Op::Kind::cancel: return ear.cancel();
    case Op::Kind::quiet_ticks: break;
  }
  return {};
}

// Partials every 300 ms with a tick every 50 ms from the start, up to and including the first
// tick at or after the limit.
std::vector<Op> speaking_without_pause() {
  std::vector<Op> ops;
  for (std::uint64_t ms = 50; ms < kTotalLimitMs; ms += 50) {
    // The partial goes in before the tick of the same millisecond. Partials 300 ms apart stay well
    // short of the 1200 ms of silence that end the audio in the table below, so that timer plays
    // no part here.
    if (ms % 300 == 0)
      ops.push_back(heard(ms, "дверь " + std::to_string(ms), {partial("дверь " + std::to_string(ms))}));
    ops.push_back(tick(ms, {}));
  }
  // The last partial is at most 300 ms old here, so the end of audio can come from the total limit
  // alone.
  ops.push_back(tick(kTotalLimitMs, {kEndAudio}));
  return ops;
}

// After a partial, 1200 ms without new text end the audio, as from 500 to 1700; with nothing heard
// it takes 8000 ms. The Ear then waits 800 ms for a final and closes, with the latest partial if
// there is one, as at 2500 and 8800. A changed delay in the Ear means changed numbers in these
// rows.
TEST(Ear, AnswersEachInputWithItsSteps) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  // In the last row a tick at 4000 follows a text at 5000. The times are unsigned, so a plain
  // subtraction would wrap to a huge gap and end the audio at once.
  const Case cases[] = {
      {"silence ends the audio at 8000 and closes alone at 8800",
       {quiet(0, 7950), tick(8000, {kEndAudio}), quiet(8050, 8750), tick(8800, {kClose}), tick(8850, {})}},
      {"one partial, then silence",
       {heard(500, "дверь", {partial("дверь")}), quiet(550, 1650), tick(1700, {kEndAudio}), quiet(1750, 2450),
        tick(2500, {final_text("дверь"), kClose})}},
      {"speech without a pause ends at the limit", speaking_without_pause()},
      {"a blank final keeps the partial",
       {heard(400, "whoosh", {partial("whoosh")}), final_result(900, "   ", {final_text("whoosh"), kClose})}},
      {"a final while nothing was heard",
       {final_result(600, "дверь машины", {final_text("дверь машины"), kClose}), tick(700, {})}},
      {"a blank final while nothing was heard closes alone", {final_result(600, " \t", {kClose})}},
      {"an error before any text is reported",
       {fails("Нет сети", {failed("Нет сети"), kClose}), tick(9000, {}), fails("снова", {})}},
      {"an error after a partial closes with the partial",
       {heard(300, "whoosh", {partial("whoosh")}), fails("Нет сети", {final_text("whoosh"), kClose})}},
      {"an error after the end of audio with nothing heard closes alone",
       {stop(100, {kEndAudio}), fails("поздно", {kClose})}},
      // U+00A0 and U+3000 are white space too: neither is emitted, nor restarts the timer.
      {"a white-space partial neither emits nor restarts the silence timer",
       {heard(500, "дверь", {partial("дверь")}), heard(1500, " \u00a0\u3000 ", {}), tick(1700, {kEndAudio})}},
      {"texts are kept as received",
       {heard(100, "  дверь ", {partial("  дверь ")}), final_result(200, "", {final_text("  дверь "), kClose})}},
      {"a stop waits for the final, then the Ear is closed",
       {stop(3000, {kEndAudio}), final_result(3400, "дверь", {final_text("дверь"), kClose}), tick(3800, {})}},
      {"partials still count after a stop, and the grace closes with the latest",
       {heard(200, "дверь", {partial("дверь")}), stop(3000, {kEndAudio}),
        heard(3300, "дверь машины", {partial("дверь машины")}), quiet(3050, 3750),
        tick(3800, {final_text("дверь машины"), kClose})}},
      {"a second stop does not restart the grace", {stop(3000, {kEndAudio}), stop(3500, {}), tick(3800, {kClose})}},
      {"a cancel while closing closes without a final",
       {heard(100, "дверь", {partial("дверь")}), stop(200, {kEndAudio}), cancel({kClose}), tick(1200, {})}},
      {"a cancel after a final does nothing",
       {final_result(100, "дверь", {final_text("дверь"), kClose}), cancel({}), stop(200, {})}},
      {"a stop after a cancel does nothing", {cancel({kClose}), stop(100, {}), heard(200, "дверь", {})}},
      {"times earlier than the stored ones count as no time passed",
       {heard(5000, "дверь", {partial("дверь")}), tick(4000, {}), tick(6199, {}), tick(6200, {kEndAudio}),
        tick(100, {}), tick(6999, {}), tick(7000, {final_text("дверь"), kClose})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ear ear;
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      const Op& op = c.ops[i];
      SCOPED_TRACE("input " + std::to_string(i) + " at " + std::to_string(op.ms) + " ms");
      if (op.kind == Op::Kind::quiet_ticks) {
        for (std::uint64_t ms = op.ms; ms <= op.until_ms; ms += 50) ASSERT_EQ(ear.tick(ms), EarSteps{}) << ms;
        continue;
      }
      // An expectation, so the row goes on after a mismatch. Later inputs may then fail as a
      // consequence; the index in the trace shows which failed first.
      EXPECT_EQ(run(ear, op), op.want);
    }
  }
}

// An empty text counts as blank, and one letter among spaces is enough to make a text not blank.
TEST(Ear, BlankMeansOnlyWhiteSpace) {
  EXPECT_TRUE(blank(""));
  EXPECT_TRUE(blank(" \t\n\u2003"));
  EXPECT_FALSE(blank(" д "));
  EXPECT_FALSE(blank("\u200b"));  // a zero-width space is not White_Space
}

}  // namespace
}  // namespace kestrun::speech
