// What the cubeb host decides without a sound server: how a large request is split. The streams
// themselves are checked on a real server in pulse/pulse_test.cpp.
#include "ks_playback/cubeb_host.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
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

// A null sink under load reported 1.4 s of latency and asked late in step with it; the watchdog's
// fixed 250 ms took that for a lost device, and the stream was rebuilt every 250 ms.
TEST(StallLimit, StretchesWithTheStreamsLatencyAndNeverBelowTheStall) {
  struct Case {
    std::int64_t latency_us, limit_us;
  };
  const Case cases[] = {
      {0, 250'000},           // no latency known yet
      {-5, 250'000},          // a negative reading is no reading
      {20'000, 250'000},      // an ordinary queue
      {125'000, 250'000},     // twice the latency is the stall itself
      {1'400'000, 2'800'000}, // the loaded null sink
      {std::int64_t{1} << 62, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latency_us);
    EXPECT_EQ(ks_playback::output::stall_limit_us(250'000, c.latency_us), c.limit_us);
  }
}

}  // namespace
