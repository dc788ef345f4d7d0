// What the cubeb host decides without a sound server: what PulseAudio's latency readings tell of
// the server's queue, and how a large request is split. The streams themselves are checked on a
// real server in pulse/pulse_test.cpp.
#include "ks_playback/cubeb_host.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <variant>
#include <vector>

namespace {

using ks_playback::output::Supply;

// Latency readings of a stream, 10 ms apart, in frames.
TEST(PulseDryWatch, ALatencyOfZeroAfterAPositiveOneIsOneUnderflow) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> readings;
    int underflows;
  } cases[] = {
      {"a stream that plays on", {900, 880, 1100, 940}, 0},
      {"a new stream before its first timing", {0, 0, 0, 900, 880}, 0},
      {"the queue ran empty once", {900, 880, 0, 0, 0, 700, 900}, 1},
      {"twice", {900, 0, 900, 0}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks_playback::output::PulseDryWatch watch;
    int underflows = 0;
    for (const auto latency : c.readings) underflows += watch.observe(latency) ? 1 : 0;
    EXPECT_EQ(underflows, c.underflows);
  }
}

TEST(PulseDryWatch, AResumedStreamFillsAgainBeforeAZeroCounts) {
  ks_playback::output::PulseDryWatch watch;
  EXPECT_FALSE(watch.observe(900));
  watch.reset();
  EXPECT_FALSE(watch.observe(0));
  EXPECT_FALSE(watch.observe(900));
  EXPECT_TRUE(watch.observe(0));
}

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
