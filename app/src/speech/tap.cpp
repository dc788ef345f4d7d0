#include "speech/tap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kestrun::speech::native {

namespace ps = platform::speech;

void Tally::raise(std::span<const float> peaks) {
  const std::lock_guard lock(mutex_);
  if (peaks_.size() < peaks.size()) peaks_.resize(peaks.size(), 0.0F);
  for (std::size_t ch = 0; ch < peaks.size(); ++ch) peaks_[ch] = std::max(peaks_[ch], peaks[ch]);
}

std::string Tally::peaks_text() const {
  const std::lock_guard lock(mutex_);
  std::string out;
  for (const float p : peaks_) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:.3f}", p);
  }
  return out;
}

void tap(const ps::PcmBuffer& buffer, const ps::AudioFormat& mono, ps::Recognition& request, Tally& tally) {
  tally.count();
  if (auto m = mono_of(buffer, mono, tally)) request.append(*m);
  else request.append(buffer);
}

std::optional<ps::AudioFormat> mono_format(double rate) {
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  return ps::AudioFormat{rate, 1, false};
}

std::optional<ps::PcmBuffer> mono_of(const ps::PcmBuffer& buffer, const ps::AudioFormat& mono, Tally& tally) {
  const std::size_t n = buffer.frames;
  const std::uint32_t c = buffer.format.channels;
  if (c == 0 || buffer.data.empty()) return std::nullopt;
  if (buffer.format.interleaved) return std::nullopt;
  if (buffer.data.size() < c) return std::nullopt;
  for (std::uint32_t ch = 0; ch < c; ++ch)
    if (buffer.data[ch].size() < n) return std::nullopt;

  std::vector<float> peaks(c, 0.0F);
  std::uint32_t loudest = 0;
  double loudest_energy = -1;
  for (std::uint32_t ch = 0; ch < c; ++ch) {
    double energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float s = buffer.data[ch][i];
      energy += static_cast<double>(s) * s;
      peaks[ch] = std::max(peaks[ch], std::fabs(s));
    }
    if (energy > loudest_energy) {  // strictly greater: on a tie the lower channel stays
      loudest = ch;
      loudest_energy = energy;
    }
  }
  const auto& from = buffer.data[loudest];
  ps::PcmBuffer out{mono, n, {std::vector<float>(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n))}};
  tally.raise(peaks);
  return out;
}

}  // namespace kestrun::speech::native
