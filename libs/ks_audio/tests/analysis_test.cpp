/*
 * Runs Analysis::build_with over in-memory and generated sound and checks what it reads, when it
 * stops and what it returns. FakeSource hands out a BlockReader that notes where each read starts,
 * so a test can compare reads, pauses and hook calls with an exact list. PassControl carries the
 * pause callback and the shared cancel flag into the pass; in the per-block hook a test counts
 * blocks, raises the flag or feeds a SpectroBuilder. The last test decodes two files made with sox
 * and compares colour and sonogram bytes with stored ones.
 */
#include "ks_audio/analysis.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixture.hpp"
#include "hueline_fixture.hpp"
#include "ks_audio/sonogram.hpp"
#include "ks_core/testing/test_data.hpp"

namespace {

using ks_audio::AudioError;
using ks_audio::analysis::Analysis;
using ks_audio::analysis::BlockReader;
using ks_audio::analysis::kBlockFrames;
using ks_audio::analysis::PassControl;
using ks_audio::spectro::SpectroBuilder;
using ks_audio::spectro::Spectrogram;

// An in-memory source that records every read, as a pass sees decode::Source.
struct FakeSource {
  std::vector<float> samples;
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
  std::vector<std::uint64_t> reads;  // the `from` of each read
  std::vector<std::string>* events = nullptr;
  std::optional<std::size_t> fail_at;  // the read that fails with decode

  // The returned reader points back at this object, so the FakeSource must stay alive and in place
  // until the pass has ended.
  BlockReader reader() {
    return {rate, channels,
            [this](std::uint64_t from, std::uint64_t to, std::vector<float>& out) -> std::expected<void, AudioError> {
              // Recorded before the failure check, so a failing read counts too and reads.size() -
              // 1 is the index of the current read, from 0.
              reads.push_back(from);
              if (events) events->push_back("read");
              if (fail_at && reads.size() - 1 == *fail_at)
                return std::unexpected(AudioError::decode("x.wav", "damaged"));
              const std::size_t c = std::max<std::size_t>(channels, 1);
              const std::uint64_t frames = samples.size() / c;
              // Clamping both ends gives a short block where a read crosses the end and an empty
              // one where it starts there: with 100 frames, a read of 64 to 128 returns 36.
              const std::uint64_t a = std::min(from, frames), b = std::min(to, frames);
              out.assign(samples.begin() + static_cast<std::ptrdiff_t>(a * c),
                         samples.begin() + static_cast<std::ptrdiff_t>(b * c));
              return {};
            }};
  }
};

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  ks_test::hueline::Rng rng(seed);
  std::vector<float> out(n);
  for (float& v : out) v = 0.5f * (2.0f * rng.unit() - 1.0f);
  return out;
}

// A full block does not show that it was the last, so a length that is an exact multiple of
// kBlockFrames costs one more read, which returns nothing.
TEST(AnalysisPass, ReadsBlocksUntilAShortOne) {
  const struct {
    std::size_t frames;
    std::vector<std::uint64_t> reads;
  } cases[] = {{0, {0}},
               {1, {0}},
               {kBlockFrames - 1, {0}},
               {kBlockFrames, {0, kBlockFrames}},  // the second block comes back empty
               {2 * kBlockFrames + 5, {0, kBlockFrames, 2 * kBlockFrames}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    FakeSource src;
    src.channels = 2;
    src.samples = noise(c.frames * 2, 5);
    std::size_t hooks = 0;
    const auto got = Analysis::build_with(src.reader(), {}, [&](std::span<const float> block, const auto& builder) {
      ++hooks;
      EXPECT_FALSE(block.empty());
      // Every earlier block was full, so both sides come down to the current one: 5 for the last
      // block of 2 * kBlockFrames + 5 frames. A hook called before the push would see 0 there.
      EXPECT_EQ(builder.frames_pushed() % kBlockFrames, (block.size() / 2) % kBlockFrames);  // pushed before the hook
    });
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(src.reads, c.reads);
    // The hook gets no empty block: kBlockFrames frames take two reads but one hook call, 2 *
    // kBlockFrames + 5 take three of each.
    EXPECT_EQ(hooks, c.frames == 0 ? 0 : c.reads.size() - (c.frames % kBlockFrames == 0 ? 1 : 0));
    EXPECT_EQ(got->mipmap.frames, c.frames);
    // One colour frame for each 1024 frames begun, plus one: 0 frames give 1, 1 gives 2, 1025 give
    // 3.
    EXPECT_EQ(got->colour.frame_count(), (c.frames + 1023) / 1024 + 1);
  }
}

TEST(AnalysisPass, AnEmptyFileHasOneEmptyLevelOneSilentFrameNoColumns) {
  FakeSource src;
  SpectroBuilder spectro(48000, 1, {});
  const auto got =
      Analysis::build_with(src.reader(), {}, [&](std::span<const float> b, const auto&) { spectro.push(b); });
  ASSERT_TRUE(got);
  ASSERT_EQ(got->mipmap.levels.size(), 1u);
  EXPECT_EQ(got->mipmap.levels[0].point_count, 0u);
  EXPECT_EQ(got->colour.bytes, std::vector<std::uint8_t>(24, 0));
  // finish() consumes the builder. The hook was not called, so nothing was pushed; sound that is
  // not empty has frames / 512 + 1 columns.
  EXPECT_EQ(std::move(spectro).finish().columns, 0u);
}

TEST(AnalysisPass, PauseRunsBeforeEveryBlock) {
  std::vector<std::string> events;
  FakeSource src;
  src.samples = noise(2 * kBlockFrames, 1);
  src.events = &events;
  PassControl control;
  control.pause = [&] { events.push_back("pause"); };
  ASSERT_TRUE(Analysis::build_with(src.reader(), control));
  EXPECT_EQ(events, (std::vector<std::string>{"pause", "read", "pause", "read", "pause", "read"}));
}

TEST(AnalysisPass, ARaisedCancelFlagEndsThePassAtTheNextBlock) {
  // The block after the one whose hook raised the flag was already being read; it is dropped.
  const struct {
    std::size_t raise_after;  // blocks pushed when the owner raises the flag
    std::size_t reads;
  } cases[] = {{0, 0}, {1, 2}, {3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raise_after);
    FakeSource src;
    src.samples = noise(10 * kBlockFrames, 2);
    // The hook counts from 1 and cannot match 0, so for that case the flag is up before the pass
    // starts.
    auto flag = std::make_shared<std::atomic<bool>>(c.raise_after == 0);
    PassControl control;
    control.cancel = flag;
    std::size_t blocks = 0;
    const auto got = Analysis::build_with(src.reader(), control, [&](std::span<const float>, const auto&) {
      if (++blocks == c.raise_after) flag->store(true);
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, AudioError::Kind::cancelled);
    EXPECT_EQ(src.reads.size(), c.reads);
    EXPECT_EQ(blocks, c.raise_after) << "no block analysed after the flag";
  }
}

TEST(AnalysisPass, AFlagRaisedFromAnotherThreadStopsThePassAtTheNextBlock) {
  // The second pause hands over to the owner's thread and waits until it has raised the flag,
  // so the pass sees the flag before its second read.
  FakeSource src;
  src.samples = noise(10 * kBlockFrames, 4);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> asked, raised;
  std::thread owner([&] {
    asked.get_future().wait();
    flag->store(true, std::memory_order_release);
    raised.set_value();
  });
  std::size_t pauses = 0;
  PassControl control;
  control.cancel = flag;
  control.pause = [&] {
    // A promise can be set once and its future taken once, so every pause but the second must
    // leave here.
    if (++pauses != 2) return;
    asked.set_value();
    raised.get_future().wait();
  };
  const auto got = Analysis::build_with(src.reader(), control);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable std::thread ends the process.
  owner.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, AudioError::Kind::cancelled);
  EXPECT_EQ(src.reads.size(), 1u);
}

TEST(AnalysisPass, ACancelFlagLeftDownChangesNothing) {
  FakeSource a, b;
  a.samples = b.samples = noise(3 * kBlockFrames + 100, 8);
  PassControl control;
  control.cancel = std::make_shared<std::atomic<bool>>(false);
  const auto with = Analysis::build_with(a.reader(), control);
  const auto without = Analysis::build_with(b.reader(), {});
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->mipmap, without->mipmap);
  EXPECT_EQ(with->colour, without->colour);
}

TEST(AnalysisPass, ASourceErrorEndsThePassWithIt) {
  FakeSource src;
  src.samples = noise(5 * kBlockFrames, 3);
  src.fail_at = 2;
  const auto got = Analysis::build_with(src.reader(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, AudioError::Kind::decode);
  EXPECT_EQ(src.reads.size(), 3u);
}

// --- Golden bytes of two generated signals through the whole details pass ---

struct Details {
  Analysis analysis;
  Spectrogram spectrogram;
};

// Fills both results in one pass: build_with makes the analysis while the hook hands the same
// blocks to the spectrogram builder. That builder needs the source's rate and channel count, so
// the source is opened first.
std::optional<Details> details_of(const std::filesystem::path& file) {
  auto src = ks_audio::decode::Source::open(file);
  if (!src) return std::nullopt;
  SpectroBuilder spectro(src->sample_rate(), src->channels(), {});
  auto got = Analysis::build_with(*src, {}, [&](std::span<const float> b, const auto&) { spectro.push(b); });
  if (!got) return std::nullopt;
  return Details{std::move(*got), std::move(spectro).finish()};
}

// Compares with tests/data/<name>; KS_UPDATE_GOLDEN=1 rewrites the file from this build instead.
void expect_golden(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const auto path = ks_core::testing::test_data(name);
  if (const char* update = std::getenv("KS_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    ks_test::write_file(path, bytes);
    return;
  }
  const auto want = ks_test::read_file(path);
  // A failing assertion here leaves this helper, not the test that called it, so the other golden
  // files are still compared.
  ASSERT_FALSE(want.empty()) << "missing " << path;
  // The loop below indexes both arrays up to bytes.size(), so the lengths have to match first.
  ASSERT_EQ(bytes.size(), want.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) differ += bytes[i] != want[i] ? 1u : 0u;
  EXPECT_EQ(differ, 0u) << "bytes differing from " << name;
}

TEST(AnalysisGolden, ChirpAndNoiseBurst) {
  const ks_test::TempDir dir;
  const struct {
    std::string name;
    std::vector<std::string> sox;  // after "sox -R -D -n", before the synth effect
    std::vector<std::string> effect;
  } cases[] = {
      {"chirp", {"-r", "48000", "-c", "1"}, {"synth", "1.5", "sine", "40-18000", "vol", "0.8"}},
      // 0.4 s silence, 0.3 s of stereo noise, 0.5 s silence at 44.1 kHz.
      {"noise_burst", {"-r", "44100", "-c", "2"}, {"synth", "0.3", "whitenoise", "vol", "0.5", "pad", "0.4", "0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / (c.name + ".wav");
    // With -R sox draws the same random numbers on every run, which the noise needs to match its
    // stored bytes; -D turns dither off.
    std::vector<std::string> argv = {"sox", "-R", "-D", "-n"};
    argv.insert(argv.end(), c.sox.begin(), c.sox.end());
    argv.insert(argv.end(), {"-e", "floating-point", "-b", "32", file.string()});
    argv.insert(argv.end(), c.effect.begin(), c.effect.end());
    ASSERT_TRUE(ks_test::run(argv));
    const auto d = details_of(file);
    ASSERT_TRUE(d);
    // The chirp's 1.5 s at 48000 Hz are 72000 frames; 72000 / 512 is 140, so 141 columns.
    EXPECT_EQ(d->spectrogram.columns, d->analysis.mipmap.frames / 512 + 1);
    expect_golden("golden_" + c.name + "_colour.bin", d->analysis.colour.bytes);
    expect_golden("golden_" + c.name + "_sonogram.bin", d->spectrogram.data);
  }
}

}  // namespace
