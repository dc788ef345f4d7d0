/*
 * Carries one play from decoder to speaker across two threads joined by a sample ring. Feeder
 * reads chunks from a FeedSource, once through or round a loop with crossfaded seams, and
 * push_block folds them to the output's channels. LiveVoice::render takes them out, resamples,
 * applies gain and ramps, and publishes the position voice_position derives from the source frames
 * consumed. That arithmetic mirrors the order in which run_loop pushes frames, so the two must
 * change together. A play ends only when the feeder has set finished and the voice then finds the
 * ring dry.
 */
#include "ks_playback/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <system_error>
#include <thread>

#include "ks_core/log.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/thread.hpp"
#include "ks_playback/looping.hpp"

namespace ks_playback::engine {
namespace {

constexpr std::string_view kTarget = "ks_playback::engine";
// Counted in source frames, while kRoomFrames counts output frames. A chunk can be larger than the
// room waited for, so push_block may still have to wait in the middle of one.
constexpr std::uint64_t kChunkFrames = 4096;
constexpr std::size_t kRoomFrames = 2048;
// The feeder polls for room and for stop at this interval instead of being woken, so the audio
// callback has nothing to signal.
constexpr auto kNap = std::chrono::milliseconds(2);

void nap() { std::this_thread::sleep_for(kNap); }  // sleep_for resumes after a signal

class DecoderFeed final : public FeedSource {
 public:
  explicit DecoderFeed(ks_audio::decode::Source source) : source_(std::move(source)) {}
  std::uint64_t frames() const noexcept override { return source_.frames(); }
  std::uint16_t channels() const noexcept override { return source_.channels(); }
  std::expected<void, ks_audio::AudioError> read_frames_into(std::uint64_t from, std::uint64_t to,
                                                             std::vector<float>& out) override {
    return source_.read_frames_into(from, to, out);
  }

 private:
  ks_audio::decode::Source source_;
};

// Reverses the order of whole frames, keeping each frame's channel order.
void reverse_frames(std::vector<float>& block, std::size_t channels) {
  const std::size_t frames = block.size() / channels;
  // j is one past the frame to swap with i, so an odd middle frame stays put: with 5 frames, 0 and
  // 4 swap, then 1 and 3, and the loop stops at i = 2, j = 3.
  for (std::size_t i = 0, j = frames; i + 1 < j; ++i, --j)
    std::swap_ranges(block.begin() + static_cast<std::ptrdiff_t>(i * channels),
                     block.begin() + static_cast<std::ptrdiff_t>((i + 1) * channels),
                     block.begin() + static_cast<std::ptrdiff_t>((j - 1) * channels));
}

void pad_to(std::vector<float>& block, std::size_t samples) {
  if (block.size() < samples) block.resize(samples, 0.0f);
}

// Lives for one run on the feeder thread. The sample vectors are members so that their memory is
// reused from chunk to chunk; destroying the Feeder drops the source and the ring's producer end.
class Feeder {
 public:
  explicit Feeder(FeederJob job)
      : job_(std::move(job)),
        n_(std::max<std::uint16_t>(job_.source->channels(), 1)),
        threshold_(room_threshold(job_.output_channels, job_.ring.capacity())) {
    chunk_.reserve(n_ * kChunkFrames);
  }

  void run() {
    if (job_.mode == FeedMode::once) run_once();
    else run_loop();
  }

 private:
  bool has_room() { return job_.ring.room(threshold_) >= threshold_; }
  bool push(std::span<const float> block, bool reverse) {
    return push_block(block, n_, job_.gains, job_.output_channels, reverse, job_.ring, *job_.control);
  }

  // Walks from job_.start towards the end, or towards 0 in reverse, one chunk per turn. In reverse
  // each chunk is still read forwards, and push_block turns its frames round.
  void run_once() {
    auto& control = *job_.control;
    const std::uint64_t known = job_.source->frames();
    std::uint64_t a = job_.start;
    while (!control.stop()) {
      bool stopped = false;
      while (!has_room()) {
        nap();
        if (control.stop()) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;
      std::uint64_t from = 0;
      std::uint64_t to = 0;
      if (!job_.reverse) {
        to = a + kChunkFrames;
        // An unknown length (0) leaves the chunk uncut, and the short read below finds the end.
        // With 10000 frames known and a = 8192 the chunk is 8192 to 10000; the next turn has a =
        // to = 10000 and stops.
        if (known > 0 && known < to) to = known;
        if (a >= to) break;
        from = a;
      } else {
        if (a == 0) break;
        from = a > kChunkFrames ? a - kChunkFrames : 0;
        to = a;
      }
      if (auto r = job_.source->read_frames_into(from, to, chunk_); !r) {
        ks_core::log::warn(kTarget, "декод превью прерван", {{"error", r.error().display()}});
        break;
      }
      if (chunk_.empty()) break;
      if (!push(chunk_, job_.reverse)) return;  // stopped inside the push: no flags
      // Raised only once the first block is in the ring, so whoever waits for ready finds samples
      // there.
      control.set_ready();
      const std::uint64_t got = chunk_.size() / n_;
      if (got < to - from) break;  // the file is over
      a = job_.reverse ? a - got : a + got;
      if (job_.reverse && a == 0) break;
    }
    // Also reached after a read error or a stop seen outside the push, so a wait for ready ends
    // even if nothing was decoded.
    control.set_ready();
    control.set_finished();
  }

  // Alternates loop bodies and seams until stop or a read error, and does not set finished. The
  // mode picks which way m moves, while job_.reverse picks the frame order inside a chunk, so the
  // two must agree. With P = 1000, Q = 11000, R = 441 forward, the body runs to 10559, the seam
  // blends 10559–11000 into 1000–1441, and the next body starts at 1441.
  void run_loop() {
    auto& control = *job_.control;
    if (control.stop()) return control.set_ready();
    const auto [p, q, r] = job_.loop;
    const bool forward = job_.mode == FeedMode::loop_forward;
    std::uint64_t m = job_.loop_position;
    for (;;) {
      if (!has_room()) {
        nap();
      } else if (forward ? m + r >= q : m <= p + r) {
        if (!seam(forward)) return control.set_ready();
        // Pushed unreversed even in a backward loop: seam() has already turned both halves round,
        // as the blend must run in playing direction.
        const bool pushed = push(seam_, false);
        control.set_ready();
        if (!pushed) return;
        // The seam has already sounded the next pass's first R frames, so the body resumes behind
        // them; starting at P or Q would play them twice.
        m = forward ? p + r : q - r;
      } else {
        const std::uint64_t from = forward ? m : std::max({m > kChunkFrames ? m - kChunkFrames : 0, p + r});
        const std::uint64_t to = forward ? std::min(q - r, m + kChunkFrames) : m;
        if (auto res = job_.source->read_frames_into(from, to, chunk_); !res) {
          ks_core::log::warn(kTarget, "декод петли прерван", {{"error", res.error().display()}});
          return control.set_ready();
        }
        // A short read here is filled with silence rather than taken as the end, so each pass
        // keeps the length voice_position counts with.
        pad_to(chunk_, static_cast<std::size_t>(to - from) * n_);
        const bool pushed = push(chunk_, job_.reverse);
        control.set_ready();
        if (!pushed) return;
        m = forward ? to : from;
      }
      if (control.stop()) return control.set_ready();
    }
  }

  // Builds the crossfade of the pass's last R frames into the next pass's first R frames (in the
  // playing direction) into seam_; false after a logged read failure.
  bool seam(bool forward) {
    const auto [p, q, r] = job_.loop;
    const std::uint64_t end_from = forward ? q - r : p;
    const std::uint64_t start_from = forward ? p : q - r;
    if (auto res = job_.source->read_frames_into(end_from, end_from + r, ending_); !res) {
      ks_core::log::warn(kTarget, "декод стыка петли прерван", {{"error", res.error().display()}});
      return false;
    }
    if (auto res = job_.source->read_frames_into(start_from, start_from + r, starting_); !res) {
      ks_core::log::warn(kTarget, "декод стыка петли прерван", {{"error", res.error().display()}});
      return false;
    }
    const auto samples = static_cast<std::size_t>(r) * n_;
    pad_to(ending_, samples);
    pad_to(starting_, samples);
    if (job_.reverse) {
      reverse_frames(ending_, n_);
      reverse_frames(starting_, n_);
    }
    looping::mix_crossfade(ending_, starting_, n_, seam_);
    return true;
  }

  FeederJob job_;
  const std::uint16_t n_;        // source channels, at least 1
  const std::size_t threshold_;  // samples of room wanted before a chunk
  std::vector<float> chunk_;
  std::vector<float> ending_, starting_, seam_;
};

}  // namespace

std::unique_ptr<FeedSource> feed_from(ks_audio::decode::Source source) {
  return std::make_unique<DecoderFeed>(std::move(source));
}

std::uint64_t seam_length(std::uint32_t source_rate, std::uint64_t p, std::uint64_t q) noexcept {
  const std::uint64_t span = q > p ? q - p : 0;
  // At 44100 Hz a long loop gets 441 frames and a 1000-frame loop gets 250. A loop under 4 frames
  // gets 0.
  return std::min({std::max<std::uint64_t>(source_rate / 100, 1), span / 4, span / 2});
}

std::size_t room_threshold(std::uint16_t output_channels, std::size_t ring_capacity) noexcept {
  return std::min(std::size_t{output_channels} * kRoomFrames, ring_capacity);
}

bool push_block(std::span<const float> block, std::uint16_t source_channels, std::span<const StereoGain> gains,
                std::uint16_t output_channels, bool reverse, ring::Producer<float>& ring, const VoiceControl& control) {
  const std::size_t n = std::max<std::uint16_t>(source_channels, 1);
  const std::size_t frames = block.size() / n;
  if (frames == 0) return true;
  const std::size_t oc = output_channels;
  // Source channels without a gain pair are left out of the mix, and surplus pairs are ignored.
  const std::size_t k_max = std::min(gains.size(), n);
  auto spans = ring.write_spans();
  std::size_t at = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* x = block.data() + (reverse ? frames - 1 - f : f) * n;
    float left = 0.0f;
    float right = 0.0f;
    for (std::size_t k = 0; k < k_max; ++k) {
      left += x[k] * gains[k].left;
      right += x[k] * gains[k].right;
    }
    for (std::size_t ch = 0; ch < oc; ++ch) {
      // Mono output gets the mean of left and right; outputs beyond the second channel get
      // silence.
      const float value = oc == 1 ? (left + right) * 0.5f : ch == 0 ? left : ch == 1 ? right : 0.0f;
      // `at` runs across both spans of the free region. When they are used up, what was written is
      // committed before new spans are taken, so the reader can drain it and make room. This can
      // publish part of a frame, which render allows for by taking whole frames only. Stop is
      // checked only while the ring is full, and samples committed before it stay there.
      while (at == spans.size()) {
        ring.commit(at);
        at = 0;
        spans = ring.write_spans();
        if (spans.size() == 0) {
          nap();
          if (control.stop()) return false;
        }
      }
      (at < spans.first.size() ? spans.first[at] : spans.second[at - spans.first.size()]) = value;
      ++at;
    }
  }
  ring.commit(at);
  return true;
}

bool spawn_feeder(FeederJob job, std::function<void()> on_exit) {
  if (!job.source || !job.control) return false;
  try {
    // A second reference, because the job is moved into the Feeder and is gone by the time the
    // handler below needs the flags.
    std::shared_ptr<VoiceControl> control = job.control;
    const bool once = job.mode == FeedMode::once;
    std::thread thread(
        [job = std::move(job), control = std::move(control), once, on_exit = std::move(on_exit)]() mutable noexcept {
          ks_core::thread::set_name("ks-playback-feeder");
          try {
            // The Feeder is a temporary, so the source and the producer end are released before
            // on_exit runs.
            Feeder(std::move(job)).run();
          } catch (const std::exception& e) {
            // Out of memory mid-play: end as a decoding error would; the voice plays out the ring.
            ks_core::log::warn(kTarget, "декод превью прерван", {{"error", e.what()}});
            control->set_ready();
            // Loop modes leave finished unset here, just as run_loop does.
            if (once) control->set_finished();
          }
          if (on_exit) on_exit();
        });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::uint64_t voice_position(std::uint64_t start, std::uint64_t consumed, std::uint64_t frames, bool reverse,
                             const std::optional<LoopSpan>& loop) noexcept {
  const std::uint64_t g = start;
  const std::uint64_t h = consumed;
  if (!loop || loop->end <= loop->start) {
    if (reverse) return g > h ? g - h : 0;
    const std::uint64_t sum = h > UINT64_MAX - g ? UINT64_MAX : g + h;
    // The max keeps a start beyond `frames` from being pulled back.
    return std::min(sum, std::max(frames, g));
  }
  const std::uint64_t p = loop->start;
  const std::uint64_t q = loop->end;
  std::uint64_t rr = loop->seam == 0 ? 1 : loop->seam;
  // Capping the seam at half the loop, and j at no less than 1 below, keeps the remainder defined
  // even for a one-frame loop.
  rr = std::min(rr, q - p > 3 ? (q - p) / 2 : std::uint64_t{1});
  const std::uint64_t i = p + rr;
  const std::uint64_t j = q - i <= 1 ? 1 : q - i;  // frames of one pass
  if (!reverse) {
    const std::uint64_t f = q - rr;
    // c0 is where counting starts and k the frames left before the first seam. A start inside the
    // last R frames has k = 0, since the feeder opens with the seam. For P = 1000, Q = 11000, R =
    // 441 and start 5000: f = 10559, k = 5559, j = 9559, so 5559 consumed frames give 1000, and
    // 9559 more give 1000 again.
    const std::uint64_t c0 = g < f ? g : g < q ? f : p;
    const std::uint64_t k = f > c0 ? f - c0 : 0;
    return h < k ? c0 + h : p + (h - k) % j;
  }
  // The mirror image: the body runs down to P + R, then the seam sounds as Q, Q − 1 and so on.
  // With the same loop and start, k = 5000 − 1441 = 3559, after which the position jumps to 11000.
  const std::uint64_t c0 = g > i ? g : g > p ? i : q;
  const std::uint64_t k = c0 > i ? c0 - i : 0;
  return h < k ? c0 - h : q - (h - k) % j;
}

float ramp_weight(std::uint32_t position, std::uint32_t length) noexcept {
  const float x = std::min(static_cast<float>(position) / static_cast<float>(std::max<std::uint32_t>(length, 1)), 1.0f);
  return 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * x);
}

// Members initialise in declaration order: channels_ reads interp_, and gain_ reads control_, so
// those must stay declared first. Starting at the control's gain avoids a glide at the start.
// smoothing_ is a one-pole step with a 10 ms time constant: at 48000 Hz about 63 % of a gain
// change is covered after 480 frames.
LiveVoice::LiveVoice(Config config, ring::Consumer<float> ring)
    : loop_(config.loop),
      ring_(std::move(ring)),
      control_(std::move(config.control)),
      interp_(config.channels),
      channels_(interp_.channels()),
      base_step_(static_cast<double>(std::max<std::uint32_t>(config.source_rate, 1)) /
                 static_cast<double>(std::max<std::uint32_t>(config.output_rate, 1))),
      start_(config.start),
      frames_(config.frames),
      gain_(control_ ? control_->gain() : 1.0f),
      smoothing_(static_cast<float>(
          1.0 - std::exp(-1.0 / (static_cast<double>(std::max<std::uint32_t>(config.output_rate, 1)) * 0.01)))),
      reverse_(config.reverse) {
  // Sized here because render must not allocate; render caps what it takes at this size.
  scratch_.assign(std::max<std::size_t>(ring_.capacity(), 4 * channels_), 0.0f);
  // Without a fade-in the ramp starts complete, at weight 1.
  ramp_ = config.fade_in > 0 ? RampFade{0, config.fade_in, true} : RampFade{1, 1, true};
}

void LiveVoice::render(std::span<float> out, std::uint64_t frames_wanted, std::uint64_t latency_us) noexcept {
  std::ranges::fill(out, 0.0f);
  const std::size_t c = channels_;
  const std::size_t k = out.size() / c;
  if (!control_ || k == 0) return;
  const double step = base_step_ * static_cast<double>(control_->speed());

  // Source frames needed to yield k output frames from the current phase. At step 0.91875 (44100
  // to 48000), k = 480 and phase 0.5, that is 441.5, rounded up to 442.
  const double need = std::ceil(interp_.phase() + step * static_cast<double>(k));
  const auto need_frames = ks_core::saturating_cast<std::size_t>(std::max(need, 0.0));
  const std::size_t needed = need_frames > SIZE_MAX / c ? SIZE_MAX : need_frames * c;
  std::size_t take = std::min({needed, ring_.filled(needed), scratch_.size()});
  // The ring may end in part of a frame; taking it would shift the channels of what follows.
  take -= take % c;

  resample::Interpolator::Result r;
  if (take >= c) {
    // The readable region may wrap round the ring's end, so both parts are copied into one
    // contiguous block for the interpolator.
    const auto spans = ring_.read_spans();
    const std::size_t head = std::min(take, spans.first.size());
    std::copy_n(spans.first.begin(), head, scratch_.begin());
    std::copy_n(spans.second.begin(), take - head, scratch_.begin() + static_cast<std::ptrdiff_t>(head));
    r = interp_.render(std::span<const float>(scratch_.data(), take), out.first(k * c), step);
    // Only frames the interpolator consumed are released; the rest stay in the ring for the next
    // block.
    ring_.release(static_cast<std::size_t>(std::min<std::uint64_t>(take, c * r.consumed)));
    consumed_ += r.consumed;
  } else {
    r.starved = true;
  }

  const float target = control_->gain();
  // Runs over silent frames too, so the gain keeps moving to its target through an underrun.
  for (std::size_t f = 0; f < k; ++f) {
    gain_ += (target - gain_) * smoothing_;
    for (std::size_t ch = 0; ch < c; ++ch) out[f * c + ch] *= gain_;
  }

  if (fade_kind_ == FadeKind::ramp) {
    if (ramp_.rising) {
      // Only produced frames advance a fade-in, so a late feeder does not use it up in silence.
      for (std::size_t f = 0; f < r.produced && ramp_.position < ramp_.length; ++f, ++ramp_.position) {
        const float w = ramp_weight(ramp_.position, ramp_.length);
        for (std::size_t ch = 0; ch < c; ++ch) out[f * c + ch] *= w;
      }
      // Published only on this branch: a voice fading out, by ramp or linearly, leaves the shown
      // position alone.
      control_->set_position(voice_position(start_, consumed_, frames_, reverse_, loop_));
    } else {
      // A fade-out advances over silence as well, so it finishes even when the ring is dry. At
      // position 0 the weight stays 0.
      for (std::size_t f = 0; f < k; ++f) {
        const float w = ramp_weight(ramp_.position, ramp_.length);
        for (std::size_t ch = 0; ch < c; ++ch) out[f * c + ch] *= w;
        if (ramp_.position > 0) --ramp_.position;
      }
    }
  }

  if (!first_audio_seen_ && r.produced > 0) {
    first_audio_seen_ = true;
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    control_->set_first_audio(ks_core::saturating_cast<std::uint64_t>(now.count()), latency_us);
  }

  // A shortfall beyond frames_wanted does not count. Otherwise each short block adds one underrun,
  // however many frames it lacks.
  if (r.starved && r.produced < frames_wanted) {
    // The feeder may have pushed its last block after the ring was looked at: only a ring that
    // is still dry once `finished` is seen means the end.
    if (control_->finished() && ring_.reload() < c) control_->set_state(kStateEnded);
    else control_->add_underrun();
  }
}

// A ramp was already applied in render, so its block is simply added; a linear fade is weighted
// here. With total 480, remaining 100 and a 256-frame block, the weights fall from 100/480 to
// 1/480, the other 156 frames add nothing, and the fade is reported over.
bool LiveVoice::mix_into(std::span<float> mix, std::span<const float> rendered, std::uint16_t channels) noexcept {
  const std::size_t n = std::min(mix.size(), rendered.size());
  if (fade_kind_ == FadeKind::ramp) {
    for (std::size_t i = 0; i < n; ++i) mix[i] += rendered[i];
    return !ramp_.rising && ramp_.position == 0;
  }
  const std::size_t c = std::max<std::uint16_t>(channels, 1);
  const std::size_t frames = n / c;
  const auto total = static_cast<float>(std::max<std::uint64_t>(linear_.total, 1));
  for (std::size_t f = 0; f < frames; ++f) {
    const float w = f < linear_.remaining ? static_cast<float>(linear_.remaining - f) / total : 0.0f;
    for (std::size_t ch = 0; ch < c; ++ch) mix[f * c + ch] += w * rendered[f * c + ch];
  }
  const std::uint64_t before = linear_.remaining;
  linear_.remaining = before > frames ? before - frames : 0;
  return frames >= before;
}

// The level of the fade alone, from 0 to 1 for a ramp; the play's gain is not included.
float LiveVoice::loudness() const noexcept {
  if (fade_kind_ == FadeKind::linear)
    return static_cast<float>(linear_.remaining) / static_cast<float>(std::max<std::uint64_t>(linear_.total, 1));
  return ramp_weight(ramp_.position, ramp_.length);
}

}  // namespace ks_playback::engine
