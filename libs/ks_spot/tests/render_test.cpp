/*
 * Renders spans of in-memory sources into temporary folders and checks the WAV that comes out, or
 * the error and what is left in the folder. A typical test gets a plan from plan_for, hands it
 * with a MemorySource and float32 options to render::render, and loads the file again with
 * read_back. Tables of cases drive the position, limit and failure checks, while resample and the
 * test-side normalize are also called directly on plain vectors. Two tests change process-wide
 * state, the file size limit and the table of file calls, and put it back before they look at the
 * render's result.
 */
#include "ks_spot/render.hpp"

#include <soxr.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_spot/no_replace.hpp"
#include "ks_spot/testing/oracles.hpp"
#include "print.hpp"

namespace {

using namespace ks_spot;
using ks_core::testing::TempDir;
using ks_spot_test::MemorySource;
using ks_spot_test::names_in;
using ks_spot_test::plan_for;
using ks_spot_test::read_back;

__extension__ typedef unsigned __int128 u128;

// Rounds to the nearest frame by adding half the divisor before the division: 1000 frames from
// 48000 to 44100 give (44100000 + 24000) / 48000 = 919, where plain division would give 918.
// `from` must not be 0.
std::uint64_t conv(std::uint64_t x, std::uint32_t from, std::uint32_t to) {
  return static_cast<std::uint64_t>((static_cast<u128>(x) * to + from / 2) / from);
}

// float32 output stores samples without quantising them, so tests can compare values read back
// with the source directly.
RenderOptions float_options(std::string name = "door") {
  RenderOptions o;
  o.name = std::move(name);
  o.format = SampleFormat::float32;
  return o;
}

// With no conversion, fades, envelope or normalisation asked for, the output must be the source
// span itself, compared with == and no tolerance.
TEST(Render, EqualRatesWriteExactlyTheSourceFrames) {
  const TempDir dir;
  const auto samples = ks_spot_test::ramp(4800, 2);
  const MemorySource source(2, samples, 48000);
  const auto plan = plan_for(48000, 48000, 1000, 3000, 4800, 10);  // 480-frame handles
  // 1000 - 480 and 3000 + 480: both handles fit inside the 4800 frames, so neither is cut at a
  // file edge.
  ASSERT_EQ(plan.render_from, 520u);
  ASSERT_EQ(plan.render_to, 3480u);

  // The capture has to be in place before the render, or the debug line checked below would be
  // missed.
  ks_core::log::ScopedCapture capture;
  const auto out = render::render(source, plan, dir / "Audio Files", float_options("Door Slam 01.wav"));
  ASSERT_TRUE(out) << out.error().display();
  // The name loses its .wav before the _KS001 suffix is added, while the bext description further
  // down keeps the name as given. The folder did not exist before; the render makes it.
  EXPECT_EQ(out->path, dir / "Audio Files" / "Door Slam 01_KS001.wav");
  EXPECT_EQ(out->frames, plan.render_to - plan.render_from);
  EXPECT_EQ(out->sample_rate, 48000u);
  EXPECT_EQ(out->channels, 2);
  // The finished file stands alone, so no temporary file stays beside it.
  EXPECT_EQ(names_in(dir / "Audio Files"), std::set<std::string>{"Door Slam 01_KS001.wav"});
  EXPECT_TRUE(capture->contains(ks_core::log::Level::debug, "ks_spot::render", "фрагмент отрендерен"));

  const auto back = read_back(out->path);
  ASSERT_TRUE(back);
  // Frame positions are doubled because the samples of the two channels are interleaved.
  EXPECT_EQ(back->samples, std::vector<float>(samples.begin() + 520 * 2, samples.begin() + 3480 * 2));
  ASSERT_TRUE(back->bext);
  EXPECT_STREQ(back->bext->description, "Door Slam 01.wav");
  EXPECT_EQ(std::string(back->bext->originator), "Kestrun");
  // The chunk holds the 64-bit timeline position as two 32-bit halves. It is the start of the
  // render, handle included, not the start of the clip.
  EXPECT_EQ((std::uint64_t{back->bext->time_reference_high} << 32) | back->bext->time_reference_low, plan.render_start);
}

// Puts a single impulse into silence, renders it and looks for the loudest output frame, which
// shows any shift the resampler or its pre-roll adds. One frame either way is allowed, since a
// converted position seldom falls on a whole frame.
TEST(Render, ImpulseLandsOnTheConvertedFrame) {
  struct Case {
    std::string name;
    std::uint32_t file_rate, session_rate;
    std::uint16_t channels;
    std::uint64_t file_len, sel_start, sel_end;
    std::uint32_t handle_ms;
    std::vector<std::uint64_t> impulses;  // file samples
  };
  const Case cases[] = {
      {"44.1 to 48 kHz", 44100, 48000, 2, 44100, 10000, 30000, 50, {10000, 12345, 29999}},
      {"48 to 44.1 kHz", 48000, 44100, 1, 48000, 10000, 30000, 50, {9000, 20001, 30500}},
      // A source at 48 kHz played 1.5 times as fast reports 72 kHz.
      {"varispeed 1.5", 72000, 48000, 2, 72000, 20000, 40000, 20, {20000, 31111}},
      // No material before the selection: the resampler gets no pre-roll.
      {"at the file start", 44100, 48000, 1, 20000, 0, 8000, 0, {0, 3, 7999}},
      {"at the file end", 44100, 48000, 1, 20000, 12000, 20000, 0, {12000, 19990, 19999}},
  };
  for (const auto& c : cases) {
    for (const std::uint64_t x : c.impulses) {
      SCOPED_TRACE(c.name + ", impulse at " + std::to_string(x));
      std::vector<float> samples(c.file_len * c.channels, 0.0f);
      // The impulse is the same in each channel, so the peak search below can read channel 0
      // alone.
      for (std::uint16_t ch = 0; ch < c.channels; ++ch) samples[x * c.channels + ch] = 0.5f;
      const MemorySource source(c.channels, samples, c.file_rate);
      const auto plan = plan_for(c.file_rate, c.session_rate, c.sel_start, c.sel_end, c.file_len, c.handle_ms);
      // An impulse outside the rendered span would leave a silent file, and the search would then
      // report frame 0 whatever the render did.
      ASSERT_GE(x, plan.render_from);
      ASSERT_LT(x, plan.render_to);

      const TempDir dir;
      const auto out = render::render(source, plan, dir.path(), float_options());
      ASSERT_TRUE(out) << out.error().display();
      const auto back = read_back(out->path);
      ASSERT_TRUE(back);
      ASSERT_EQ(back->samples.size(), plan.render_len * c.channels);
      std::uint64_t peak = 0;
      for (std::uint64_t f = 0; f < plan.render_len; ++f)
        if (std::fabs(back->samples[f * c.channels]) > std::fabs(back->samples[peak * c.channels])) peak = f;
      // Output frames count from render_from, not from the file start. In the row at the file
      // start, file frame 7999 lies 8706.39 frames in at 48 kHz, so 8706 is wanted.
      const std::uint64_t want = conv(x - plan.render_from, c.file_rate, c.session_rate);
      EXPECT_LE(peak, want + 1);
      // The 1 is added to the peak because want is unsigned: for the impulse at frame 0, want - 1
      // would wrap round to a huge number.
      EXPECT_GE(peak + 1, want);
    }
  }
}

// Each source breaks one demand of the same plan. The zero read count and the absent folder show
// that the properties are checked before anything is read or created.
TEST(Render, SourceMismatchComesBeforeAnyRead) {
  struct Case {
    std::string name;
    ks_core::SourceProps props;
    std::string text;
  };
  // The selection ends at 200 and a 1 ms handle adds 48 frames, so a source of 247 frames is short
  // by exactly one.
  const auto plan = plan_for(48000, 48000, 100, 200, 1000, 1);  // render_to 248
  const Case cases[] = {
      {"another rate", {1000, 44100, 2}, "частота источника 44100 Гц, а план считан для 48000 Гц"},
      {"no channels", {1000, 48000, 0}, "в источнике нет каналов"},
      {"too short", {247, 48000, 2}, "план требует кадры до 248, а в источнике 247"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const ks_spot_test::PropsSource source(c.props);
    const auto out = render::render(source, plan, dir / "out", float_options());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), SpotError::source_mismatch(c.text));
    EXPECT_EQ(source.reads(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
}

// The rows past a limit have sources and plans of days that are never read: they fail at once.
TEST(Render, LengthLimits) {
  struct Case {
    std::string name;
    std::uint32_t file_rate, session_rate;
    std::uint16_t channels;
    std::uint64_t frames;                // render_len; the file span at file_rate for the same time
    std::optional<SpotError> error;      // nullopt: rendered
  };
  constexpr std::uint32_t kTopRate = 4'294'967'295;
  // The limit is 86400 seconds counted in frames at the session rate: 86400 × 48000 = 4147200000.
  // The 96 kHz row reports session frames too, although its file span is twice as long.
  const Case cases[] = {
      {"a day at 1 Hz", 1, 1, 1, 86'400, std::nullopt},
      {"a day and a frame at 1 Hz", 1, 1, 1, 86'401, SpotError::render_too_long(86'401, 1, 86'400)},
      {"a day and a frame at 48 kHz", 48000, 48000, 2, 4'147'200'001,
       SpotError::render_too_long(4'147'200'001, 48000, 4'147'200'000)},
      {"a day and a frame at 48 kHz from 96 kHz", 96000, 48000, 2, 4'147'200'001,
       SpotError::render_too_long(4'147'200'001, 48000, 4'147'200'000)},
      // Within the limit, but 65535 × 86400 × 2^32 floats pass 2^64 bytes.
      {"a day of 65535 channels at the top rate", kTopRate, kTopRate, 65535, 86'400ull * kTopRate,
       SpotError::overflow(error::overflow::render_block)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    // The plan is filled in by hand, with equal clip and render lengths and starts, so it has no
    // handles and hits the limit to the frame.
    SpotPlan plan;
    plan.file_rate = c.file_rate;
    plan.session_rate = c.session_rate;
    // The file span covers the same time as the render: for the 96 kHz row it is 8294400002
    // frames. The source below reports exactly this length, so the mismatch checks pass and the
    // length check is reached.
    plan.render_to = static_cast<std::uint64_t>(static_cast<u128>(c.frames) * c.file_rate / c.session_rate);
    plan.render_len = plan.clip_len = c.frames;
    plan.render_start = plan.clip_start = 1'000'000;
    const ks_spot_test::PropsSource source({plan.render_to, c.file_rate, c.channels});
    const auto out = render::render(source, plan, dir / "out", float_options());
    if (!c.error) {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(out->frames, c.frames);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), *c.error) << out.error().display();
    EXPECT_EQ(source.reads(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
}

// A source's mismatch stays a mismatch and its failure becomes an io error, both with the source's
// text unchanged. The two session rates take the direct and the resampling path.
TEST(Render, SourceFailuresBecomeMismatchOrIo) {
  struct Case {
    ks_core::SourceError failure;
    SpotError want;
  };
  const Case cases[] = {
      {ks_core::SourceError::mismatch("кадры вне файла"), SpotError::source_mismatch("кадры вне файла")},
      {ks_core::SourceError::failed("файл обрезан"), SpotError::io(std::string("файл обрезан"))},
  };
  for (const auto& c : cases) {
    for (const std::uint32_t session_rate : {48000u, 44100u}) {  // a direct read, a resampled one
      SCOPED_TRACE(c.failure.text + " at " + std::to_string(session_rate));
      const TempDir dir;
      MemorySource source(1, std::vector<float>(1000, 0.1f), 48000);
      source.fail_with(c.failure);
      const auto out =
          render::render(source, plan_for(48000, session_rate, 100, 900, 1000), dir.path(), float_options());
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), c.want);
      // Neither a part file nor a finished one may stay after a failed read.
      EXPECT_TRUE(names_in(dir.path()).empty());
    }
  }
}

// Covers the in-memory normalize that RenderStream uses as its reference for whole renders. The
// gain comes from the clip's peak, is capped so that no sample of the block passes 1.0, and is
// applied to the handles as well.
TEST(Normalize, TargetsAndLimits) {
  struct Case {
    std::string name;
    std::vector<float> block;  // mono
    std::uint64_t offset, clip_len;
    float target_db;
    std::vector<float> want;
  };
  // About 0.063, the lowest target; -40 dBFS unclamped would be 0.01.
  const float db24 = std::pow(10.0f, -24.0f / 20.0f);
  // In the first row the peak of 0.5 and a target clamped to 1.0 give a gain of 2. In the row cut
  // short, clip_len runs past the block, so the peak is taken from the one clip sample present: 1
  // / 0.25 = 4.
  const Case cases[] = {
      {"+3 dBFS acts as 0", {0.25f, -0.5f, 0.125f}, 0, 3, 3.0f, {0.5f, -1.0f, 0.25f}},
      {"-40 dBFS acts as -24", {0.5f, -0.25f}, 0, 2, -40.0f, {db24, -db24 / 2}},
      {"a silent clip is unchanged", {0.9f, 0.0f, 1e-7f, 0.9f}, 1, 2, 0.0f, {0.9f, 0.0f, 1e-7f, 0.9f}},
      // The clip alone would be raised fivefold; the handle at 0.8 allows 1.25.
      {"a loud handle limits the gain", {0.8f, 0.2f, -0.1f, 0.4f}, 1, 2, 0.0f, {1.0f, 0.25f, -0.125f, 0.5f}},
      {"a clip cut short by the block", {0.1f, 0.25f}, 1, 10, 0.0f, {0.4f, 1.0f}},
      {"a NaN target", {0.5f}, 0, 1, std::nanf(""), {0.5f}},
      {"already at the target", {0.5f, 1.0f}, 0, 2, 0.0f, {0.5f, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // normalize works in place, so it gets a copy of the table's block.
    auto block = c.block;
    ks_spot_test::normalize(block, 1, c.offset, c.clip_len, c.target_db);
    ASSERT_EQ(block.size(), c.want.size());
    for (std::size_t i = 0; i < block.size(); ++i) EXPECT_FLOAT_EQ(block[i], c.want[i]) << "sample " << i;
  }
}

TEST(Render, AppliesEnvelopeAndNormalisationToTheClipPart) {
  const TempDir dir;
  // At 1000 Hz a millisecond is one frame, so the 10 ms handles are 10 frames and sample numbers
  // can be worked out by hand.
  const MemorySource source(1, std::vector<float>(1000, 0.25f), 1000);
  const auto plan = plan_for(1000, 1000, 100, 900, 1000, 10);  // 10-frame handles
  auto options = float_options();
  options.envelope = Envelope{4, EnvelopeShape::linear};
  // The constant 0.25 remains the clip's peak between the envelope's ramps, so 0 dBFS means a gain
  // of 4 and the flat parts reach 1.0.
  options.normalize = 0.0f;
  const auto out = render::render(source, plan, dir.path(), options);
  ASSERT_TRUE(out) << out.error().display();
  const auto back = read_back(out->path);
  ASSERT_TRUE(back);
  // 10 handle frames, 800 of clip and 10 more of handle; the clip covers 10 to 809.
  ASSERT_EQ(back->samples.size(), 820u);
  EXPECT_FLOAT_EQ(back->samples[9], 1.0f);   // handle, raised with the clip
  EXPECT_FLOAT_EQ(back->samples[10], 0.0f);  // the envelope opens at the clip start
  // Two frames into a four-frame linear ramp, which is half of full level.
  EXPECT_FLOAT_EQ(back->samples[12], 0.5f);
  EXPECT_FLOAT_EQ(back->samples[400], 1.0f);
  EXPECT_FLOAT_EQ(back->samples[809], 0.0f);  // and closes at its end
  EXPECT_FLOAT_EQ(back->samples[810], 1.0f);
}

// The separator appears only with a note; a name alone stands as it is.
TEST(RenderOptions, Description) {
  RenderOptions o;
  o.name = "Door";
  EXPECT_EQ(o.description(), "Door");
  o.note = "take 2";
  EXPECT_EQ(o.description(), "Door — take 2");
}

TEST(Render, FolderFailuresAreIo) {
  const TempDir dir;
  ks_spot_test::touch(dir / "file");
  const MemorySource source(1, std::vector<float>(100, 0.1f), 48000);
  // The path runs through a regular file, so the folder cannot be made.
  const auto out = render::render(source, plan_for(48000, 48000, 0, 100, 100), dir / "file" / "sub", float_options());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, SpotError::Kind::io);
}

// The file size limit makes the write itself fail partway (as a full disk would).
TEST(Render, FailedWriteLeavesNoPartFile) {
  const TempDir dir;
  const MemorySource source(2, ks_spot_test::ramp(48000, 2), 48000);
  const auto plan = plan_for(48000, 48000, 0, 48000, 48000);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
  // the write fails with EFBIG and the render can report it.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // The render needs 48000 × 2 × 4 = 384000 bytes, so the write stops partway. Lowering the soft
  // limit alone lets an unprivileged process raise it again afterwards.
  small.rlim_cur = 20000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // No assertion may come between this call and the two restoring ones: a failed ASSERT returns
  // from the test and would leave the limit on the rest of the run.
  const auto out = render::render(source, plan, dir.path(), float_options());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), SpotError::io(std::make_error_code(std::errc::file_too_large)));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Someone else's file put under the chosen name while the render was being written.
std::filesystem::path g_intruder;
// Takes the place of rename_noreplace and creates the other file just before the real call, when
// the render has already picked its name. g_intruder must be set before this is installed.
int move_after_intruder(int from_dir, const char* from, int to_dir, const char* to) {
  if (to == g_intruder.filename()) ks_spot_test::touch(g_intruder, "theirs");
  return no_replace::system_calls().rename_noreplace(from_dir, from, to_dir, to);
}

// The bug: the finished render was renamed over the final name, replacing a file that had
// appeared there after the name was chosen.
TEST(Render, KeepsAFileThatTookTheNameMeanwhile) {
  const TempDir dir;
  g_intruder = dir / "door_KS001.wav";
  // A copy of the real table with one entry swapped, so the other file operations work as usual.
  no_replace::FsCalls calls = no_replace::system_calls();
  calls.rename_noreplace = move_after_intruder;
  const auto* previous = no_replace::set_calls(&calls);

  const MemorySource source(1, std::vector<float>(100, 0.1f), 48000);
  const auto out = render::render(source, plan_for(48000, 48000, 0, 100, 100), dir.path(), float_options());
  // The installed table is a local variable, so it must be taken out before the test returns, and
  // hence before any ASSERT.
  no_replace::set_calls(previous);

  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), SpotError::io(std::make_error_code(std::errc::file_exists)));
  EXPECT_EQ(ks_spot_test::bytes_of(g_intruder), (std::vector<unsigned char>{'t', 'h', 'e', 'i', 'r', 's'}));
  // The render's own part file is gone as well, and it does not fall back to another number.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"door_KS001.wav"});
}

// The output length is the whole input frames times to / from, rounded to the nearest frame, times
// the channels. Seven stereo samples hold 3 whole frames, which double to 6 frames or 12 samples.
// Empty results are successes; a zero input rate is an error.
TEST(Resample, LengthsAndFailures) {
  struct Case {
    std::string name;
    std::size_t samples;
    std::uint16_t channels;
    std::uint32_t from, to;
    std::size_t want;  // output samples
  };
  const Case cases[] = {
      {"44.1 to 48 kHz", 44100 * 2, 2, 44100, 48000, 48000 * 2},
      {"48 to 44.1 kHz, rounded", 1000, 1, 48000, 44100, 919},  // 918.75
      {"a partial frame is ignored", 7, 2, 48000, 96000, 12},
      {"fewer samples than channels", 1, 2, 48000, 44100, 0},
      {"no channels", 10, 0, 48000, 44100, 0},
      {"nothing", 0, 1, 48000, 44100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = render::resample(std::vector<float>(c.samples, 0.1f), c.channels, c.from, c.to);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->size(), c.want);
  }
  const auto zero = render::resample(std::vector<float>(10, 0.1f), 1, 0, 48000);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, SpotError::Kind::resample);
  EXPECT_FALSE(zero.error().text.empty());
}

// Compares the output with the same sine computed at 48 kHz. A delay of a single frame would turn
// the phase by about 1.3 radians and fail at once, so this checks timing as well as level.
TEST(Resample, KeepsAToneInThePassBand) {
  // 10 kHz lies well inside the pass band at both rates: amplitude and phase survive.
  const double f = 10000.0;
  std::vector<float> in(44100);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * f * static_cast<double>(i) / 44100.0));
  const auto out = render::resample(in, 1, 44100, 48000);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 48000u);
  double worst = 0;
  // The first and last 2000 frames are left out, because there the filter reaches past the ends of
  // the input and the tone is not steady.
  for (std::size_t i = 2000; i < 46000; ++i)
    worst = std::max(worst, std::fabs((*out)[i] - 0.5 * std::sin(2 * M_PI * f * static_cast<double>(i) / 48000.0)));
  EXPECT_LT(worst, 1e-4);
}

// The converter is fed in small chunks to keep its buffers small; that must not change a sample
// against one call over the whole input.
TEST(Resample, ChunkedRunEqualsOneWholeInputCall) {
  struct Case {
    std::size_t frames;
    std::uint16_t channels;
    std::uint32_t from, to;
  };
  // The lengths include a single frame and counts that are no round multiple of a chunk, with
  // rates going both up and down.
  const Case cases[] = {{5000, 2, 44100, 48000},   {1, 1, 44100, 48000},     {3001, 6, 48000, 44100},
                        {100000, 1, 96000, 48000}, {2048, 2, 48000, 192000}, {777, 1, 12000, 48000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames " + std::to_string(c.from) + " to " + std::to_string(c.to));
    std::vector<float> in(c.frames * c.channels);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    const auto ours = render::resample(in, c.channels, c.from, c.to);
    ASSERT_TRUE(ours) << ours.error().display();

    // The quality, phase and pass band here must agree with those render::resample uses; other
    // settings give other samples, and the comparison below is exact.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
    quality.passband_end = 0.947;
    // The division rounds down, so 8 spare frames leave room for the rounding: one frame from
    // 44100 to 48000 gets space for 9. The count soxr reports in `done` then cuts the buffer to
    // size.
    std::vector<float> whole((c.frames * c.to / c.from + 8) * c.channels);
    std::size_t done = 0;
    ASSERT_EQ(soxr_oneshot(c.from, c.to, c.channels, in.data(), c.frames, nullptr, whole.data(),
                           whole.size() / c.channels, &done, &io, &quality, nullptr),
              nullptr);
    whole.resize(done * c.channels);
    EXPECT_EQ(*ours, whole);
  }
}

}  // namespace
