// speech/tap.hpp: the capture thread's share of a native listening: each captured buffer is
// counted, made mono from its loudest channel and handed to the recognition, and each channel's
// peak is kept for the log line that closes the listening.
//
// Threads: tap and mono_of on the engine's capture thread; a Tally may be read on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/speech.hpp"

namespace kestrun::speech::native {

// What the tap has seen of one listening: `BUFFERS`, the buffers it took, and `PEAKS`, each input
// channel's highest absolute sample (1.0 = full scale). A new listening has a new tally.
class Tally {
 public:
  void count() noexcept { buffers_.fetch_add(1); }
  // Raises each channel's peak to the given one where that is higher; grows to its channels.
  void raise(std::span<const float> peaks);
  [[nodiscard]] std::uint64_t buffers() const noexcept { return buffers_.load(); }
  // The peaks, three decimals each, joined by single spaces; "" before the first buffer.
  [[nodiscard]] std::string peaks_text() const;

 private:
  std::atomic<std::uint64_t> buffers_{0};
  mutable std::mutex mutex_;
  std::vector<float> peaks_;  // under mutex_, held for the update of one buffer
};

// The tap's body: counts the buffer and appends its mono version to the request, or the buffer
// itself when it has none.
void tap(const platform::speech::PcmBuffer& buffer, const platform::speech::AudioFormat& mono,
         platform::speech::Recognition& request, Tally& tally);
// One channel at `rate`; none for a rate that is not a positive finite number.
[[nodiscard]] std::optional<platform::speech::AudioFormat> mono_format(double rate);
// The loudest channel of a deinterleaved buffer as a buffer of format `mono` (the greatest energy;
// the lower channel on a tie), its channels' peaks raised in `tally`; none (and `tally` as it was)
// for a buffer with no channels, no float data, interleaved samples or fewer samples than it claims.
[[nodiscard]] std::optional<platform::speech::PcmBuffer> mono_of(const platform::speech::PcmBuffer& buffer,
                                                                 const platform::speech::AudioFormat& mono,
                                                                 Tally& tally);

}  // namespace kestrun::speech::native
