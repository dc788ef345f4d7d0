// MP3 files at the edges of the format, made by the test with lame: a stream without a Xing
// frame, and tagged streams with bytes cut out of their middle or overwritten. The decoder, the
// catalogue's header reader and a read to the end agree on the length, and audio after the damage
// lies where the clean file has it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "audio_fixture.hpp"
#include "ks_audio/decode.hpp"
#include "ks_media/meta.hpp"
#include "read_through.hpp"

namespace mpg123_test {
namespace {

namespace fs = std::filesystem;
using ks_audio::decode::Source;

constexpr std::uint32_t kRate = 44100;
constexpr std::uint16_t kChannels = 2;
constexpr double kSeconds = 10.0;
constexpr std::int64_t kMpegFrame = 1152;

// The largest difference between `n` frames of `a` from frame `at` and of `b` from `at + shift`.
float difference(const std::vector<float>& a, const std::vector<float>& b, std::int64_t at, std::int64_t shift,
                 std::int64_t n) {
  float worst = 0.0f;
  for (std::int64_t i = at * kChannels; i < (at + n) * kChannels; ++i) {
    const std::int64_t j = i + shift * kChannels;
    if (i < 0 || j < 0 || static_cast<std::size_t>(i) >= a.size() || static_cast<std::size_t>(j) >= b.size())
      return INFINITY;
    worst = std::max(worst, std::fabs(a[static_cast<std::size_t>(i)] - b[static_cast<std::size_t>(j)]));
  }
  return worst;
}

// Where the damaged decode's frames from `at` are in the clean one: the shift (damaged frame +
// shift = clean frame) within two MPEG frames at which they match best.
std::int64_t shift_at(const std::vector<float>& damaged, const std::vector<float>& clean, std::int64_t at) {
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  float least = INFINITY;
  for (std::int64_t shift = -2 * kMpegFrame; shift <= 2 * kMpegFrame; ++shift) {
    const float d = difference(damaged, clean, at, shift, 2048);
    if (d < least) least = d, best = shift;
  }
  EXPECT_LT(least, 1e-4f) << "no shift matches at " << at;
  return best;
}

// What the process writes to standard error while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() {
    restore();
    const auto bytes = ks_test::read_file(file_);
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

bool lame(const std::vector<std::string>& options, const fs::path& wave, const fs::path& out) {
  std::vector<std::string> argv = {"lame", "--quiet"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(wave.string());
  argv.push_back(out.string());
  return ks_test::run(argv);
}

std::optional<std::uint64_t> catalogue_length(const fs::path& path) {
  const auto facts = ks_index::meta::read(path);
  if (!facts.props) return std::nullopt;
  return facts.props->duration;
}

// frames(), the catalogue's duration and a read to the end say the same length.
void expect_one_length(const fs::path& path, Source& src, const std::vector<float>& all) {
  EXPECT_EQ(all.size(), src.frames() * kChannels);
  EXPECT_EQ(catalogue_length(path), src.frames());
}

struct Encoded {
  fs::path path;
  std::vector<float> decoded;
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;
};

class Mp3Files : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ks_test::TempDir;
    wave_ = *dir_ / "source.wav";
    ASSERT_TRUE(ks_test::make_wave(wave_, kRate, kChannels, kSeconds));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static Encoded encode(const char* name, const std::vector<std::string>& options) {
    Encoded e;
    e.path = *dir_ / name;
    if (!lame(options, wave_, e.path)) {
      ADD_FAILURE() << "lame failed for " << name;
      return e;
    }
    auto src = Source::open(e.path);
    if (!src) {
      ADD_FAILURE() << src.error().display();
      return e;
    }
    e.frames = src->frames();
    e.rate = src->sample_rate();
    e.decoded = ks_test::read_through(*src);
    expect_one_length(e.path, *src, e.decoded);
    return e;
  }
  static inline ks_test::TempDir* dir_ = nullptr;
  static inline fs::path wave_;
};

// Without a Xing frame mpg123 took the length from the first frame's size, and libsndfile read
// no further: a fraction of the file played and the catalogue listed that fraction.
TEST_F(Mp3Files, VbrWithoutXingFrameHasItsWholeLength) {
  const auto tagged = encode("tagged.mp3", {"-V", "9"});
  const auto bare = encode("bare.mp3", {"-V", "9", "-t"});
  // lame resamples at this quality.
  ASSERT_EQ(tagged.frames, static_cast<std::uint64_t>(kSeconds * tagged.rate));
  // The same frames: the bare stream keeps the encoder delay and padding the tag trims (less than
  // two frames together), and the tagged decode is the bare one from the delay on, to the end.
  ASSERT_GE(bare.frames, tagged.frames);
  EXPECT_LT(bare.frames - tagged.frames, 2u * kMpegFrame);
  const auto delay = shift_at(tagged.decoded, bare.decoded, 4096);
  EXPECT_GT(delay, 0);
  EXPECT_EQ(shift_at(tagged.decoded, bare.decoded, static_cast<std::int64_t>(tagged.frames) - 4096), delay);
}

// Bytes cut out of the middle shifted everything after them by what they held (the lost frames
// were placed by byte distance, and VBR runs got two timelines); bytes overwritten are placed
// exactly. Audio after the damage lies within one MPEG frame of its place, at every later point.
TEST_F(Mp3Files, AudioAfterDamageKeepsItsPlace) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::size_t cut;        // bytes cut out of the middle
    std::size_t overwrite;  // bytes of zeros written over the middle
  };
  const Case cases[] = {
      {"vbr_cut_300.mp3", {"-V", "4"}, 300, 0},
      {"vbr_cut_3000.mp3", {"-V", "4"}, 3000, 0},
      {"cbr_cut_1000.mp3", {"-b", "128"}, 1000, 0},
      {"vbr_overwritten.mp3", {"-V", "4"}, 0, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clean = encode((std::string("clean_") + c.name).c_str(), c.options);
    ASSERT_EQ(clean.frames, static_cast<std::uint64_t>(kSeconds * kRate));
    auto bytes = ks_test::read_file(clean.path);
    const auto middle = bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2);
    bytes.erase(middle, middle + static_cast<std::ptrdiff_t>(c.cut));
    std::fill(middle, middle + static_cast<std::ptrdiff_t>(c.overwrite), std::uint8_t{0});
    const auto path = *dir_ / c.name;
    ks_test::write_file(path, bytes);
    // mpg123 wrote "Warning: Xing stream size off by more than 1%" straight to standard error.
    StderrCapture errors(*dir_ / "stderr.txt");
    auto src = Source::open(path);
    ASSERT_TRUE(src) << src.error().display();
    const auto all = ks_test::read_through(*src);
    EXPECT_EQ(errors.text(), "");
    EXPECT_EQ(src->frames(), clean.frames);
    expect_one_length(path, *src, all);
    // The damage lies near the middle of the duration; two seconds after it, and near the end.
    for (const double seconds : {kSeconds / 2 + 2.0, kSeconds - 0.3}) {
      SCOPED_TRACE(seconds);
      const auto shift = shift_at(all, clean.decoded, static_cast<std::int64_t>(seconds * kRate));
      if (c.overwrite != 0) EXPECT_EQ(shift, 0);
      else EXPECT_LE(std::abs(shift), kMpegFrame);
    }
  }
}

}  // namespace
}  // namespace mpg123_test
