// speech/ear.hpp: when a listening has heard enough. One `Ear` per listening takes the
// recognizer's texts and errors, a tick every 50 ms and the user's stop and cancel, and answers
// each with the steps its caller carries out in order. It holds no thread, lock or clock: every
// time is the caller's, in milliseconds since the listening began (0 when its clock reads earlier
// than the start), and a time earlier than a stored one counts as no time passed.
//
//   Ear ear;
//   for (const EarStep& step : ear.text(now_ms, "дверь", false)) carry_out(step);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/dto_results.hpp"

namespace kestrun::speech {

// The audio ends at this time even while speech goes on.
inline constexpr std::uint64_t kTotalLimitMs = 15'000;
// ... this long after the latest non-blank partial text.
inline constexpr std::uint64_t kSilenceAfterSpeechMs = 1'200;
// ... at this time when nothing was heard.
inline constexpr std::uint64_t kNoSpeechMs = 8'000;
// The listening closes this long after the end of audio when no final text came.
inline constexpr std::uint64_t kGraceAfterEndMs = 800;

struct EarStep {
  enum class Kind {
    end_audio,  // stop the audio input and ask the recognizer for its final text
    emit,       // send `event` to the pages
    close,      // cancel the recognition and announce "stopped"
  };
  Kind kind = Kind::close;
  dto::SpeechEvent event;  // emit only
  friend bool operator==(const EarStep&, const EarStep&) = default;
};

// Empty, one step, or two steps of which the second is a close.
using EarSteps = std::vector<EarStep>;

// Whether the text is empty once Unicode white space is trimmed from both ends. Only this test
// trims: the texts the Ear keeps and emits are the strings as received.
[[nodiscard]] bool blank(std::string_view text) noexcept;

class Ear {
 public:
  // A recognizer result. A partial that is not blank is emitted and restarts the silence timer
  // (also after the end of audio); a final closes with its text, or with the latest partial when
  // it is blank, or with no text when neither has any.
  [[nodiscard]] EarSteps text(std::uint64_t now_ms, std::string_view text, bool is_final);
  // The 50 ms clock: ends the audio when a limit is reached, closes 800 ms after that.
  [[nodiscard]] EarSteps tick(std::uint64_t now_ms);
  // A recognizer error: before anything was heard an "error" event ("failed", the message as its
  // detail) and a close; afterwards it closes with what was heard, unreported.
  [[nodiscard]] EarSteps error(std::string_view message);
  // Closes: a final event with the text when one is given, then the close.
  [[nodiscard]] EarSteps close_with(std::optional<std::string> text);
  // The user's stop: ends the audio once; the final text or the grace closes later.
  [[nodiscard]] EarSteps stop(std::uint64_t now_ms);
  // The user's cancel: closes without a final text, unless already closed.
  [[nodiscard]] EarSteps cancel();

  [[nodiscard]] bool closing() const noexcept { return closing_; }
  [[nodiscard]] bool closed() const noexcept { return closed_; }

 private:
  // The latest partial as the text to close with; none when it is blank.
  [[nodiscard]] std::optional<std::string> heard_text() const;
  [[nodiscard]] EarSteps end_audio(std::uint64_t now_ms);

  bool heard_ = false;
  std::uint64_t last_heard_ms_ = 0;
  bool closing_ = false;
  std::uint64_t closing_at_ms_ = 0;
  std::string text_;
  bool closed_ = false;
};

}  // namespace kestrun::speech
