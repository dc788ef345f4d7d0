// Damaged files, made by the test from clean ones: each decodes past the damage, the lost span
// reads as silence, and a read reached by a seek equals the same range of a decode from the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "audio_fixture.hpp"
#include "ks_audio/decode.hpp"
#include "ks_core/log.hpp"
#include "read_through.hpp"

namespace {

namespace fs = std::filesystem;
using ks_audio::decode::Source;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr double kSeconds = 8.0;
constexpr std::uint64_t kFrames = static_cast<std::uint64_t>(kSeconds * kRate);

// The largest difference between two runs of samples (infinity for a NaN).
float worst_difference(const float* a, const float* b, std::size_t n) {
  float worst = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = std::fabs(a[i] - b[i]);
    if (!(d <= worst)) worst = std::isnan(d) ? INFINITY : d;
  }
  return worst;
}

struct Encoding {
  const char* name;  // names the row and its files: two rows may share an extension
  const char* ext;
  std::function<bool(const fs::path& wave, const fs::path& out)> encode;
  std::uint64_t packet;  // frames of one packet: the most a decode may come out short
  float tolerance;       // how far the undamaged part may differ from the clean decode
};

const std::vector<Encoding>& encodings() {
  static const std::vector<Encoding> list = {
      {"flac", "flac",
       [](const fs::path& w, const fs::path& o) {
         return ks_test::run({"flac", "-s", "-o", o.string(), w.string()});
       },
       4096, 0.0f},
      {"ogg", "ogg",
       [](const fs::path& w, const fs::path& o) {
         return ks_test::run({"oggenc", "-Q", "-o", o.string(), w.string()});
       },
       1024, 1e-6f},
      {"m4a", "m4a",
       [](const fs::path& w, const fs::path& o) {
         return ks_test::run({"ffmpeg", "-v", "error", "-y", "-i", w.string(), "-c:a", "aac", "-aac_pns", "0", "-b:a",
                              "160k", o.string()});
       },
       1024, 1e-6f},
      {"mp3", "mp3",
       [](const fs::path& w, const fs::path& o) {
         return ks_test::run({"lame", "--quiet", "-b", "128", w.string(), o.string()});
       },
       1152, 0.0f},
      // The mean frame size so far misplaced the run after the damage of a VBR file, and its decode
      // stopped where the run's first frame size made mpg123 guess its end.
      {"mp3_vbr", "mp3",
       [](const fs::path& w, const fs::path& o) {
         return ks_test::run({"lame", "--quiet", "-V", "4", w.string(), o.string()});
       },
       1152, 0.0f},
  };
  return list;
}

enum class Damage { flipped, zeros, truncated_frame, two_spans };
const char* name_of(Damage d) {
  switch (d) {
    case Damage::flipped: return "64 bytes flipped";
    case Damage::zeros: return "4 KiB of zeros";
    case Damage::truncated_frame: return "300 bytes cut out";
    case Damage::two_spans: return "two spans of zeros";
  }
  return "";
}

ks_test::Bytes damaged(ks_test::Bytes bytes, Damage damage) {
  const std::size_t middle = bytes.size() / 2;
  const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(middle);
  switch (damage) {
    case Damage::flipped:
      for (std::size_t i = 0; i < 64; ++i) bytes[middle + i] ^= 0xFF;
      break;
    case Damage::zeros: std::fill(at, at + 4096, std::uint8_t{0}); break;
    case Damage::truncated_frame: bytes.erase(at, at + 300); break;
    case Damage::two_spans: {
      // Both within the middle part that check_damaged leaves to the damage.
      const auto from = [&](std::size_t percent) {
        return bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * percent / 100);
      };
      std::fill(from(42), from(42) + 3000, std::uint8_t{0});
      std::fill(from(55), from(55) + 5000, std::uint8_t{0});
      break;
    }
  }
  return bytes;
}

struct Fixture {
  ks_test::TempDir dir;
  fs::path wave;
  Fixture() : wave(dir / "clean.wav") {
    if (!ks_test::make_wave(wave, kRate, kChannels, kSeconds)) ADD_FAILURE() << "could not make the source";
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// What holds for one damaged file against the decode of its clean original.
void check_damaged(const fs::path& path, const std::vector<float>& clean, std::uint64_t packet, float tolerance) {
  auto src = Source::open(path);
  ASSERT_TRUE(src) << src.error().display();
  const auto all = ks_test::read_through(*src);
  const std::uint64_t total = all.size() / kChannels;
  const std::uint64_t clean_total = clean.size() / kChannels;
  EXPECT_LE(clean_total - std::min(clean_total, total), packet) << "decoded " << total << " of " << clean_total;
  EXPECT_LE(total, clean_total);
  ASSERT_GT(total, clean_total * 3 / 4);
  // The damage lies in the middle of the bytes; the parts well before and well after it decode
  // as in the clean file.
  const std::size_t head = clean_total * 35 / 100 * kChannels;
  EXPECT_LE(worst_difference(all.data(), clean.data(), head), tolerance) << "before the damage";
  const std::size_t tail_from = clean_total * 65 / 100 * kChannels;
  EXPECT_LE(worst_difference(all.data() + tail_from, clean.data() + tail_from, all.size() - tail_from), tolerance)
      << "after the damage";
  // Reads after the damage, reached by seeks and by decoding on, equal the decode from the start.
  auto again = Source::open(path);
  ASSERT_TRUE(again);
  std::mt19937_64 rng(4242);
  std::vector<float> got;
  const std::uint64_t after = total / 2;
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t from = after + rng() % (total - after);
    const std::uint64_t to = from + 1 + rng() % 6000;
    SCOPED_TRACE(testing::Message() << from << ".." << to);
    ASSERT_TRUE(again->read_frames_into(from, to, got));
    ASSERT_EQ(got.size(), (std::min(to, total) - from) * kChannels);
    ASSERT_EQ(std::memcmp(got.data(), all.data() + from * kChannels, got.size() * sizeof(float)), 0);
  }
}

// FLAC stopped at the first damaged frame (libsndfile gives up at "lost sync"), MP3 after 1 KiB
// of garbage (mpg123's resync limit), and a packet the FFmpeg decoders dropped shifted every later
// sample of a decode from the start against a seek.
TEST(SourceDamage, DecodingGoesOnPastDamageOnOneTimeline) {
  const auto& f = fixture();
  const Damage damages[] = {Damage::flipped, Damage::zeros, Damage::truncated_frame, Damage::two_spans};
  for (const auto& e : encodings()) {
    const auto clean_path = f.dir / (std::string("clean_") + e.name + "." + e.ext);
    ASSERT_TRUE(e.encode(f.wave, clean_path)) << e.name;
    auto clean_src = Source::open(clean_path);
    ASSERT_TRUE(clean_src) << clean_src.error().display();
    const auto clean = ks_test::read_through(*clean_src);
    ASSERT_EQ(clean.size(), kFrames * kChannels) << e.name;
    const auto bytes = ks_test::read_file(clean_path);
    for (const Damage d : damages) {
      // An MP4 file points at its packets by offset: cutting bytes out moves every later one.
      if (d == Damage::truncated_frame && std::string_view(e.ext) == "m4a") continue;
      SCOPED_TRACE(testing::Message() << e.name << ", " << name_of(d));
      const auto path =
          f.dir / (std::string("damaged_") + e.name + "_" + std::to_string(static_cast<int>(d)) + "." + e.ext);
      ks_test::write_file(path, damaged(bytes, d));
      check_damaged(path, clean, e.packet, e.tolerance);
    }
  }
}

// A file whose sample data ends before its header says. Its length is what the data holds, as
// the catalogue's header reader tells. A cut AIFF was padded with silence up to COMM's count.
TEST(SourceDamage, CutShortPcmIsAsLongAsTheCatalogueSays) {
  const auto& f = fixture();
  const auto aiff = f.dir / "clean.aiff";
  ASSERT_TRUE(ks_test::run({"sox", f.wave.string(), aiff.string()}));
  struct Case {
    const char* name;
    fs::path clean;
  };
  const Case cases[] = {{"cut.wav", f.wave}, {"cut.aiff", aiff}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = ks_test::read_file(c.clean);
    const std::size_t header = bytes.size() - kFrames * kChannels * 2;
    const std::uint64_t kept = kFrames / 3;
    bytes.resize(header + kept * kChannels * 2 + 1);  // a torn last frame as well
    const auto path = f.dir / c.name;
    ks_test::write_file(path, bytes);
    auto clean = Source::open(c.clean);
    ASSERT_TRUE(clean);
    std::vector<float> head;
    ASSERT_TRUE(clean->read_frames_into(0, kept, head));
    auto src = Source::open(path);
    ASSERT_TRUE(src) << src.error().display();
    const std::uint64_t length = kept;
    EXPECT_EQ(src->frames(), length);
    const auto all = ks_test::read_through(*src);
    ASSERT_EQ(all.size(), length * kChannels);
    EXPECT_EQ(std::memcmp(all.data(), head.data(), head.size() * sizeof(float)), 0);
    EXPECT_TRUE(std::all_of(all.begin() + static_cast<std::ptrdiff_t>(head.size()), all.end(),
                            [](float v) { return v == 0.0f; }));
    EXPECT_EQ(src->counters().reopens, 0u);
  }
}

// A damaged file is said once in the log, with the count of skipped packets (MPEG frames for
// MP3), however many readers decode it. A damaged MP3 was not said at all.
TEST(SourceDamage, DamageIsLoggedOncePerFile) {
  const auto& f = fixture();
  struct Case {
    const char* name;
    std::uint64_t packets;        // what the line says, 0 when any count above 0 will do
    std::uint64_t packet_frames;  // the silent frames each lost packet makes
  };
  const Case cases[] = {{"flac", 1, 4096}, {"mp3", 0, 1152}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = std::find_if(encodings().begin(), encodings().end(),
                                [&](const Encoding& row) { return std::string_view(row.name) == c.name; });
    ASSERT_NE(e, encodings().end());
    const auto clean_path = f.dir / (std::string("logged.") + e->ext);
    ASSERT_TRUE(e->encode(f.wave, clean_path));
    const auto path = f.dir / (std::string("logged_damaged.") + e->ext);
    ks_test::write_file(path, damaged(ks_test::read_file(clean_path), Damage::zeros));
    ks_core::log::ScopedCapture capture;
    for (int reader = 0; reader < 3; ++reader) {
      auto src = Source::open(path);
      ASSERT_TRUE(src);
      (void)ks_test::read_through(*src);
    }
    std::vector<std::string> warnings;
    for (const auto& line : capture->lines())
      if (line.find(path.string()) != std::string::npos) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("WARN"), std::string::npos) << warnings[0];
    // The number after `key`, or none.
    const auto field = [&](const std::string& key) -> std::optional<std::uint64_t> {
      const auto at = warnings[0].find(" " + key + "=");
      if (at == std::string::npos) return std::nullopt;
      return std::strtoull(warnings[0].c_str() + at + key.size() + 2, nullptr, 10);
    };
    const auto packets = field("packets"), frames = field("frames");
    ASSERT_TRUE(packets && frames) << warnings[0];
    if (c.packets != 0) EXPECT_EQ(*packets, c.packets) << warnings[0];
    else EXPECT_GT(*packets, 0u) << warnings[0];
    EXPECT_EQ(*frames, *packets * c.packet_frames) << warnings[0];
  }
}

}  // namespace

namespace {

struct OggPacket {
  std::int64_t pts, duration, page;
};

// The Vorbis packets as FFmpeg's demuxer stamps them; `page` is the position of the page the
// packet starts on.
std::vector<OggPacket> ogg_packets(const fs::path& ogg, const fs::path& listing) {
  std::vector<OggPacket> packets;
  if (!ks_test::run_to_file({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                             "packet=pts,duration,pos", "-of", "csv=p=0", ogg.string()},
                            listing))
    return packets;
  const auto bytes = ks_test::read_file(listing);
  std::string text(bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    OggPacket p{};
    if (std::sscanf(line.c_str(), "%ld,%ld,%ld", &p.pts, &p.duration, &p.page) == 3) packets.push_back(p);
  }
  return packets;
}

// Pink noise, `silence` frames of silence, then a 5 ms burst at the very end: the encoder switches
// to short blocks for the burst.
bool make_burst_ogg(const ks_test::TempDir& dir, std::uint64_t silence, const fs::path& ogg) {
  const std::uint64_t burst = 240;
  const auto a = dir / "noise.wav", b = dir / "silence.wav", c = dir / "burst.wav", all = dir / "burst_all.wav";
  const auto frames = [](std::uint64_t n) { return std::to_string(n) + "s"; };
  const std::vector<std::string> fmt = {"-r", std::to_string(kRate), "-c", "2", "-b", "16"};
  auto synth = [&](const fs::path& out, std::vector<std::string> tail) {
    std::vector<std::string> argv = {"sox", "-R", "-n"};
    argv.insert(argv.end(), fmt.begin(), fmt.end());
    argv.push_back(out.string());
    argv.insert(argv.end(), tail.begin(), tail.end());
    return ks_test::run(argv);
  };
  return synth(a, {"synth", frames(kFrames - burst - silence), "pinknoise", "vol", "0.5"}) &&
         synth(b, {"trim", "0", frames(silence)}) && synth(c, {"synth", frames(burst), "whitenoise", "vol", "0.9"}) &&
         ks_test::run({"sox", a.string(), b.string(), c.string(), all.string()}) &&
         ks_test::run({"oggenc", "-Q", "-o", ogg.string(), all.string()});
}

// FFmpeg's Ogg demuxer stamps the frame after a long-to-short block switch later than the frame
// before it ended, without any loss: placing each frame by its stamp cut the end of a file whose
// last page begins there, and taking every jump for a loss would add silence mid-file.
TEST(SourceOgg, LateStampsAfterBlockSwitchesNeitherCutNorAddFrames) {
  const ks_test::TempDir dir;
  struct Case {
    const char* what;
    std::uint64_t silence;  // where the search for a burst position that shows the case begins
    // Whether the demuxer's stamps show the case in this file.
    std::function<bool(const std::vector<OggPacket>&)> shows;
  };
  const Case cases[] = {
      {"the last page begins with the switch", 18 * 384,
       [](const std::vector<OggPacket>& p) {
         std::size_t first = p.size();
         while (first > 0 && p[first - 1].page == p.back().page) --first;
         return first > 0 && first < p.size() && p[first].duration < p[first - 1].duration;
       }},
      // Nothing is lost in a clean file: any jump is a late stamp.
      {"a frame mid-stream stamped late", 20 * 384,
       [](const std::vector<OggPacket>& p) {
         for (std::size_t i = 1; i < p.size(); ++i)
           if (p[i].pts > p[i - 1].pts + p[i - 1].duration) return true;
         return false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ogg = dir / "burst.ogg";
    bool found = false;
    for (std::uint64_t silence = c.silence; silence <= c.silence + 16 * 384 && !found; silence += 384) {
      ASSERT_TRUE(make_burst_ogg(dir, silence, ogg));
      found = c.shows(ogg_packets(ogg, dir / "packets.csv"));
    }
    ASSERT_TRUE(found) << "no burst position gives the case";
    ASSERT_TRUE(
        ks_test::run_to_file({"ffmpeg", "-v", "quiet", "-i", ogg.string(), "-f", "f32le", "-"}, dir / "ref.f32"));
    const auto ref_bytes = ks_test::read_file(dir / "ref.f32");
    std::vector<float> reference(ref_bytes.size() / sizeof(float));
    std::memcpy(reference.data(), ref_bytes.data(), reference.size() * sizeof(float));

    auto src = Source::open(ogg);
    ASSERT_TRUE(src) << src.error().display();
    EXPECT_EQ(src->frames(), kFrames);  // the last granule
    const auto all = ks_test::read_through(*src);
    ASSERT_EQ(all.size(), kFrames * kChannels);
    ASSERT_EQ(reference.size(), all.size());
    const std::size_t tail = 4096 * kChannels;
    EXPECT_LE(worst_difference(all.data() + all.size() - tail, reference.data() + all.size() - tail, tail), 1e-6f);
    EXPECT_LE(worst_difference(all.data(), reference.data(), all.size()), 1e-6f);
  }
}

}  // namespace
