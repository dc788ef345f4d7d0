// A FLAC file with damaged frames in the middle, through the whole command path: the preview
// window, the sketch and playback reach the file's stated end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_frames.hpp"
#include "command_host.hpp"
#include "ks_core/testing/tools.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kestrun::run::Answer;
using kestrun::testing::arrays_start;
using kestrun::testing::CommandHost;
using kestrun::testing::header;

constexpr std::uint64_t kFrames = 6 * 48000;

// The page's end of a streaming channel: nothing is kept.
class NullSink final : public kestrun::run::ChannelSink {
 public:
  bool deliver(std::span<const std::uint8_t>) override { return true; }
};

// A stereo 440 Hz tone at half scale, as FLAC, with 4 KiB of zeros in the middle of its bytes.
bool write_damaged_flac(const fs::path& dir, const fs::path& out) {
  const auto wave = dir / "tone.wav";
  const auto clean = dir / "tone.flac";
  if (!ks_test::run({"sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "16", wave.string(), "synth",
                     std::to_string(kFrames) + "s", "sine", "440", "vol", "0.5"}) ||
      !ks_test::run({"flac", "-s", "-o", clean.string(), wave.string()}))
    return false;
  auto bytes = ks_test::read_file(clean);
  const auto middle = bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2);
  std::fill(middle, middle + 4096, std::uint8_t{0});
  fs::create_directories(out.parent_path());
  ks_test::write_file(out, bytes);
  return true;
}

// The decoder stopped at the first damaged frame, so everything after it was missing: the
// preview's last second was empty, the sketch ended there and playback from past it was silent.
TEST(DamagedFile, PreviewSketchAndPlaybackRunToTheStatedEnd) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  const auto id = host.add_file(lib, "damaged.flac");
  ASSERT_TRUE(write_damaged_flac(host.temp(), host.temp() / "Lib" / "damaged.flac"));

  constexpr std::uint32_t kColumns = 64;
  const Answer window = host.invoke(
      "get_preview_window",
      json{{"request",
            {{"fileId", id}, {"fromSample", kFrames - 48000}, {"toSample", kFrames}, {"columns", kColumns},
             {"spectro", false}}}}
          .dump());
  ASSERT_EQ(window.form, Answer::Form::bytes) << window.text;
  const json w = header(window.bytes);
  ASSERT_TRUE(w.is_object());
  EXPECT_EQ(w["frames"], kFrames);
  EXPECT_EQ(w["toFrame"], kFrames);
  const auto columns = w["columns"].get<std::size_t>();
  const auto channels = w["channels"].get<std::size_t>();
  ASSERT_EQ(columns, kColumns);
  ASSERT_EQ(channels, 2u);
  // Lows then highs, 16-bit, channel-major: every column of the last second holds the tone.
  const auto high = [&](std::size_t c) {
    const std::size_t at = arrays_start(window.bytes) + 2 * (columns * channels + c);
    return at + 1 < window.bytes.size() ? static_cast<std::int16_t>(window.bytes[at] | window.bytes[at + 1] << 8)
                                        : std::int16_t{0};
  };
  for (std::size_t c = 0; c < columns; ++c) {
    SCOPED_TRACE(c);
    EXPECT_GT(high(c), 4000);
  }

  const Answer sketch = host.invoke("get_sketch", json{{"fileId", id}}.dump(), "main", std::make_shared<NullSink>());
  ASSERT_EQ(sketch.form, Answer::Form::bytes) << sketch.text;
  const json s = header(sketch.bytes);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["frames"], kFrames);
  EXPECT_EQ(s["readyColumns"], s["columns"]);
  // Mins then maxs, 8-bit, channel-major: the last tenth of the first channel holds the tone.
  const auto sketch_columns = s["columns"].get<std::size_t>();
  ASSERT_GT(sketch_columns, 10u);
  const std::size_t maxs = arrays_start(sketch.bytes) + sketch_columns * s["channels"].get<std::size_t>();
  ASSERT_LE(maxs + sketch_columns, sketch.bytes.size());
  for (std::size_t c = sketch_columns * 9 / 10; c < sketch_columns; ++c) {
    SCOPED_TRACE(c);
    EXPECT_GT(static_cast<std::int8_t>(sketch.bytes[maxs + c]), 16);
  }

  EXPECT_EQ(host.invoke("play", json{{"fileId", id}, {"fromSample", kFrames - 24000}, {"channels", nullptr}}.dump()),
            Answer::null());
  EXPECT_NE(kestrun::testing::sounding(host), 0.0f);
}

}  // namespace
