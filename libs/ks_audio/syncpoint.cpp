/*
 * Narrows a frame range down in steps, from stored markers to mipmap points to samples. Points are
 * indexed from the first one in the range, so p0 is added back before an index becomes a frame.
 * The loudest window leads to a peak, the peak back to an onset, and the length of that rise
 * decides between the window's centre and a search in the samples. Since points can reach past the
 * range, computed frames are clamped before they are returned.
 */
#include "ks_audio/syncpoint.hpp"

#include <cmath>
#include <limits>

#include "ks_core/numeric.hpp"

namespace ks_audio::syncpoint {

namespace {

constexpr double kLoudnessWindowS = 0.05;
constexpr float kWalkBackShare = 0.1f;  // of the event's peak
constexpr float kAttackMs = 30.0f;      // a rise shorter than this is an attack
constexpr double kNoiseSpanS = 0.02;
constexpr float kNoiseRise = 1.9952624f;  // +6 dB over the noise floor
constexpr float kPeakShare = 0.01f;
// Keeps rounding noise in the running sums from passing a later, equally loud window off as
// louder.
constexpr double kTie = 1e-12;

std::uint64_t clamp(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// NaN-ignoring maximum, by comparison.
void raise(float& m, float v) {
  // A NaN in v fails the comparison and is dropped, while a NaN in m gives way to any v.
  if (v > m || std::isnan(m)) m = v;
}

}  // namespace

std::string_view name(SyncKind kind) noexcept {
  switch (kind) {
    case SyncKind::marker: return "marker";
    case SyncKind::attack: return "attack";
    case SyncKind::peak: break;
  }
  return "peak";
}

void write(ks_core::json::Writer& w, SyncKind kind) { w.string(name(kind)); }

SmartSync smart_sync(const peaks::Mipmap& mipmap, std::uint64_t from, std::uint64_t to,
                     std::span<const ks_core::model::FileMarker> markers, const SampleReader& read) {
  const std::uint64_t frames = mipmap.frames;
  const std::uint64_t start = std::min(from, frames);
  const std::uint64_t end = std::min(std::max(to, start), frames);

  // The first match in list order wins, not the earliest frame, and a marker exactly at the end
  // counts.
  for (const auto& m : markers)
    if (m.at >= start && m.at <= end) return {m.at, SyncKind::marker, m.name};

  const SmartSync at_start{start, SyncKind::peak, std::nullopt};
  if (mipmap.levels.empty()) return at_start;
  const peaks::Level& level = mipmap.levels.front();
  const std::uint64_t fpp = std::max<std::uint64_t>(level.frames_per_point, 1);
  const std::uint64_t p0 = start / fpp;
  // Rounded up so that a partly covered last point takes part: with 256 frames per point, 300 to
  // 1000 gives points 1 to 3 and pe = 4.
  const std::uint64_t pe = std::min(level.point_count, end / fpp + (end % fpp != 0 ? 1 : 0));
  if (p0 >= pe) return at_start;

  const auto n = static_cast<std::size_t>(pe - p0);
  const std::uint64_t c = std::max<std::uint64_t>(mipmap.channels, 1);
  std::vector<float> peak(n, 0.0f);
  std::vector<double> prefix(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    float pk = 0.0f;
    // The energy of a point is that of its loudest channel, not a sum, so a sound in one channel
    // weighs as much as the same sound in all.
    float energy = 0.0f;
    for (std::uint64_t ch = 0; ch < c; ++ch) {
      if (ch >= level.channels) {
        raise(pk, 0.0f);
        raise(energy, 0.0f);
        continue;
      }
      const auto& p = level.points[static_cast<std::size_t>((p0 + i) * level.channels + ch)];
      float a = std::fabs(p.min);
      raise(a, std::fabs(p.max));
      raise(pk, a);
      raise(energy, p.rms * p.rms);
    }
    peak[i] = pk;
    // Running sums give the energy of any window by one subtraction, which keeps the search
    // linear.
    prefix[i + 1] = prefix[i] + static_cast<double>(energy);
  }

  // The loudest stretch: the window of about 50 ms around each point with the highest mean
  // energy; a tie keeps the earlier window.
  const double r = static_cast<double>(std::max<std::uint32_t>(mipmap.sample_rate, 1));
  // At 48000 Hz and 256 frames per point, 9.375 rounds to 9 and half is 4: a window of 9 points,
  // 48 ms.
  const std::size_t half = ks_core::saturating_round<std::size_t>(r * kLoudnessWindowS / static_cast<double>(fpp)) >> 1;
  double best_mean = -std::numeric_limits<double>::infinity();
  std::size_t b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Windows are cut off at the edges and divided by their real length, so a loud start is not
    // marked down.
    const std::size_t lo = i > half ? i - half : 0;
    const std::size_t hi = std::min(i + half + 1, n);
    const double mean = (prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo);
    if (mean > best_mean + kTie) {
      best_mean = mean;
      b = i;
    }
  }
  // Written as a negation so that minus infinity, left when each mean was NaN, also ends here.
  if (!(best_mean > 0.0)) return at_start;

  // The event's peak near the window's centre, then back to where it rose above a tenth of it.
  std::size_t m = b > half ? b - half : 0;
  const std::size_t around_end = std::min(n, b + half + 1);
  for (std::size_t i = m + 1; i < around_end; ++i)
    if (peak[i] > peak[m] || std::isnan(peak[m])) m = i;
  const float top = peak[m];
  // For peaks 0.02, 0.3, 0.9 with m = 2 the limit is 0.09: 0.3 passes, 0.02 stops the walk, so k =
  // 1 and the onset is point 1.
  std::size_t k = 0;
  while (k < m && peak[m - k - 1] >= kWalkBackShare * top) ++k;
  const std::size_t o = m - k;

  // At 48000 Hz and 256 frames per point, 5 points are 26.7 ms, an attack; 6 are 32 ms and count
  // as a slow rise.
  const float rise_ms = static_cast<float>(k) * static_cast<float>(fpp) / static_cast<float>(r) * 1000.0f;
  if (rise_ms >= kAttackMs) {
    const std::uint64_t centre = (p0 + b) * fpp + fpp / 2;
    return {clamp(centre, start, end), SyncKind::peak, std::nullopt};
  }

  // An attack: the first sample above the noise floor just before the onset (or above 1 % of
  // the peak, whichever is higher), looked for in the few points up to the event's peak.
  const std::size_t g =
      std::max<std::size_t>(ks_core::saturating_round<std::size_t>(r * kNoiseSpanS / static_cast<double>(fpp)), 1);
  // Up to two points before the onset are searched and kept out of the noise measurement, as the
  // sound may begin in them. With o = 10 and g = 4 the noise comes from points 4 to 7; with o at
  // most 2 there are none, and the peak's share sets the threshold.
  const std::size_t lead = std::min<std::size_t>(o, 2);
  const std::size_t noise_end = o - lead;
  const std::size_t noise_begin = noise_end > g ? noise_end - g : 0;
  float noise = 0.0f;
  for (std::size_t i = noise_begin; i < noise_end; ++i) raise(noise, peak[i]);
  float threshold = noise * kNoiseRise;
  raise(threshold, top * kPeakShare);

  // Stands when the samples cannot be read or none exceeds the threshold.
  std::uint64_t result = (p0 + o) * fpp;
  const std::uint64_t span_from = std::max<std::uint64_t>((p0 + o - lead) * fpp, start);
  const std::uint64_t span_to = std::min<std::uint64_t>((p0 + m + 1) * fpp, end);
  if (span_from < span_to && read) {
    if (auto samples = read(span_from, span_to)) {
      const auto chans = static_cast<std::size_t>(c);
      // Whole frames only, so the channel loop stays inside the buffer.
      const std::size_t whole = samples->size() / chans;
      for (std::size_t f = 0; f < whole; ++f) {
        bool over = false;
        for (std::size_t ch = 0; ch < chans; ++ch) over = over || std::fabs((*samples)[f * chans + ch]) > threshold;
        if (over) {
          result = span_from + f;
          break;
        }
      }
    }
  }
  // The onset's point may begin before the range: point 1 starts at 256, which a range from 300
  // raises to 300.
  return {clamp(result, start, end), SyncKind::attack, std::nullopt};
}

}  // namespace ks_audio::syncpoint
