#include "ks_audio/syncpoint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using ks_audio::AudioError;
using ks_audio::peaks::Level;
using ks_audio::peaks::Mipmap;
using ks_audio::peaks::MipmapBuilder;
using ks_audio::syncpoint::SampleReader;
using ks_audio::syncpoint::smart_sync;
using ks_audio::syncpoint::SmartSync;
using ks_audio::syncpoint::SyncKind;
using ks_core::model::FileMarker;

// A mono mipmap at 48 kHz whose finest points have these peaks (and RMS equal to the peak).
Mipmap by_peaks(const std::vector<float>& peaks) {
  Level l;
  for (const float p : peaks) l.points.push_back({-p, p, p});
  l.point_count = peaks.size();
  l.channels = 1;
  l.frames = peaks.size() * 64;
  return {{l}, 1, l.frames, 48000};
}

Mipmap of_samples(const std::vector<float>& s) {
  MipmapBuilder b(48000, 1);
  b.push(s);
  return std::move(b).finish().first;
}

SampleReader reader_of(const std::vector<float>& s, int* calls = nullptr) {
  return [&s, calls](std::uint64_t from, std::uint64_t to) -> std::expected<std::vector<float>, AudioError> {
    if (calls) ++*calls;
    return std::vector<float>(s.begin() + static_cast<std::ptrdiff_t>(from),
                              s.begin() + static_cast<std::ptrdiff_t>(to));
  };
}

const SampleReader kFailing = [](std::uint64_t, std::uint64_t) -> std::expected<std::vector<float>, AudioError> {
  return std::unexpected(AudioError::decode("x.wav", "damaged"));
};

// A hit after half a second of silence: a 150-sample ramp from 0, then a decaying ±1.
std::vector<float> drum_hit() {
  std::vector<float> s(24000, 0.0f);
  for (int j = 0; j < 150; ++j) s.push_back(static_cast<float>(j) / 150.0f);
  for (int t = 0; t < 24000 - 150; ++t) s.push_back(static_cast<float>((t % 2 ? -1.0 : 1.0) * std::exp(-t / 2400.0)));
  return s;
}

TEST(SmartSync, MarkersInsideTheRangeWinInListOrder) {
  const auto m = by_peaks(std::vector<float>(100, 0.0f));  // 6400 frames of silence
  const std::vector<FileMarker> markers = {{400, "late"}, {200, std::nullopt}, {6000, "end"}};
  const struct {
    std::uint64_t from, to;
    SmartSync want;
  } cases[] = {
      {0, 6400, {400, SyncKind::marker, "late"}},         // list order, not position
      {200, 300, {200, SyncKind::marker, std::nullopt}},  // at `from`
      {100, 200, {200, SyncKind::marker, std::nullopt}},  // at `to`
      {201, 399, {201, SyncKind::peak, std::nullopt}},    // none inside: silence
      {6000, 9000, {6000, SyncKind::marker, "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << ".." << c.to);
    EXPECT_EQ(smart_sync(m, c.from, c.to, markers, kFailing), c.want);
  }
}

TEST(SmartSync, ARangeAfterTheEndGivesTheFrameCount) {
  const auto hit = drum_hit();
  const struct {
    const char* name;
    Mipmap mipmap;
    std::vector<FileMarker> markers;
  } cases[] = {{"silence", by_peaks(std::vector<float>(10, 0.0f)), {}},
               {"loud", of_samples(hit), {}},
               {"marker beyond", by_peaks(std::vector<float>(10, 0.5f)), {{9000, "x"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = smart_sync(c.mipmap, c.mipmap.frames + 100, c.mipmap.frames + 900, c.markers, reader_of(hit));
    EXPECT_EQ(got.frame, c.mipmap.frames);
    EXPECT_EQ(smart_sync(c.mipmap, 20, 10, c.markers, reader_of(hit)).frame, 20u);  // reversed: empty at 20
  }
}

TEST(SmartSync, SilenceOrNothingToReadGivesTheStart) {
  const struct {
    const char* name;
    Mipmap mipmap;
    std::uint64_t from, to;
  } cases[] = {{"digital silence", by_peaks(std::vector<float>(50, 0.0f)), 64, 3000},
               {"no level", Mipmap{{}, 1, 5000, 48000}, 64, 3000},
               // 64..64 covers no point; 70..70 would still cover point 1
               {"empty range", by_peaks(std::vector<float>(50, 0.5f)), 64, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const std::vector<float> none;
    EXPECT_EQ(smart_sync(c.mipmap, c.from, c.to, {}, reader_of(none, &calls)),
              (SmartSync{64, SyncKind::peak, std::nullopt}));
    EXPECT_EQ(calls, 0);
  }
}

TEST(SmartSync, ADrumHitIsAnAttackAtItsFirstSampleOverTheThreshold) {
  // The threshold is 1 % of the peak: the ramp's sample 2 (0.0133) is the first above it.
  const auto s = drum_hit();
  const auto m = of_samples(s);
  int calls = 0;
  EXPECT_EQ(smart_sync(m, 0, s.size(), {}, reader_of(s, &calls)), (SmartSync{24002, SyncKind::attack, std::nullopt}));
  EXPECT_EQ(calls, 1);
  // A failing reader keeps the first frame of the onset point.
  EXPECT_EQ(smart_sync(m, 0, s.size(), {}, kFailing), (SmartSync{24000, SyncKind::attack, std::nullopt}));
  // A range starting inside the ramp keeps the result inside the range.
  EXPECT_EQ(smart_sync(m, 24010, s.size(), {}, reader_of(s)).frame, 24010u);
}

TEST(SmartSync, ASlowSwellIsAPeakAtTheCentreOfTheLoudest50ms) {
  // A half-second rise and fall around frame 24032, the centre of point 375.
  std::vector<float> s(48064);
  for (std::size_t t = 0; t < s.size(); ++t) {
    const double e = std::max(0.0, 1.0 - std::fabs(double(t) - 24032.0) / 24000.0);
    s[t] = static_cast<float>(t % 2 ? -e : e);
  }
  int calls = 0;
  EXPECT_EQ(smart_sync(of_samples(s), 0, s.size(), {}, reader_of(s, &calls)),
            (SmartSync{24032, SyncKind::peak, std::nullopt}));
  EXPECT_EQ(calls, 0);
}

TEST(SmartSync, RiseWithin22PointsIsAnAttackAt48k) {
  // Points 200.. rise at half the peak for `rise` points, then the peak; the window of 39
  // points (half 19) first covers them all at point rise + 181.
  const struct {
    std::size_t rise;
    SmartSync want;
  } cases[] = {{22, {200 * 64, SyncKind::attack, std::nullopt}}, {23, {204 * 64 + 32, SyncKind::peak, std::nullopt}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rise);
    std::vector<float> peaks(400, 0.0f);
    for (std::size_t i = 0; i < c.rise; ++i) peaks[200 + i] = 0.5f;
    peaks[200 + c.rise] = 1.0f;
    EXPECT_EQ(smart_sync(by_peaks(peaks), 0, 400 * 64, {}, kFailing), c.want);
  }
}

TEST(SmartSync, NoiseFloorSpansFifteenPointsBeforeTheLead) {
  // Onset at point 150 (peak 10); points 133..147 hold a floor of 0.2 and point 132 a louder
  // 0.45, just outside the 15-point span. The threshold is 0.2 × 1.9952624 = 0.399, so the
  // reader's ramp (0.005 per sample from frame 148 × 64) crosses it at its sample 80.
  std::vector<float> peaks(300, 0.0f);
  for (std::size_t i = 133; i <= 147; ++i) peaks[i] = 0.2f;
  peaks[132] = 0.45f;
  peaks[150] = 10.0f;
  const auto m = by_peaks(peaks);
  std::vector<float> s(300 * 64, 0.0f);
  for (std::size_t j = 0; j < 192; ++j) s[148 * 64 + j] = static_cast<float>(j) * 0.005f;
  EXPECT_EQ(smart_sync(m, 0, 300 * 64, {}, reader_of(s)), (SmartSync{148 * 64 + 80, SyncKind::attack, std::nullopt}));
  EXPECT_EQ(smart_sync(m, 0, 300 * 64, {}, kFailing), (SmartSync{150 * 64, SyncKind::attack, std::nullopt}));
}

TEST(SyncKind, JsonStrings) {
  const struct {
    SyncKind kind;
    const char* json;
  } cases[] = {{SyncKind::marker, "\"marker\""}, {SyncKind::attack, "\"attack\""}, {SyncKind::peak, "\"peak\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ks_core::json::Writer w;
    ks_audio::syncpoint::write(w, c.kind);
    EXPECT_EQ(w.str(), c.json);
  }
}

}  // namespace
