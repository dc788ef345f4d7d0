// Renders longer than one block: the file equals the whole-render steps applied at once, and an
// hour of 5.1 stays within a fixed memory bound.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ks_core/testing/child_test.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_spot/fade.hpp"
#include "ks_spot/render.hpp"
#include "ks_spot/testing/oracles.hpp"
#include "ks_spot/wav.hpp"
#include "print.hpp"

namespace {

using namespace ks_spot;
using ks_core::testing::TempDir;
using ks_spot_test::bytes_of;
using ks_spot_test::MemorySource;
using ks_spot_test::plan_for;

// Tones and a little noise at `amp`, distinct in every channel.
std::vector<float> material(std::size_t frames, std::uint16_t c, float amp) {
  std::vector<float> v(frames * c);
  std::uint32_t seed = 12345;
  for (std::size_t f = 0; f < frames; ++f)
    for (std::uint16_t ch = 0; ch < c; ++ch) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.2;
      const double tone = std::sin(0.01 * (ch + 1) * static_cast<double>(f));
      v[f * c + ch] = static_cast<float>(amp * (0.8 * tone + noise));
    }
  return v;
}

// A render of hundreds of thousands of frames, several blocks long, with fades and an envelope
// reaching across block boundaries and a normalisation held back by a loud handle, gives the
// bytes of the same steps applied to the whole render in memory. Equal rates read the file
// samples themselves; a whole file at another rate is one conversion of the whole file.
TEST(RenderStream, EqualsTheStepsAppliedToTheWholeRender) {
  struct Case {
    std::string name;
    std::uint32_t file_rate, session_rate;
    std::uint16_t channels;
    std::uint64_t file_len, sel_start, sel_end;
    std::uint32_t handle_ms, fade_ms;
    std::optional<Envelope> envelope;
    std::optional<float> normalize;
    SampleFormat format;
  };
  const Case cases[] = {
      {"equal rates, stereo", 48000, 48000, 2, 400000, 50000, 350000, 500, 2000,
       Envelope{100000, EnvelopeShape::sine}, -1.0f, SampleFormat::pcm24},
      {"equal rates, 5.1, no shaping", 48000, 48000, 6, 150000, 0, 150000, 0, 0, std::nullopt, std::nullopt,
       SampleFormat::pcm16},
      {"44.1 to 48 kHz, stereo", 44100, 48000, 2, 300000, 0, 300000, 0, 3000, Envelope{90000, EnvelopeShape::s_curve},
       -3.0f, SampleFormat::pcm24},
      {"96 to 48 kHz, 5.1", 96000, 48000, 6, 250000, 0, 250000, 0, 0, Envelope{40000, EnvelopeShape::linear}, 0.0f,
       SampleFormat::float32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto samples = material(c.file_len, c.channels, 0.4f);
    const std::uint64_t loud = c.sel_start > 100 ? c.sel_start - 50 : 0;  // in the head handle, if any
    if (loud > 0) samples[loud * c.channels] = 0.95f;
    const MemorySource source(c.channels, samples, c.file_rate);
    const auto plan = plan_for(c.file_rate, c.session_rate, c.sel_start, c.sel_end, c.file_len, c.handle_ms, 10'000'000,
                               c.fade_ms);
    RenderOptions options;
    options.name = "long";
    options.format = c.format;
    options.envelope = c.envelope;
    options.normalize = c.normalize;
    options.bake_fades = c.fade_ms > 0;

    const TempDir dir;
    const auto out = render::render(source, plan, dir / "renders", options);
    ASSERT_TRUE(out) << out.error().display();

    std::vector<float> whole;
    if (c.file_rate == c.session_rate) {
      whole.assign(samples.begin() + static_cast<std::ptrdiff_t>(plan.render_from * c.channels),
                   samples.begin() + static_cast<std::ptrdiff_t>(plan.render_to * c.channels));
    } else {
      ASSERT_EQ(plan.render_from, 0u);
      ASSERT_EQ(plan.render_to, c.file_len);
      auto converted = render::resample(samples, c.channels, c.file_rate, c.session_rate);
      ASSERT_TRUE(converted) << converted.error().display();
      whole = std::move(*converted);
    }
    whole.resize(plan.render_len * c.channels, 0.0f);
    const std::uint64_t offset = plan.clip_start - plan.render_start;
    if (options.bake_fades)
      fade::apply_baked_fades(whole, c.channels, offset, plan.clip_len, plan.fade_in, plan.fade_out, plan.equal_power);
    if (options.envelope) fade::apply_envelope(whole, c.channels, offset, plan.clip_len, *options.envelope);
    if (options.normalize) ks_spot_test::normalize(whole, c.channels, offset, plan.clip_len, *options.normalize);
    const auto reference = dir / "reference.wav";
    ASSERT_TRUE(ks_spot_test::write_wav(reference, {plan.session_rate, c.channels, c.format},
                                        {options.description(), "Kestrun", options.name, "", "", plan.render_start},
                                        whole));
    EXPECT_TRUE(bytes_of(out->path) == bytes_of(reference));
  }
}

// ---- an hour of 5.1 in a child process ---------------------------------------------------------

constexpr const char* kHourVar = "KS_RENDER_HOUR_DIR";
constexpr const char* kHourChild = "RenderHourChild.Render";
constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 6;
constexpr std::uint64_t kHourFrames = 3600ull * kRate;
constexpr long kBoundKiB = 64 * 1024;

// An hour of silence made on demand: reading it costs no disk and no memory beyond the block.
class SilentSource final : public ks_core::SampleSource {
 public:
  [[nodiscard]] ks_core::SourceProps props() const override { return {kHourFrames, kRate, kChannels}; }
  [[nodiscard]] std::expected<ks_core::source::Block, ks_core::SourceError> read_frames(
      std::uint64_t from, std::uint64_t to) const override {
    if (to < from || to > kHourFrames) return std::unexpected(ks_core::SourceError::mismatch("вне часа"));
    return ks_core::source::Block(static_cast<std::size_t>(to - from) * kChannels, 0.0f);
  }
};

// The hour rendered into `dir`, with the peak resident size left there; 0 when it rendered.
int render_the_hour(const std::filesystem::path& dir) {
  const SilentSource source;
  PlanInput in;
  in.file_rate = in.session_rate = kRate;
  in.sel_start = 0;
  in.sel_end = in.file_len = kHourFrames;
  in.cursor = 10'000'000;
  const auto plan = plan::plan(in);
  if (!plan) return 2;
  RenderOptions options;
  options.name = "hour";
  options.format = SampleFormat::pcm16;
  options.envelope = Envelope{4800, EnvelopeShape::sine};
  const auto out = render::render(source, *plan, dir, options);
  if (!out) return 3;
  std::error_code ec;
  if (std::filesystem::file_size(out->path, ec) != wav::kHeaderBytes + kHourFrames * kChannels * 2) return 4;
  std::filesystem::remove(out->path, ec);
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 5;
  std::ofstream(dir / "maxrss") << usage.ru_maxrss;
  return 0;
}

// Run by RenderHour.StaysUnderAFixedMemoryBound in a second run of this binary. The render runs
// in a process forked from this small one: a process started by exec carries the peak of the
// memory it was started from (the whole test binary's, after other tests) in its counter.
TEST(RenderHourChild, Render) {
  const char* dir = std::getenv(kHourVar);
  if (dir == nullptr) GTEST_SKIP() << "RenderHour.StaysUnderAFixedMemoryBound starts this one itself";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(render_the_hour(dir));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A folder on disk for the 2 GB file: /var/tmp, which systems keep on disk, where /dev/shm and
// often /tmp are memory that a parallel test run would fill.
struct HourDir {
  std::filesystem::path path;
  HourDir() {
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/var/tmp", ec) ? "/var/tmp" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "ks-hour-XXXXXX").native();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~HourDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// The bug: the whole render was held in memory three times over (the read, the conversion, the
// output), some 8 GB for an hour of 5.1, and the system killed the program.
TEST(RenderHour, StaysUnderAFixedMemoryBound) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread checker's shadow memory is no measure of the render's";
#endif
  const HourDir dir;
  ASSERT_FALSE(dir.path.empty());
  // The address checker keeps freed blocks resident for a while; without that it measures the
  // render's own memory.
  const auto spawned = ks_core::testing::spawn_child_test(
      {.test = kHourChild,
       .drop = {kHourVar, "ASAN_OPTIONS="},
       .add = {std::string(kHourVar) + "=" + dir.path.native(),
               ks_core::testing::asan_options_with("quarantine_size_mb=0")}});
  ASSERT_TRUE(spawned) << std::strerror(spawned.error());
  const pid_t child = *spawned;
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(waited, child);
  ASSERT_TRUE(WIFEXITED(status)) << "the render's process was killed by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  long maxrss = -1;
  std::ifstream(dir.path / "maxrss") >> maxrss;
  ASSERT_GT(maxrss, 0);
  EXPECT_LT(maxrss, kBoundKiB) << "peak resident size " << maxrss << " KiB";
}

}  // namespace
