// The stored sketch of the store and service benchmarks: a 10-minute stereo file's, 1024 columns
// and 1024 colours, its values varied by `seed` so rows differ.
#pragma once

#include <cstdint>

#include "ks_audio/sketch.hpp"

namespace ks_bench {

inline ks_audio::sketch::Sketch big_sketch(int seed) {
  ks_audio::sketch::Sketch s;
  s.channels = 2;
  s.columns = 1024;
  s.frames = 48000ull * 600;
  s.sample_rate = 48000;
  for (int i = 0; i < 2048; ++i) {
    s.mins.push_back(static_cast<std::int8_t>(-((i + seed) % 127)));
    s.maxs.push_back(static_cast<std::int8_t>((i * 3 + seed) % 127));
  }
  for (int i = 0; i < 3072; ++i) s.colors.push_back(static_cast<std::uint8_t>(i * 7 + seed));
  s.peak = 0.9f;
  s.ready_columns = 1024;
  s.ready_colors = 1024;
  return s;
}

}  // namespace ks_bench
