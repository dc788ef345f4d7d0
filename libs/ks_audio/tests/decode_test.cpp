#include "ks_audio/decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "audio_fixture.hpp"
#include "read_through.hpp"

namespace {

namespace fs = std::filesystem;
using ks_audio::AudioError;
using ks_audio::decode::Source;
using ks_core::model::AudioFormat;

constexpr double kSeconds = 3.0;  // long enough for gaps above 65536 frames at 44.1 kHz

struct FormatCase {
  const char* file;
  AudioFormat format;
  std::uint32_t rate;
  std::uint16_t channels;
  std::uint16_t bits;
  // Makes `out` from a WAVE file of the case's rate and channels.
  std::function<bool(const fs::path& wave, const fs::path& out)> encode;
  std::vector<std::string> wave_format = {"-b", "16"};
  // How far a sample read after a seek may differ from the decode from the start. 0: not at
  // all. mpg123's synthesis filter restarts in one of two phases after a seek, which changes
  // the last bit of some samples; a sample shifted by one frame differs by far more.
  float tolerance = 0.0f;
  // FFmpeg's AAC decoder draws noise-substituted bands from a generator that runs from the
  // first packet, so after a seek those bands hold other noise: no sample comparison holds.
  bool comparable_after_seek = true;
};

bool copy(const fs::path& wave, const fs::path& out) {
  std::error_code ec;
  return fs::copy_file(wave, out, ec);
}
bool sox(const fs::path& wave, const fs::path& out) { return ks_test::run({"sox", wave.string(), out.string()}); }
bool flac(const fs::path& wave, const fs::path& out) {
  return ks_test::run({"flac", "-s", "--channel-map=none", "-o", out.string(), wave.string()});
}
std::function<bool(const fs::path&, const fs::path&)> lame(std::vector<std::string> options) {
  return [options](const fs::path& wave, const fs::path& out) {
    std::vector<std::string> argv = {"lame", "--quiet"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(wave.string());
    argv.push_back(out.string());
    return ks_test::run(argv);
  };
}
bool oggenc(const fs::path& wave, const fs::path& out) {
  return ks_test::run({"oggenc", "-Q", "-o", out.string(), wave.string()});
}
// Without noise substitution (as most encoders make AAC), or with it (FFmpeg's default).
bool aac(const fs::path& wave, const fs::path& out) {
  return ks_test::run({"ffmpeg", "-v", "error", "-y", "-i", wave.string(), "-c:a", "aac", "-aac_pns", "0", "-b:a",
                       "160k", out.string()});
}
bool aac_pns(const fs::path& wave, const fs::path& out) {
  return ks_test::run({"ffmpeg", "-v", "error", "-y", "-i", wave.string(), "-c:a", "aac", "-b:a", "96k", out.string()});
}
bool bext(const fs::path& wave, const fs::path& out) {
  return ks_test::run({"ffmpeg", "-v", "error", "-y", "-i", wave.string(), "-c:a", "pcm_s16le", "-write_bext", "1",
                       "-metadata", "originator=kestrun", "-f", "wav", out.string()});
}

const std::vector<FormatCase>& format_cases() {
  static const std::vector<FormatCase> cases = {
      {"pcm16.wav", AudioFormat::wav, 48000, 1, 16, copy},
      {"pcm24.wav", AudioFormat::wav, 44100, 2, 24, copy, {"-b", "24"}},
      {"float.wav", AudioFormat::wav, 48000, 2, 32, copy, {"-e", "floating-point", "-b", "32"}},
      {"broadcast.bwf", AudioFormat::wav, 48000, 2, 16, bext},
      {"bigendian.aiff", AudioFormat::aiff, 44100, 3, 16, sox},
      {"short.aif", AudioFormat::aiff, 48000, 1, 24, sox, {"-b", "24"}},
      {"compressed.aifc", AudioFormat::aiff, 48000, 2, 16, sox},
      {"six.flac", AudioFormat::flac, 48000, 6, 24, flac, {"-b", "24"}},
      {"cbr.mp3", AudioFormat::mp3, 44100, 2, 16, lame({"-b", "128"}), {"-b", "16"}, 1e-6f},
      {"vbr.mp3", AudioFormat::mp3, 48000, 1, 16, lame({"-V", "4"}), {"-b", "16"}, 1e-6f},
      {"stereo.ogg", AudioFormat::ogg, 44100, 2, 16, oggenc},
      {"six.oga", AudioFormat::ogg, 48000, 6, 16, oggenc},
      {"stereo.m4a", AudioFormat::m4a, 44100, 2, 16, aac},
      {"six.m4a", AudioFormat::m4a, 48000, 6, 16, aac},
      {"noise.m4a", AudioFormat::m4a, 48000, 2, 16, aac_pns, {"-b", "16"}, 0.0f, false},
  };
  return cases;
}

// The fixture files, made once for the whole test binary.
const ks_test::TempDir& fixtures() {
  static const ks_test::TempDir dir;
  static const bool made = [] {
    for (const auto& c : format_cases()) {
      const auto wave = dir / (std::string(c.file) + ".src.wav");
      if (!ks_test::make_wave(wave, c.rate, c.channels, kSeconds, c.wave_format) || !c.encode(wave, dir / c.file)) {
        ADD_FAILURE() << "could not make " << c.file;
        return false;
      }
    }
    return true;
  }();
  (void)made;
  return dir;
}

bool same_samples(const float* a, const float* b, std::size_t n, float tolerance = 0.0f) {
  if (tolerance == 0.0f) return std::memcmp(a, b, n * sizeof(float)) == 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!(std::fabs(a[i] - b[i]) <= tolerance)) return false;
  return true;
}

TEST(SourceFormats, PropertiesAndFrameCountMatchWhatDecodes) {
  for (const auto& c : format_cases()) {
    SCOPED_TRACE(c.file);
    auto src = Source::open(fixtures() / c.file);
    ASSERT_TRUE(src) << src.error().display();
    EXPECT_EQ(src->format(), c.format);
    EXPECT_EQ(src->sample_rate(), c.rate);
    EXPECT_EQ(src->channels(), c.channels);
    EXPECT_EQ(src->bits_per_sample(), c.bits);
    // Every encoder here keeps the exact length (LAME's gapless tag, the AAC edit list).
    EXPECT_EQ(src->frames(), static_cast<std::uint64_t>(kSeconds * c.rate));
    const auto all = ks_test::read_through(*src);
    EXPECT_EQ(all.size() / c.channels, src->frames());
    // A whole-file read in neighbouring chunks never seeks or reopens, the short last one included.
    EXPECT_EQ(src->counters().seeks, 0u);
    EXPECT_EQ(src->counters().reopens, 0u);
  }
}

TEST(SourceFormats, RangesAnywhereEqualTheDecodeFromTheStart) {
  for (const auto& c : format_cases()) {
    if (!c.comparable_after_seek) continue;
    SCOPED_TRACE(c.file);
    auto ref_src = Source::open(fixtures() / c.file);
    ASSERT_TRUE(ref_src) << ref_src.error().display();
    const auto reference = ks_test::read_through(*ref_src);
    const std::uint64_t total = reference.size() / c.channels;
    ASSERT_GT(total, 100000u);

    struct Range {
      std::uint64_t from, to;
    };
    std::vector<Range> ranges = {
        {100000, 100700},            // gap above 65536 from the start: a seek
        {50, 1000},                  // backward: a seek
        {60000, 61000},              // 59000 ahead: decoded through
        {61000, 61001},              // the next frame
        {total - 300, total + 300},  // across the end
        {3000, 7000},                // backward after the end
        {total, total + 10},         // at the end: nothing
        {0, 5},
    };
    std::mt19937_64 rng(20240917);
    for (int i = 0; i < 24; ++i) {
      const std::uint64_t from = rng() % (total + 50);
      ranges.push_back({from, from + 1 + rng() % 5000});
    }
    auto src = Source::open(fixtures() / c.file);
    ASSERT_TRUE(src);
    std::vector<float> got;
    for (const auto& [from, to] : ranges) {
      SCOPED_TRACE(testing::Message() << from << ".." << to);
      auto r = src->read_frames_into(from, to, got);
      ASSERT_TRUE(r) << r.error().display();
      const std::uint64_t want = from < total ? std::min(to, total) - from : 0;
      ASSERT_EQ(got.size(), want * c.channels);
      EXPECT_TRUE(same_samples(got.data(), reference.data() + from * c.channels, got.size(), c.tolerance));
    }
    // Every range lay within the header's length, so no read came back short.
    EXPECT_EQ(src->counters().reopens, 0u);
  }
}

// The power of `tone` Hz in channel `ch` of interleaved `samples` (Goertzel).
double tone_power(const std::vector<float>& samples, std::uint16_t channels, std::uint16_t ch, double tone,
                  std::uint32_t rate) {
  const double w = 2.0 * M_PI * tone / rate;
  const double k = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = ch; i < samples.size(); i += channels) {
    const double s0 = samples[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Vorbis keeps 5.1 as L, C, R, Ls, Rs, LFE; the file was read in that order, so centre and right
// swapped and the LFE moved. Every reader is promised WAVE order (L, R, C, LFE, Ls, Rs).
TEST(SourceOgg, SurroundChannelsComeOutInWaveOrder) {
  const ks_test::TempDir dir;
  // By WAVE channel; the encoder codes the LFE channel with little bandwidth, so its tone is low.
  const double tones[] = {300, 500, 700, 60, 1100, 1300};
  const auto wave = dir / "tones.wav";
  std::vector<std::string> synth = {"sox", "-R", "-n", "-r", "48000", "-c", "6", "-b", "16", wave.string(), "synth", "1"};
  for (const double t : tones) {
    synth.push_back("sine");
    synth.push_back(std::to_string(static_cast<int>(t)));
  }
  synth.insert(synth.end(), {"vol", "0.3"});
  ASSERT_TRUE(ks_test::run(synth));
  // FFmpeg's encoder takes its input as 5.1 in WAVE order and writes Vorbis' own order.
  const auto ogg = dir / "surround.ogg";
  ASSERT_TRUE(ks_test::run({"ffmpeg", "-v", "error", "-y", "-i", wave.string(), "-c:a", "libvorbis", "-q:a", "4",
                            ogg.string()}));
  auto src = Source::open(ogg);
  ASSERT_TRUE(src) << src.error().display();
  ASSERT_EQ(src->channels(), 6);
  std::vector<float> samples;
  ASSERT_TRUE(src->read_frames_into(4800, 43200, samples));
  for (std::uint16_t ch = 0; ch < 6; ++ch) {
    std::size_t loudest = 0;
    for (std::size_t t = 1; t < std::size(tones); ++t)
      if (tone_power(samples, 6, ch, tones[t], 48000) > tone_power(samples, 6, ch, tones[loudest], 48000)) loudest = t;
    EXPECT_EQ(loudest, ch) << "channel " << ch << " carries " << tones[loudest] << " Hz";
  }
}

// A read in the last Ogg page of a mono 96 kHz file came back 43 frames late, with the full
// count, so the short-read retry never noticed: seeks must land exactly, to the sample.
TEST(SourceOgg, RandomSeeksEqualTheDecodeFromTheStart) {
  const ks_test::TempDir dir;
  struct Case {
    const char* file;
    std::uint32_t rate;
    int channels;
    const char* frames;
  };
  const Case cases[] = {{"mono96.ogg", 96000, 1, "769237s"}, {"stereo44.ogg", 44100, 2, "300007s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto wave = dir / (std::string(c.file) + ".wav");
    std::vector<std::string> synth = {"sox", "-R", "-n", "-r", std::to_string(c.rate), "-c",
                                      std::to_string(c.channels), "-b", "16", wave.string(), "synth", c.frames,
                                      "sine", "100-6000", "pinknoise", "vol", "0.5"};
    if (c.channels == 1) synth.erase(synth.begin() + 15);  // one signal for one channel
    ASSERT_TRUE(ks_test::run(synth));
    ASSERT_TRUE(oggenc(wave, dir / c.file));
    auto whole = Source::open(dir / c.file);
    ASSERT_TRUE(whole) << whole.error().display();
    const auto reference = ks_test::read_through(*whole);
    const std::uint64_t total = reference.size() / static_cast<std::size_t>(c.channels);
    ASSERT_EQ(total, whole->frames());

    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {
        {total - 1522, total + 3226}, {total - 9000, total - 8000}, {total - 1, total}, {total - 4096, total}};
    std::mt19937_64 rng(769237);
    while (ranges.size() < 200) {
      // A third of them within the last 20,000 frames, where the last pages are.
      const std::uint64_t from =
          ranges.size() % 3 == 0 ? total - 1 - rng() % std::min<std::uint64_t>(total, 20000) : rng() % total;
      ranges.emplace_back(from, from + 1 + rng() % 6000);
    }
    auto src = Source::open(dir / c.file);
    ASSERT_TRUE(src);
    std::vector<float> got;
    for (const auto& [from, to] : ranges) {
      SCOPED_TRACE(testing::Message() << from << ".." << to);
      ASSERT_TRUE(src->read_frames_into(from, to, got));
      const std::uint64_t want = std::min(to, total) - from;
      ASSERT_EQ(got.size(), want * static_cast<std::size_t>(c.channels));
      ASSERT_TRUE(same_samples(got.data(), reference.data() + from * static_cast<std::size_t>(c.channels),
                               got.size()));
    }
  }
}

// AAC with noise substitution: after a seek the substituted bands hold other noise (the decoder's
// generator runs from the first packet), so what holds is the place and the level of every
// sample: each block lines up with the decode from the start at lag 0 and has its loudness.
TEST(SourceFormats, NoiseSubstitutedAacKeepsPlaceAndLevelAfterSeeks) {
  constexpr std::size_t kWindow = 2048;
  auto whole = Source::open(fixtures() / "noise.m4a");
  ASSERT_TRUE(whole) << whole.error().display();
  const auto reference = ks_test::read_through(*whole);
  const std::uint16_t channels = whole->channels();
  const std::uint64_t total = reference.size() / channels;
  const auto rms = [&](const float* at, std::uint16_t ch) {
    double sum = 0;
    for (std::size_t i = 0; i < kWindow; ++i) sum += double(at[i * channels + ch]) * at[i * channels + ch];
    return std::sqrt(sum / kWindow);
  };
  // The mean squared difference of `got` from the reference shifted by `lag` frames, on one channel.
  const auto difference = [&](const std::vector<float>& got, std::uint64_t from, int lag, std::uint16_t ch) {
    double sum = 0;
    for (std::size_t i = 16; i + 16 < got.size() / channels; ++i) {
      const double d = double(got[i * channels + ch]) -
                       reference[static_cast<std::size_t>(static_cast<std::int64_t>(from + i) + lag) * channels + ch];
      sum += d * d;
    }
    return sum;
  };
  auto src = Source::open(fixtures() / "noise.m4a");
  ASSERT_TRUE(src);
  std::mt19937_64 rng(4096);
  std::vector<float> got;
  double worst_level = 0;
  for (int i = 0; i < 16; ++i) {
    const std::uint64_t from = 100 + rng() % (total - 4 * kWindow);
    SCOPED_TRACE(from);
    ASSERT_TRUE(src->read_frames_into(from, from + 2 * kWindow, got));
    ASSERT_EQ(got.size(), 2 * kWindow * channels);
    for (std::uint16_t ch = 0; ch < channels; ++ch) {
      int best = 0;
      for (int lag = -8; lag <= 8; ++lag)
        if (difference(got, from, lag, ch) < difference(got, from, best, ch)) best = lag;
      EXPECT_EQ(best, 0) << "channel " << ch;
      for (std::size_t w = 0; w < 2; ++w) {
        const double want = rms(reference.data() + (from + w * kWindow) * channels, ch);
        const double have = rms(got.data() + w * kWindow * channels, ch);
        worst_level = std::max(worst_level, std::fabs(20 * std::log10(have / want)));
      }
    }
  }
  EXPECT_LT(worst_level, 1.0) << "dB between a window after a seek and the same window from the start";
}

TEST(SourceFormats, BackwardReadSeeksOnce) {
  for (const auto& c : format_cases()) {
    SCOPED_TRACE(c.file);
    auto src = Source::open(fixtures() / c.file);
    ASSERT_TRUE(src);
    std::vector<float> out;
    ASSERT_TRUE(src->read_frames_into(0, 40000, out));
    ASSERT_TRUE(src->read_frames_into(20000, 20100, out));
    EXPECT_EQ(src->counters().seeks, 1u);
    EXPECT_EQ(src->counters().reopens, 0u);
  }
}

TEST(SourceRead, GapRuleDecidesBetweenSeekAndDecodeThrough) {
  struct Case {
    std::uint64_t from;
    std::uint64_t seeks;
  };
  const Case cases[] = {{100000, 1}, {60000, 0}, {65536, 0}, {65537, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto src = Source::open(fixtures() / "pcm16.wav");
    ASSERT_TRUE(src);
    std::vector<float> out;
    ASSERT_TRUE(src->read_frames_into(c.from, c.from + 10, out));
    EXPECT_EQ(out.size(), 10u);
    EXPECT_EQ(src->counters().seeks, c.seeks);
  }
}

TEST(SourceRead, EndBeforeStartIsBadRange) {
  auto src = Source::open(fixtures() / "pcm16.wav");
  ASSERT_TRUE(src);
  std::vector<float> out = {1.0f};
  auto r = src->read_frames_into(10, 5, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AudioError::Kind::bad_range);
  EXPECT_EQ(r.error().display(), "конец диапазона раньше начала: 10 > 5");
}

TEST(SourceRead, EmptyRangeLeavesTheDecoderAlone) {
  auto src = Source::open(fixtures() / "stereo.m4a");
  ASSERT_TRUE(src);
  std::vector<float> out = {1.0f, 2.0f};
  ASSERT_TRUE(src->read_frames_into(7, 7, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(src->counters().fills, 0u);
  EXPECT_EQ(src->counters().seeks, 0u);
  EXPECT_EQ(src->counters().reopens, 0u);
}

TEST(SourceOpen, FormatByExtensionOrByContainerName) {
  const ks_test::TempDir dir;
  const auto& f = fixtures();
  ASSERT_TRUE(ks_test::make_wave(dir / "au.au", 8000, 1, 0.1));
  struct Case {
    const char* name;
    fs::path from;
    std::optional<AudioFormat> format;  // nullopt: refused as not in the list
  };
  const Case cases[] = {
      {"LOUD.WAV", f / "pcm16.wav", AudioFormat::wav},
      {"Mixed.Flac", f / "six.flac", AudioFormat::flac},
      {"wave_without_extension", f / "pcm16.wav", AudioFormat::wav},
      {"ends_in_dot.", f / "bigendian.aiff", AudioFormat::aiff},
      {".hidden", f / "six.flac", AudioFormat::flac},
      // libFLAC reads native FLAC only: what else carries the name is FFmpeg's to tell.
      {"wave_named.flac", f / "pcm16.wav", AudioFormat::flac},
      // libsndfile does not know MP4: FFmpeg, the last probe, names it "mov,mp4,m4a,…".
      {"aac_without_extension", f / "stereo.m4a", AudioFormat::m4a},
      // Sun AU decodes, but "au" is not an accepted format.
      {"au_without_extension", dir / "au.au", std::nullopt},
      {"sound.xyz", dir / "au.au", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(c.from, dir / c.name);
    auto src = Source::open(dir / c.name);
    if (c.format) {
      ASSERT_TRUE(src) << src.error().display();
      EXPECT_EQ(src->format(), *c.format);
    } else {
      ASSERT_FALSE(src);
      EXPECT_EQ(src.error().kind, AudioError::Kind::unsupported);
      EXPECT_EQ(src.error().detail, "расширение не из списка 1.0");
      EXPECT_EQ(src.error().display(),
                "формат не поддерживается (" + (dir / c.name).string() + "): расширение не из списка 1.0");
    }
  }
}

TEST(SourceOpen, FilesThatDoNotOpen) {
  const ks_test::TempDir dir;
  fs::create_directory(dir / "folder.wav");
  ks_test::write_file(dir / "garbage.wav", ks_test::Bytes(3000, 0x5A));
  ks_test::write_file(dir / "garbage.m4a", ks_test::Bytes(3000, 0x5A));
  ks_test::write_file(dir / "empty.flac", {});
  struct Case {
    const char* name;
    AudioError::Kind kind;
  };
  const Case cases[] = {
      {"missing.wav", AudioError::Kind::unreadable},  {"folder.wav", AudioError::Kind::unreadable},
      {"garbage.wav", AudioError::Kind::unsupported}, {"garbage.m4a", AudioError::Kind::unsupported},
      {"empty.flac", AudioError::Kind::unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = Source::open(dir / c.name);
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error().kind, c.kind) << src.error().display();
    EXPECT_EQ(src.error().path, (dir / c.name).string());
  }
  auto missing = Source::open(dir / "missing.wav");
  EXPECT_EQ(missing.error().display(), "не читается " + (dir / "missing.wav").string() + ": No such file or directory");
  const auto ui = ks_audio::error::ui(missing.error());
  EXPECT_EQ(ui.code, "audio.unreadable");
  EXPECT_EQ(ui.params.at("path"), (dir / "missing.wav").string());
}

// A FLAC file cut in the middle after it was opened: the sources opened before still count the
// whole length. (A file cut before it is opened is as long as its frames reach.)
void cut_in_half(const fs::path& path) {
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
}

TEST(SourceRead, CutFileReopensOnceAndReturnsWhatExists) {
  const ks_test::TempDir dir;
  const auto path = dir / "cut.flac";
  std::filesystem::copy_file(fixtures() / "six.flac", path);
  auto ref = Source::open(fixtures() / "six.flac");
  ASSERT_TRUE(ref);
  const auto full = ks_test::read_through(*ref);

  auto src = Source::open(path);
  auto again = Source::open(path);
  ASSERT_TRUE(src) << src.error().display();
  ASSERT_TRUE(again);
  cut_in_half(path);
  EXPECT_EQ(src->frames(), 144000u);
  std::vector<float> head;
  ASSERT_TRUE(src->read_frames_into(0, 144000, head));
  const std::uint64_t existing = head.size() / 6;
  ASSERT_GT(existing, 10000u);
  ASSERT_LT(existing, 144000u);
  EXPECT_TRUE(same_samples(head.data(), full.data(), head.size()));
  EXPECT_EQ(src->counters().reopens, 1u);

  // A range across the cut, reached by a seek on a fresh source: the retry decodes from the
  // start without seeking.
  std::vector<float> out;
  ASSERT_TRUE(again->read_frames_into(existing - 100, existing + 100000, out));
  EXPECT_EQ(out.size(), 100u * 6);
  EXPECT_TRUE(same_samples(out.data(), full.data() + (existing - 100) * 6, out.size()));
  EXPECT_EQ(again->counters().seeks, existing - 100 > 65536 ? 1u : 0u);
  EXPECT_EQ(again->counters().reopens, 1u);
}

// The first audio frame of a FLAC file: after "fLaC" and the metadata blocks (a last-block flag,
// a type and a 24-bit length each).
std::size_t first_flac_frame(const ks_test::Bytes& bytes) {
  std::size_t at = 4;
  for (bool last = false; !last && at + 4 <= bytes.size();) {
    last = (bytes[at] & 0x80) != 0;
    at += 4 + (std::size_t{bytes[at + 1]} << 16 | std::size_t{bytes[at + 2]} << 8 | bytes[at + 3]);
  }
  return at;
}

// One bit flipped in the first audio frame, which libFLAC then refuses: that frame reads as
// silence and every later one as in the clean file. The frame after the refused one was taken
// for the damaged frame and dropped as well.
TEST(SourceRead, FlacFrameThatFailsItsChecksumReadsAsSilence) {
  const ks_test::TempDir dir;
  auto bytes = ks_test::read_file(fixtures() / "six.flac");
  const std::size_t frame = first_flac_frame(bytes);
  ASSERT_LT(frame + 200, bytes.size());
  bytes[frame + 200] ^= 0x10;
  ks_test::write_file(dir / "flipped.flac", bytes);
  auto ref = Source::open(fixtures() / "six.flac");
  ASSERT_TRUE(ref);
  const auto clean = ks_test::read_through(*ref);

  auto src = Source::open(dir / "flipped.flac");
  ASSERT_TRUE(src) << src.error().display();
  const auto all = ks_test::read_through(*src);
  ASSERT_EQ(all.size(), clean.size());
  const std::size_t block = 4096 * 6;  // the encoder's frames
  EXPECT_TRUE(std::all_of(all.begin(), all.begin() + block, [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(same_samples(all.data() + block, clean.data() + block, all.size() - block));
  std::vector<float> out;
  ASSERT_TRUE(src->read_frames_into(5000, 9000, out));
  EXPECT_TRUE(same_samples(out.data(), clean.data() + 5000 * 6, out.size()));
}

TEST(SourceRead, UnknownLengthReadsWhatDecodesWithoutRetry) {
  // STREAMINFO's 36-bit total of samples set to 0: "unknown" in FLAC.
  const ks_test::TempDir dir;
  auto bytes = ks_test::read_file(fixtures() / "six.flac");
  ASSERT_GT(bytes.size(), 26u);
  bytes[21] &= 0xF0;
  std::fill(bytes.begin() + 22, bytes.begin() + 26, std::uint8_t{0});
  ks_test::write_file(dir / "unknown.flac", bytes);
  auto src = Source::open(dir / "unknown.flac");
  ASSERT_TRUE(src) << src.error().display();
  EXPECT_EQ(src->frames(), 0u);
  std::vector<float> out;
  ASSERT_TRUE(src->read_frames_into(143000, 150000, out));
  EXPECT_EQ(out.size(), 1000u * 6);
  EXPECT_EQ(src->counters().reopens, 0u);
}

TEST(SourceRead, ReopenStartsAgainAtFrameZero) {
  auto src = Source::open(fixtures() / "cbr.mp3");
  ASSERT_TRUE(src);
  std::vector<float> first, again;
  ASSERT_TRUE(src->read_frames_into(0, 3000, first));
  ASSERT_TRUE(src->read_frames_into(3000, 3500, again));
  ASSERT_TRUE(src->reopen());
  ASSERT_TRUE(src->read_frames_into(0, 3000, again));
  EXPECT_EQ(first, again);
  EXPECT_EQ(src->counters().seeks, 0u);
}

TEST(SourceRead, FailedReopenLeavesTheSourceUsable) {
  const ks_test::TempDir dir;
  fs::copy_file(fixtures() / "pcm16.wav", dir / "gone.wav");
  auto src = Source::open(dir / "gone.wav");
  ASSERT_TRUE(src);
  std::vector<float> before, after;
  ASSERT_TRUE(src->read_frames_into(0, 1000, before));
  fs::remove(dir / "gone.wav");
  auto r = src->reopen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AudioError::Kind::unreadable);
  // The open file is still there to read from.
  ASSERT_TRUE(src->read_frames_into(1000, 2000, after));
  EXPECT_EQ(after.size(), 1000u);
  EXPECT_EQ(src->frames(), 144000u);
}

}  // namespace
