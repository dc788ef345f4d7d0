#include "ks_audio/peaks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace ks_audio::peaks {

namespace {

// NaN-ignoring extremes, by comparison: a NaN never replaces a number, a number replaces a NaN.
void lower(float& m, float v) {
  if (v < m || std::isnan(m)) m = v;
}
void raise(float& m, float v) {
  if (v > m || std::isnan(m)) m = v;
}

// Frames covered by point i of a level: the last point may cover fewer, one past the end none.
std::uint64_t weight(std::uint64_t fpp, std::uint64_t frames, std::uint64_t i) {
  const std::uint64_t start = (i != 0 && fpp > std::numeric_limits<std::uint64_t>::max() / i)
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : fpp * i;
  const std::uint64_t left = frames > start ? frames - start : 0;
  return left < fpp ? left : fpp;
}

// Points [first, end) of channel c of `level`, merged; the caller has clamped the range.
PeakPoint combine(const Level& level, std::uint64_t first, std::uint64_t end, std::uint64_t c) {
  PeakPoint out;
  bool any = false;
  double weighted = 0.0;
  double total = 0.0;
  for (std::uint64_t i = first; i < end; ++i) {
    const std::uint64_t w = weight(level.frames_per_point, level.frames, i);
    if (w == 0) continue;
    const PeakPoint& p = level.points[static_cast<std::size_t>(i * level.channels + c)];
    if (!any) {
      out.min = p.min;
      out.max = p.max;
      any = true;
    } else {
      lower(out.min, p.min);
      raise(out.max, p.max);
    }
    const double r = static_cast<double>(p.rms);
    weighted += static_cast<double>(w) * (r * r);
    total += static_cast<double>(w);
  }
  if (!any) return {};
  out.rms = static_cast<float>(std::sqrt(weighted / total));
  return out;
}

// Adds `run` frames of `channels` interleaved samples to the accumulators, frame by frame and
// channel by channel within a frame. C > 0 fixes the channel count at compile time so that the
// channels' chains stay in registers and overlap; C = 0 takes it at run time. The extremes start
// at ±infinity, so the plain comparisons below (a NaN sample never wins) need no branch; a
// point without a number is put right in flush().
template <std::size_t C, class Accumulator>
void accumulate(Accumulator* acc, const float* x, std::size_t run, std::size_t channels) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const std::size_t n = C > 0 ? C : channels;
  for (std::size_t c = 0; c < n; ++c)
    if (acc[c].count == 0) {
      acc[c].min = inf;
      acc[c].max = -inf;
    }
  const auto add = [](Accumulator& a, float v) {
    a.min = v < a.min ? v : a.min;
    a.max = v > a.max ? v : a.max;
    const double d = static_cast<double>(v);
    a.sum_squares += d * d;
  };
  if constexpr (C > 0) {
    std::array<Accumulator, C> a;
    for (std::size_t c = 0; c < C; ++c) a[c] = acc[c];
    for (std::size_t j = 0; j < run; ++j)
      for (std::size_t c = 0; c < C; ++c) add(a[c], x[j * C + c]);
    for (std::size_t c = 0; c < C; ++c) acc[c] = a[c];
  } else {
    for (std::size_t j = 0; j < run; ++j)
      for (std::size_t c = 0; c < n; ++c) add(acc[c], x[j * n + c]);
  }
  for (std::size_t c = 0; c < n; ++c) acc[c].count += run;
}

}  // namespace

PeakPoint Level::merge(std::uint64_t first, std::uint64_t end, std::uint64_t channel) const {
  const std::uint64_t e = end < point_count ? end : point_count;
  const std::uint64_t f = first < e ? first : e;
  if (channel >= channels) return {};
  return combine(*this, f, e, channel);
}

MipmapBuilder::MipmapBuilder(std::uint32_t sample_rate, std::size_t channels)
    : analyzer_(sample_rate, channels), acc_(channels), sample_rate_(sample_rate), channels_(channels) {}

void MipmapBuilder::push(std::span<const float> samples) {
  if (channels_ == 0) return;
  analyzer_.push(samples);
  const std::size_t frames = samples.size() / channels_;
  const float* s = samples.data();
  // Run by run up to the end of the current base point.
  for (std::size_t f = 0; f < frames;) {
    const std::size_t run =
        std::min<std::size_t>(frames - f, static_cast<std::size_t>(kBaseFramesPerPoint - in_point_));
    const float* x = s + f * channels_;
    switch (channels_) {
      case 1: accumulate<1>(acc_.data(), x, run, 1); break;
      case 2: accumulate<2>(acc_.data(), x, run, 2); break;
      default: accumulate<0>(acc_.data(), x, run, channels_); break;
    }
    f += run;
    in_point_ += run;
    if (in_point_ == kBaseFramesPerPoint) flush();
  }
  frames_ += frames;
}

void MipmapBuilder::flush() {
  for (Accumulator& a : acc_) {
    if (a.count == 0) {
      base_.push_back({});
    } else {
      const auto rms = static_cast<float>(std::sqrt(a.sum_squares / static_cast<double>(a.count)));
      if (a.min <= a.max) {
        base_.push_back({a.min, a.max, rms});
      } else {  // only NaN samples: no extreme to give
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        base_.push_back({nan, nan, rms});
      }
    }
    a = {};
  }
  in_point_ = 0;
}

std::pair<Mipmap, hueline::analyzer::HuelineFrames> MipmapBuilder::finish() && {
  if (in_point_ > 0) flush();
  Mipmap m;
  m.channels = channels_;
  m.frames = frames_;
  m.sample_rate = sample_rate_;
  Level base;
  base.frames_per_point = kBaseFramesPerPoint;
  base.point_count = channels_ == 0 ? 0 : base_.size() / channels_;
  base.channels = channels_;
  base.frames = frames_;
  base.points = std::move(base_);
  m.levels.push_back(std::move(base));
  while (m.levels.back().point_count > 1) {
    const Level& src = m.levels.back();
    Level next;
    next.point_count = (src.point_count + kLevelFactor - 1) / kLevelFactor;
    next.frames_per_point = src.frames_per_point * kLevelFactor;
    next.channels = src.channels;
    next.frames = src.frames;
    next.points.resize(static_cast<std::size_t>(next.point_count * next.channels));
    for (std::uint64_t u = 0; u < next.point_count; ++u) {
      const std::uint64_t first = u * kLevelFactor;
      const std::uint64_t end = first + kLevelFactor < src.point_count ? first + kLevelFactor : src.point_count;
      for (std::uint64_t c = 0; c < next.channels; ++c)
        next.points[static_cast<std::size_t>(u * next.channels + c)] = combine(src, first, end, c);
    }
    m.levels.push_back(std::move(next));
  }
  return {std::move(m), std::move(analyzer_).finish()};
}

}  // namespace ks_audio::peaks
