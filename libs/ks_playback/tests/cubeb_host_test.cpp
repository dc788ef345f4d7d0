// What the cubeb host decides without a sound server: how a large request is split. The streams
// themselves are checked on a real server in pulse/pulse_test.cpp.
#include "ks_playback/cubeb_host.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <variant>
#include <vector>

namespace {

using ks_playback::output::Supply;

TEST(CubebRender, TheHostsWordOnItsQueueGoesWithTheFirstBlockOnly) {
  std::vector<Supply> seen;
  std::vector<std::int64_t> at;
  const ks_playback::output::RenderFn render = [&](ks_playback::output::DeviceBuffer, std::int64_t,
                                                   std::int64_t playback_us, Supply supply) {
    seen.push_back(supply);
    at.push_back(playback_us);
  };
  std::vector<float> buffer(2 * 20000);
  ks_playback::output::render_in_pieces(ks_playback::output::SampleFormat::f32, buffer.data(), 20000, 2, 48000, render,
                                        0, 1000, Supply::ran_dry);
  EXPECT_EQ(seen, (std::vector<Supply>{Supply::ran_dry, Supply::fed, Supply::fed}));
  EXPECT_EQ(at,
            (std::vector<std::int64_t>{1000, 1000 + 8192LL * 1'000'000 / 48000, 1000 + 16384LL * 1'000'000 / 48000}));
}

}  // namespace
