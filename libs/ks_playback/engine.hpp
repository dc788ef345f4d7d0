// ks_playback/engine.hpp: one play, from the file to the audio callback. A decoder feeder thread
// (spawn_feeder) decodes the file, folds it to the output's channels and fills the play's sample
// ring, building loop seams as it goes; a LiveVoice, owned by the audio callback, reads that ring,
// resamples, applies gain and fades and reports the position. The two meet only in the ring and
// in the play's VoiceControl, whose fields are all atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ks_audio/decode.hpp"
#include "ks_audio/error.hpp"
#include "ks_core/mix.hpp"
#include "ks_playback/resample.hpp"
#include "ks_playback/ring.hpp"

namespace ks_playback::engine {

inline constexpr std::uint8_t kStatePlaying = 1;
inline constexpr std::uint8_t kStateEnded = 2;

// The control block of one play, shared by the control thread, the feeder and the voice. The
// accessors fix the memory orders: values are relaxed; the flags `stop`, `ready` and `finished`
// are stored sequentially consistent and loaded with acquire; `underruns` grows by relaxed adds.
class VoiceControl {
 public:
  VoiceControl() = default;
  VoiceControl(std::uint64_t position, float speed, float gain) noexcept
      : position_(position), speed_(speed), gain_(gain) {}

  // Values.
  [[nodiscard]] std::uint64_t position() const noexcept { return position_.load(std::memory_order_relaxed); }
  void set_position(std::uint64_t v) noexcept { position_.store(v, std::memory_order_relaxed); }
  [[nodiscard]] float speed() const noexcept { return speed_.load(std::memory_order_relaxed); }
  void set_speed(float v) noexcept { speed_.store(v, std::memory_order_relaxed); }
  [[nodiscard]] float gain() const noexcept { return gain_.load(std::memory_order_relaxed); }
  void set_gain(float v) noexcept { gain_.store(v, std::memory_order_relaxed); }
  [[nodiscard]] std::uint8_t state() const noexcept { return state_.load(std::memory_order_relaxed); }
  void set_state(std::uint8_t v) noexcept { state_.store(v, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t first_audio_us() const noexcept { return first_us_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t first_audio_latency_us() const noexcept {
    return first_latency_us_.load(std::memory_order_relaxed);
  }
  void set_first_audio(std::uint64_t at_us, std::uint64_t latency_us) noexcept {
    first_latency_us_.store(latency_us, std::memory_order_relaxed);
    first_us_.store(at_us, std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t underruns() const noexcept { return underruns_.load(std::memory_order_relaxed); }
  void add_underrun() noexcept { underruns_.fetch_add(1, std::memory_order_relaxed); }

  // Flags.
  [[nodiscard]] bool stop() const noexcept { return stop_.load(std::memory_order_acquire); }
  void request_stop() noexcept { stop_.store(true, std::memory_order_seq_cst); }
  [[nodiscard]] bool ready() const noexcept { return ready_.load(std::memory_order_acquire); }
  void set_ready() noexcept { ready_.store(true, std::memory_order_seq_cst); }
  [[nodiscard]] bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  void set_finished() noexcept { finished_.store(true, std::memory_order_seq_cst); }

 private:
  std::atomic<std::uint64_t> position_{0};
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> first_us_{0};
  std::atomic<std::uint64_t> first_latency_us_{0};
  std::atomic<float> speed_{1.0f};
  std::atomic<float> gain_{1.0f};
  std::atomic<std::uint8_t> state_{kStatePlaying};
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> ready_{false};
};

// What a feeder decodes: the program's decode::Source, or an in-memory stand-in in tests. Same
// contract as decode::Source::read_frames_into: fewer frames than asked only at the stream's end.
class FeedSource {
 public:
  virtual ~FeedSource() = default;
  [[nodiscard]] virtual std::uint64_t frames() const noexcept = 0;    // 0 when unknown
  [[nodiscard]] virtual std::uint16_t channels() const noexcept = 0;  // at least 1
  [[nodiscard]] virtual std::expected<void, ks_audio::AudioError> read_frames_into(std::uint64_t from, std::uint64_t to,
                                                                                   std::vector<float>& out) = 0;
};

// The file's decoder as a FeedSource.
[[nodiscard]] std::unique_ptr<FeedSource> feed_from(ks_audio::decode::Source source);

enum class FeedMode : std::uint8_t { loop_forward = 0, loop_backward = 1, once = 2 };

// A loop: start P, end Q (P < Q) and seam length R, in source frames.
struct LoopSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t seam = 0;
  friend bool operator==(const LoopSpan&, const LoopSpan&) = default;
};

// The seam of a loop [p, q) of a source at `source_rate`: 10 ms of frames (at least 1), but at
// most a quarter of the loop, so a short loop is not all seam.
[[nodiscard]] std::uint64_t seam_length(std::uint32_t source_rate, std::uint64_t p, std::uint64_t q) noexcept;

using ks_core::channels::StereoGain;  // one (left, right) pair per source channel

// Everything one feeder thread owns. Built on the control thread, moved into the thread.
struct FeederJob {
  std::unique_ptr<FeedSource> source;
  std::vector<StereoGain> gains;    // one per source channel, from the listening mix
  LoopSpan loop;                    // the loop modes only
  std::uint64_t loop_position = 0;  // where a loop mode begins
  FeedMode mode = FeedMode::once;
  std::shared_ptr<VoiceControl> control;
  ring::Producer<float> ring;
  std::uint64_t start = 0;  // where the once mode begins
  std::uint16_t output_channels = 2;
  bool reverse = false;
};

// Samples of free ring room a feeder waits for before decoding a chunk or seam: 2048 frames of
// output, but never more than the ring holds (an output below 8192 Hz has a smaller ring, and
// waiting for more room than exists would stall the feeder for good).
[[nodiscard]] std::size_t room_threshold(std::uint16_t output_channels, std::size_t ring_capacity) noexcept;

// Starts a detached thread named "ks-playback-feeder" that feeds the job's ring until the file
// is done, an error stops it (logged as a warning) or `stop` is set; it then drops the source and
// its end of the ring. `on_exit`, when given, runs on that thread as its very last step (tests
// wait on it). False when the thread could not be created, or the job lacks its source or
// control block; the job is then dropped.
[[nodiscard]] bool spawn_feeder(FeederJob job, std::function<void()> on_exit = {});

// The push step: folds `block` (interleaved frames of `source_channels`) through the gains into
// output frames, in backward frame order when `reverse`, and writes them into the ring, waiting
// in 2 ms sleeps while it is full. True when the whole block went in; false when `stop` was seen
// while waiting. Exposed for tests; a feeder calls it.
bool push_block(std::span<const float> block, std::uint16_t source_channels, std::span<const StereoGain> gains,
                std::uint16_t output_channels, bool reverse, ring::Producer<float>& ring, const VoiceControl& control);

// The position a voice reports after taking `consumed` source frames: from `start` through the
// file once (clamped to [0, frames]), or along the loop, where the seam sounds as the loop's first
// R frames and each pass after the first reads P, P + 1, … (backward: Q, Q − 1, …).
[[nodiscard]] std::uint64_t voice_position(std::uint64_t start, std::uint64_t consumed, std::uint64_t frames,
                                           bool reverse, const std::optional<LoopSpan>& loop) noexcept;

// A voice's fade. Ramp: raised cosine over `length` frames at `position`, rising (fade-in, the
// voice that plays) or falling (fade-out). Linear: `remaining` of `total` frames, applied when the
// block is mixed; what a voice cut without its own fade gets.
struct RampFade {
  std::uint32_t position = 1;
  std::uint32_t length = 1;
  bool rising = true;
};
struct LinearFade {
  std::uint64_t remaining = 0;
  std::uint64_t total = 1;
};

// w(p) = 0.5 − 0.5 cos(π min(p / max(length, 1), 1)), single precision.
[[nodiscard]] float ramp_weight(std::uint32_t position, std::uint32_t length) noexcept;

// One play as the audio callback sees it. Built on the control thread (where all its memory is
// allocated); moved through the voice ring into the callback, which renders it without
// allocating, locking or waiting, and back through the return ring to be freed.
class LiveVoice {
 public:
  struct Config {
    std::shared_ptr<VoiceControl> control;
    std::uint16_t channels = 2;  // output channels, 1 to 8
    std::uint32_t source_rate = 48000;
    std::uint32_t output_rate = 48000;
    std::uint64_t start = 0;   // the position shown at the start
    std::uint64_t frames = 0;  // frames of the file
    bool reverse = false;
    std::optional<LoopSpan> loop;
    std::uint32_t fade_in = 0;  // 0: full level at once
  };

  LiveVoice() = default;  // an empty voice, only as a ring slot's filler
  LiveVoice(Config config, ring::Consumer<float> ring);

  // Renders the next out.size() / channels frames into `out`: the frames the ring can supply,
  // silence for the rest (an underrun, or the end once the feeder has finished).
  void render(std::span<float> out, std::uint64_t frames_wanted, std::uint64_t latency_us) noexcept;
  // Adds a fading voice's rendered block into `mix`; true when its fade is over.
  bool mix_into(std::span<float> mix, std::span<const float> rendered, std::uint16_t channels) noexcept;
  [[nodiscard]] float loudness() const noexcept;

  [[nodiscard]] bool is_ramp() const noexcept { return fade_kind_ == FadeKind::ramp; }
  [[nodiscard]] const RampFade& ramp() const noexcept { return ramp_; }
  [[nodiscard]] const LinearFade& linear() const noexcept { return linear_; }
  void set_ramp(RampFade f) noexcept {
    fade_kind_ = FadeKind::ramp;
    ramp_ = f;
  }
  void set_linear(LinearFade f) noexcept {
    fade_kind_ = FadeKind::linear;
    linear_ = f;
  }

  [[nodiscard]] std::uint64_t consumed() const noexcept { return consumed_; }
  [[nodiscard]] const std::shared_ptr<VoiceControl>& control() const noexcept { return control_; }
  [[nodiscard]] const resample::Interpolator& interpolator() const noexcept { return interp_; }

 private:
  enum class FadeKind : std::uint8_t { ramp, linear };

  std::optional<LoopSpan> loop_;
  std::vector<float> scratch_;
  FadeKind fade_kind_ = FadeKind::ramp;
  RampFade ramp_;
  LinearFade linear_;
  ring::Consumer<float> ring_;
  std::shared_ptr<VoiceControl> control_;
  resample::Interpolator interp_;
  std::uint64_t channels_ = 1;
  double base_step_ = 1.0;
  std::uint64_t start_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t consumed_ = 0;
  float gain_ = 1.0f;
  float smoothing_ = 1.0f;
  bool reverse_ = false;
  bool first_audio_seen_ = false;
};

}  // namespace ks_playback::engine
