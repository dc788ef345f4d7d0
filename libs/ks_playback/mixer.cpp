/*
 * Mixes the current voice and the fading ones into device blocks. For each block RenderCallback
 * first takes in the queued voices, then decides whether the device had a gap, then advances its
 * frame counters, and finally has the Mixer render and converts the result to the device's sample
 * type. The gap test compares frame numbers from before this block, so it has to stay ahead of the
 * counter updates.
 */
#include "ks_playback/mixer.hpp"

#include <algorithm>

#include "ks_core/numeric.hpp"

namespace ks_playback::mixer {

Mixer::Mixer(std::uint16_t channels, std::uint32_t output_rate)
    : channels_(std::clamp<std::uint16_t>(channels, 1, resample::kMaxChannels)),
      output_rate_(std::max<std::uint32_t>(output_rate, 1)),
      default_fade_(std::max<std::uint64_t>(output_rate / 200, 1)) {
  // Sized once for the largest block, so render() can work on parts of these buffers without
  // allocating.
  mix_.assign(channels_ * kMaxFrames, 0.0f);
  scratch_.assign(channels_ * kMaxFrames, 0.0f);
}

void Mixer::hand_back(std::optional<LiveVoice>& voice, ReturnProducer& returns) noexcept {
  if (!voice) return;
  if (!returns.try_push(std::move(*voice))) ++dropped_;  // freed by the reset below
  // An optional that was moved from still holds a value, so the slot becomes free only through
  // this reset.
  voice.reset();
}

void Mixer::accept(std::optional<LiveVoice> voice, std::uint32_t fade, ReturnProducer& returns) noexcept {
  std::optional<LiveVoice> old = std::move(current_);
  current_.reset();
  if (fade == 0) {
    for (auto& slot : fading_) hand_back(slot, returns);
    if (old) {
      // At 48000 Hz the default fade is 240 frames, or 5 ms. Slot 0 is free because the loop above
      // has just emptied every slot.
      old->set_linear({default_fade_, default_fade_});
      fading_[0] = std::move(old);
    }
  } else if (old) {
    bool silent = false;
    if (old->is_ramp()) {
      // Keep the loudness it has reached: the same point of the new, falling ramp.
      const auto was = old->ramp();
      // Rescales the ramp position to the new length, rounded to nearest: 50 of 200 with a fade of
      // 480 gives (24000 + 100) / 200 = 120. A result of 0 means the voice has no loudness left to
      // fade.
      const std::uint64_t at =
          (std::uint64_t{fade} * was.position + was.length / 2) / std::max<std::uint32_t>(was.length, 1);
      const auto position = static_cast<std::uint32_t>(std::min<std::uint64_t>(at, fade));
      old->set_ramp({position, fade, false});
      silent = position == 0;
    } else {
      silent = old->linear().remaining == 0;
    }
    if (silent) {
      hand_back(old, returns);
    } else {
      auto slot = std::ranges::find_if(fading_, [](const auto& v) { return !v.has_value(); });
      // With no free slot every entry holds a voice, which is what lets the loudness comparison
      // dereference them all.
      if (slot == fading_.end()) {
        slot = std::ranges::min_element(fading_, {}, [](const auto& v) { return v->loudness(); });
        hand_back(*slot, returns);
      }
      *slot = std::move(old);
    }
  }
  current_ = std::move(voice);
}

std::span<const float> Mixer::render(std::uint64_t frames, std::uint64_t latency_us, ReturnProducer& returns) noexcept {
  frames = std::min(frames, kMaxFrames);
  const std::size_t n = static_cast<std::size_t>(frames) * channels_;
  const std::span<float> mix(mix_.data(), n);
  // Without a current voice the buffer must be cleared, since it still holds the previous block
  // and the fading voices are mixed into it.
  if (current_) current_->render(mix, frames, latency_us);
  else std::ranges::fill(mix, 0.0f);
  const std::span<float> scratch(scratch_.data(), n);
  for (auto& slot : fading_) {
    if (!slot) continue;
    slot->render(scratch, frames, latency_us);
    if (slot->mix_into(mix, scratch, channels_)) hand_back(slot, returns);
  }
  return mix;
}

// 0.5 gives 16384, while 1.0 would give 32768 and saturates to 32767.
std::int16_t to_i16(float v) noexcept { return ks_core::saturating_cast<std::int16_t>(v * 32768.0f); }

// Silence becomes 32768, the middle of the unsigned range.
std::uint16_t to_u16(float v) noexcept { return static_cast<std::uint16_t>(to_i16(v) + 32768); }

RenderCallback::RenderCallback(Mixer mixer, VoiceConsumer voices, ReturnProducer returns)
    : mixer_(std::move(mixer)), voices_(std::move(voices)), returns_(std::move(returns)) {}

std::span<const float> RenderCallback::mix(std::size_t samples, std::int64_t playback_us, std::int64_t callback_us,
                                           output::Supply supply) noexcept {
  bool handed_over = false;
  // Empties the ring before rendering, so with several entries waiting the last one plays and the
  // earlier ones go through accept() as replaced voices.
  while (auto entry = voices_.try_pop()) {
    mixer_.accept(std::move(entry->voice), entry->fade, returns_);
    handed_over = true;
  }
  const auto frames = static_cast<std::uint64_t>(samples / mixer_.channels());
  const auto& current = mixer_.current();
  // Both marks restart at this block, so a gap in the previous voice's time is not charged to the
  // new one.
  if (handed_over) voice_from_ = playing_until_ = rendered_;
  if (current && current->control()->state() == engine::kStatePlaying) playing_until_ = rendered_ + frames;
  // Where the silence fell among the frames rendered so far: before this block, or, when the host
  // learnt of it late, before audio it had already written.
  std::optional<std::uint64_t> gap_at;
  // With 1000 frames rendered and 256 written after the silence, the gap lies at frame 744. The
  // min keeps the subtraction from wrapping below zero.
  if (supply.kind == output::Supply::ran_dry) gap_at = rendered_ - std::min(supply.frames_after, rendered_);
  else if (supply.kind == output::Supply::unknown && sounding_until_us_ != 0 &&
           callback_us > sounding_until_us_ + kGapSlackUs)
    gap_at = rendered_;
  // Only a voice that sounded on both sides of the silence had a gap; a voice that starts at it
  // starts after it (a resumed stream, or the first block), one that had ended is not cut.
  if (gap_at && current && voice_from_ < *gap_at && *gap_at < playing_until_) current->control()->add_underrun();
  rendered_ += frames;
  sounding_until_us_ =
      std::max(sounding_until_us_, playback_us + static_cast<std::int64_t>(frames) * 1'000'000 / mixer_.output_rate());
  const std::int64_t latency = playback_us - callback_us;
  return mixer_.render(samples / mixer_.channels(), latency > 0 ? static_cast<std::uint64_t>(latency) : 0, returns_);
}

template <class T, class Convert>
void RenderCallback::write(std::span<T> device, std::span<const float> mixed, Convert convert) noexcept {
  const std::size_t n = std::min(device.size(), mixed.size());
  for (std::size_t i = 0; i < n; ++i) device[i] = convert(mixed[i]);
  // Fills what the mix did not cover, such as frames beyond 8192, with converted silence, because
  // a plain zero is not silence for unsigned samples.
  std::fill(device.begin() + static_cast<std::ptrdiff_t>(n), device.end(), convert(0.0f));
}

void RenderCallback::render(std::span<float> device, std::int64_t playback_us, std::int64_t callback_us,
                            output::Supply supply) noexcept {
  write(device, mix(device.size(), playback_us, callback_us, supply), [](float v) { return v; });
}
void RenderCallback::render(std::span<std::int16_t> device, std::int64_t playback_us, std::int64_t callback_us,
                            output::Supply supply) noexcept {
  write(device, mix(device.size(), playback_us, callback_us, supply), to_i16);
}
void RenderCallback::render(std::span<std::uint16_t> device, std::int64_t playback_us, std::int64_t callback_us,
                            output::Supply supply) noexcept {
  write(device, mix(device.size(), playback_us, callback_us, supply), to_u16);
}

}  // namespace ks_playback::mixer
