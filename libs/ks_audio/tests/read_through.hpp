// Reading a decoder's output from the start in equal reads, as the decoder tests and the
// benchmarks do: up to the first read that comes back short.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include <gtest/gtest.h>

#include "ks_audio/decode.hpp"

namespace ks_test {

// Reads `src` from frame 0 in reads of `step` frames into `block`, handing each block to `take`
// (a failed read's too), up to the first short or failed read; a failure comes back.
template <class Take>
std::expected<void, ks_audio::AudioError> read_blocks(ks_audio::decode::Source& src, std::uint64_t step,
                                                      std::vector<float>& block, Take&& take) {
  for (std::uint64_t at = 0;; at += step) {
    auto r = src.read_frames_into(at, at + step, block);
    take(block);
    if (!r) return r;
    if (block.size() < step * src.channels()) return {};
  }
}

// Every sample of `src` in reads of `step` frames; a failed read fails the test and ends it.
inline std::vector<float> read_through(ks_audio::decode::Source& src, std::uint64_t step = 4096) {
  std::vector<float> all, block;
  const auto done =
      read_blocks(src, step, block, [&](const std::vector<float>& b) { all.insert(all.end(), b.begin(), b.end()); });
  EXPECT_TRUE(done) << done.error().display();
  return all;
}

}  // namespace ks_test
