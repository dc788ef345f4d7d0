// ks_playback/mixer.hpp: what runs on the audio render thread. The control thread hands fully
// built voices over through the voice ring; the Mixer keeps the voice that plays and up to eight
// that fade out, renders them into one block, and hands voices whose fade is over back through the
// return ring, to be freed on the control thread. Nothing here allocates, frees, locks or waits,
// with one exception: when the return ring is full, the voice is freed here (and counted).
//
//   auto [voices_tx, voices_rx] = make_voice_ring();      // control thread: voices_tx
//   auto [returns_tx, returns_rx] = make_return_ring();   // control thread: returns_rx
//   RenderCallback cb(Mixer(2, 48000), std::move(voices_rx), std::move(returns_tx));
//   cb.render(device_block, playback_us, callback_us);    // audio thread, every block
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ks_playback/engine.hpp"
#include "ks_playback/output.hpp"
#include "ks_playback/ring.hpp"

namespace ks_playback::mixer {

using engine::LiveVoice;

inline constexpr std::size_t kVoiceRingEntries = 8;
inline constexpr std::size_t kReturnRingEntries = 32;

// One hand-over to the callback: the new voice (none silences the output) and the fade over
// which the voice it replaces goes quiet (0: cut at once to the default fade, dropping every
// voice that was already fading).
struct VoiceEntry {
  std::optional<LiveVoice> voice;
  std::uint32_t fade = 0;
};

using VoiceProducer = ring::Producer<VoiceEntry>;
using VoiceConsumer = ring::Consumer<VoiceEntry>;
using ReturnProducer = ring::Producer<LiveVoice>;
using ReturnConsumer = ring::Consumer<LiveVoice>;

[[nodiscard]] inline std::pair<VoiceProducer, VoiceConsumer> make_voice_ring() {
  return ring::make_ring<VoiceEntry>(kVoiceRingEntries);
}
[[nodiscard]] inline std::pair<ReturnProducer, ReturnConsumer> make_return_ring() {
  return ring::make_ring<LiveVoice>(kReturnRingEntries);
}

class Mixer {
 public:
  static constexpr std::uint64_t kMaxFrames = 8192;  // a longer device block is silent beyond this
  static constexpr std::size_t kSlots = 8;

  // Allocates both buffers (channels × 8192 floats); channels is clamped to 1..8. The default
  // fade is max(output_rate / 200, 1) frames.
  Mixer(std::uint16_t channels, std::uint32_t output_rate);

  // Makes `voice` the one that plays. The previous one fades out over `fade` frames from its
  // current loudness in a free slot, evicting the quietest fading voice when all eight are taken;
  // with fade 0 every fading voice is handed back and the previous one fades linearly over the
  // default fade.
  void accept(std::optional<LiveVoice> voice, std::uint32_t fade, ReturnProducer& returns) noexcept;

  // Renders min(frames, 8192) frames of every voice into the mix buffer and returns that many
  // samples of it (valid until the next call). Voices whose fade ends are handed back.
  std::span<const float> render(std::uint64_t frames, std::uint64_t latency_us, ReturnProducer& returns) noexcept;

  [[nodiscard]] std::uint16_t channels() const noexcept { return channels_; }
  [[nodiscard]] std::uint32_t output_rate() const noexcept { return output_rate_; }
  [[nodiscard]] std::uint64_t default_fade() const noexcept { return default_fade_; }
  [[nodiscard]] const std::optional<LiveVoice>& current() const noexcept { return current_; }
  [[nodiscard]] const std::optional<LiveVoice>& fading(std::size_t slot) const noexcept { return fading_[slot]; }
  // Voices this mixer freed itself because the return ring was full.
  [[nodiscard]] std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  void hand_back(std::optional<LiveVoice>& voice, ReturnProducer& returns) noexcept;

  std::vector<float> mix_;
  std::vector<float> scratch_;
  std::uint16_t channels_;
  std::uint32_t output_rate_;
  std::uint64_t default_fade_;
  std::optional<LiveVoice> current_;
  std::array<std::optional<LiveVoice>, kSlots> fading_;
  std::uint64_t dropped_ = 0;
};

// Device sample conversions. I16: × 32768, truncated toward zero, clamped to −32768..32767 (NaN
// gives 0); U16: the I16 value plus 32768.
[[nodiscard]] std::int16_t to_i16(float v) noexcept;
[[nodiscard]] std::uint16_t to_u16(float v) noexcept;

// The output stream's render callback: takes the voices handed over since the last block, mixes
// one block and writes it in the device's sample type. Owned by the output stream; render() runs
// only on the audio thread. A block before which the device ran dry (the server played silence:
// the listener hears a gap) counts as an underrun of the voice that was playing through it. The
// host says so when it can tell, also after the fact (where among the frames written the silence
// fell); otherwise a callback that comes after everything written before it has sounded is taken
// for one.
class RenderCallback {
 public:
  RenderCallback(Mixer mixer, VoiceConsumer voices, ReturnProducer returns);

  // `device` holds frames × channels samples; `playback_us` − `callback_us` is the latency
  // reported with the block's first audio (0 when not positive).
  // When the host cannot tell, a callback this much later than the written audio's end is a gap.
  // Hosts that report no latency make the end look earlier than it is by the server's own queue;
  // on the test sinks callbacks up to ~5 ms late left no gap in the recording.
  static constexpr std::int64_t kGapSlackUs = 6000;
  void render(std::span<float> device, std::int64_t playback_us, std::int64_t callback_us,
              output::Supply supply = output::Supply::unknown) noexcept;
  void render(std::span<std::int16_t> device, std::int64_t playback_us, std::int64_t callback_us,
              output::Supply supply = output::Supply::unknown) noexcept;
  void render(std::span<std::uint16_t> device, std::int64_t playback_us, std::int64_t callback_us,
              output::Supply supply = output::Supply::unknown) noexcept;

  [[nodiscard]] const Mixer& mixer() const noexcept { return mixer_; }

 private:
  std::span<const float> mix(std::size_t samples, std::int64_t playback_us, std::int64_t callback_us,
                             output::Supply supply) noexcept;
  template <class T, class Convert>
  void write(std::span<T> device, std::span<const float> mixed, Convert convert) noexcept;

  Mixer mixer_;
  VoiceConsumer voices_;
  ReturnProducer returns_;
  std::int64_t sounding_until_us_ = 0;  // when the last frame written so far sounds; 0 before any
  std::uint64_t rendered_ = 0;          // frames rendered so far
  std::uint64_t voice_from_ = 0;        // the frame at which the current voice was handed over
  std::uint64_t playing_until_ = 0;     // the end of the last block the current voice played in
};

}  // namespace ks_playback::mixer
