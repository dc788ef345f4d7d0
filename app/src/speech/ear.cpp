/*
 * Turns recognised text, clock ticks, errors and stop requests into steps the caller carries out.
 * The state moves from listening to closing_, where audio has ended but text is still accepted,
 * and then to closed_, where further input yields no steps. Either of the first two can go
 * straight to closed_.
 */
#include "speech/ear.hpp"

#include <utility>

#include "ks_core/text.hpp"

namespace kestrun::speech {
namespace {

// b - a, or 0 when b is earlier.
constexpr std::uint64_t since(std::uint64_t a, std::uint64_t b) noexcept { return b > a ? b - a : 0; }

EarStep emit(dto::SpeechEvent event) { return EarStep{EarStep::Kind::emit, std::move(event)}; }
EarStep plain(EarStep::Kind kind) { return EarStep{kind, {}}; }

}  // namespace

bool blank(std::string_view text) noexcept { return ks_core::text::trim(text).empty(); }

EarSteps Ear::text(std::uint64_t now_ms, std::string_view text, bool is_final) {
  if (closed_) return {};
  // A blank final result falls back to the last partial text.
  if (is_final) {
    if (!blank(text)) return close_with(std::string(text));
    return close_with(heard_text());
  }
  // Blank partials neither count as speech nor postpone the silence limit.
  if (blank(text)) return {};
  text_ = std::string(text);
  heard_ = true;
  last_heard_ms_ = now_ms;
  return {emit(dto::SpeechEvent{dto::SpeechKind::partial, text_, std::nullopt, std::nullopt})};
}

EarSteps Ear::tick(std::uint64_t now_ms) {
  if (closed_) return {};
  if (closing_) {
    if (since(closing_at_ms_, now_ms) >= kGraceAfterEndMs) return close_with(heard_text());
    return {};
  }
  // These limits compare now_ms directly, so it must count from the start of listening; silence
  // counts from the last non-blank partial.
  const bool limit = now_ms >= kTotalLimitMs;
  const bool silence = heard_ && since(last_heard_ms_, now_ms) >= kSilenceAfterSpeechMs;
  const bool nothing = !heard_ && now_ms >= kNoSpeechMs;
  if (limit || silence || nothing) return end_audio(now_ms);
  return {};
}

EarSteps Ear::error(std::string_view message) {
  if (closed_) return {};
  // Once something was heard or audio has ended, an error closes with the text so far instead of
  // being reported.
  if (heard_ || closing_) return close_with(heard_text());
  closed_ = true;
  return {
      emit(dto::SpeechEvent{dto::SpeechKind::error, std::nullopt, dto::SpeechProblem::failed, std::string(message)}),
      plain(EarStep::Kind::close)};
}

EarSteps Ear::close_with(std::optional<std::string> text) {
  closed_ = true;
  if (!text) return {plain(EarStep::Kind::close)};
  return {emit(dto::SpeechEvent{dto::SpeechKind::final_text, std::move(text), std::nullopt, std::nullopt}),
          plain(EarStep::Kind::close)};
}

EarSteps Ear::stop(std::uint64_t now_ms) {
  // A repeated stop must not restart the grace period.
  if (closing_ || closed_) return {};
  return end_audio(now_ms);
}

EarSteps Ear::cancel() {
  if (closed_) return {};
  closed_ = true;
  return {plain(EarStep::Kind::close)};
}

std::optional<std::string> Ear::heard_text() const {
  if (blank(text_)) return std::nullopt;
  return text_;
}

EarSteps Ear::end_audio(std::uint64_t now_ms) {
  closing_ = true;
  closing_at_ms_ = now_ms;
  return {plain(EarStep::Kind::end_audio)};
}

}  // namespace kestrun::speech
