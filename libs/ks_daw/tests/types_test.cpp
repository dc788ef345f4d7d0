/*
 * Checks the small rules of the record types, mostly as tables of cases run in a loop with the
 * case named in the trace. Session paths, track formats, fade presets, track targets, spot
 * requests and the JSON form of the neighbour policy are tested on values alone, with no
 * workstation and no files on disk. The tables include near misses such as wrong case, a missing
 * prefix or an empty text, since exact comparison is part of what the types promise.
 */
#include "ks_daw/types.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ks_core/json.hpp"
#include "print.hpp"

namespace {

using ks_daw::DawSession;
using ks_daw::TrackFormat;

TEST(DawSession, NameAndAudioFilesFolder) {
  // Before, a session path without a folder of its own put the spot's files under the working
  // folder ("./Audio Files"); such a path is refused now.
  struct Case {
    std::string path;
    std::string name;
    std::optional<std::string> audio_dir;  // none: refused as bad_session_path
  };
  const Case cases[] = {
      {"/Sessions/Demo/Demo.ptx", "Demo", "/Sessions/Demo/Audio Files"},
      {"Demo.ptx", "Demo", std::nullopt},  // a bare file name: relative
      {"Sessions/Demo/Demo.ptx", "Demo", std::nullopt},
      {"./Demo.ptx", "Demo", std::nullopt},
      {"", "", std::nullopt},
      {"/", "", std::nullopt},                              // the root has no folder of its own
      {"//", "", std::nullopt},                             // nor when written twice
      {"/Sessions/.ptx", ".ptx", "/Sessions/Audio Files"},  // a leading dot alone is part of the stem
      {"/Sessions/Demo v2.1.ptx", "Demo v2.1", "/Sessions/Audio Files"},
      {"/Sessions/..", "", "/Sessions/Audio Files"},
      {"/Demo.ptx", "Demo", "/Audio Files"},                            // a session right under the root
      {"/Sessions/\xff.ptx", "\xef\xbf\xbd", "/Sessions/Audio Files"},  // invalid UTF-8 replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const DawSession s{c.path, 48000, 24, 25.0, {2025, 6, 0}};
    EXPECT_EQ(s.name(), c.name);
    const auto dir = s.audio_files_dir();
    if (c.audio_dir) {
      ASSERT_TRUE(dir) << dir.error().display();
      EXPECT_EQ(*dir, std::filesystem::path(*c.audio_dir));
    } else {
      ASSERT_FALSE(dir) << dir->string();
      EXPECT_EQ(dir.error().kind, ks_daw::DawError::Kind::bad_session_path);
      // The error carries the path as it was given, so a message can show it.
      EXPECT_EQ(dir.error().path, c.path);
      EXPECT_EQ(ui(dir.error()).code, "daw.badSessionPath");
    }
  }
}

// TFormat_Quad and Quad share the label Quad but stay different formats, because `other` keeps the
// raw text and only label() drops the prefix.
TEST(TrackFormat, ParseLabelAndChannels) {
  using Kind = TrackFormat::Kind;
  struct Case {
    std::string text;
    Kind kind;
    std::string label;
    std::optional<std::uint16_t> channels;
  };
  const Case cases[] = {
      {"TFormat_Mono", Kind::mono, "моно", 1},
      {"TFormat_Stereo", Kind::stereo, "стерео", 2},
      {"TFormat_5_1", Kind::five_one, "5.1", 6},
      {"tformat_mono", Kind::other, "tformat_mono", std::nullopt},    // exact comparison, case counts
      {" TFormat_Mono", Kind::other, " TFormat_Mono", std::nullopt},  // no trimming
      {"", Kind::other, "", std::nullopt},
      {"TFormat_Quad", Kind::other, "Quad", std::nullopt},
      {"Quad", Kind::other, "Quad", std::nullopt},
      {"TFormat_TFormat_7_1", Kind::other, "TFormat_7_1", std::nullopt},  // one prefix only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = TrackFormat::parse(c.text);
    EXPECT_EQ(f.kind, c.kind);
    // The text is filled for `other` alone; for the three known kinds the kind says it all.
    if (c.kind == Kind::other) {
      EXPECT_EQ(f.text, c.text);
    }
    EXPECT_EQ(f.label(), c.label);
    EXPECT_EQ(f.channels(), c.channels);
  }
}

TEST(FadeJob, PresetsAreDistinctInFirstSeenOrder) {
  using ks_daw::FadeKind;
  using ks_daw::FadeOp;
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> presets;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"repeat and none", {"KS Lin In", std::nullopt, "KS Lin In"}, {"KS Lin In", "последние настройки"}},
      {"none first", {std::nullopt, "B", std::nullopt, "A"}, {"последние настройки", "B", "A"}},
      {"exact comparison", {"ks lin in", "KS Lin In"}, {"ks lin in", "KS Lin In"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks_daw::FadeJob job;
    std::uint64_t at = 0;
    // The comma keeps both steps in the unbraced loop body. Fades get the ranges 0 to 10, 100 to
    // 110 and so on, so repeated presets differ in position and must be merged by name alone.
    for (const auto& p : c.presets) job.ops.push_back(FadeOp{p, at, at + 10, FadeKind::in}), at += 100;
    EXPECT_EQ(job.presets(), c.want);
  }
}

TEST(NavTrack, TargetOnlyForAudioTracks) {
  ks_daw::NavTrack track{"t7", "SFX 3", "Audio", "#ff0000", "FX", TrackFormat::stereo(), 7, false, false};
  const auto target = track.target();
  ASSERT_TRUE(target) << target.error().display();
  // Only id, name, colour and format carry over; the parent FX and the index 7 have no place in a
  // TrackRef.
  EXPECT_EQ(*target, (ks_daw::TrackRef{"t7", "SFX 3", "#ff0000", TrackFormat::stereo()}));

  // Lower-case audio and the empty text are refused too, as the kind is compared exactly. The
  // error holds the track's name, not the kind.
  for (const std::string kind : {"Aux", "BasicFolder", "audio", ""}) {
    SCOPED_TRACE(kind);
    track.kind = kind;
    const auto refused = track.target();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ks_daw::DawError::not_audio_track("SFX 3"));
  }
}

TEST(SpotRequest, ConstructorDefaultsAndBuilders) {
  ks_spot::SpotPlan plan;
  plan.clip_start = 480;
  const ks_daw::TrackRef track{"t1", "SFX 1", std::nullopt, TrackFormat::mono()};
  auto request = ks_daw::SpotRequest("/s/Audio Files/a.wav", 1, plan, track);
  EXPECT_EQ(request.file, "/s/Audio Files/a.wav");
  EXPECT_EQ(request.channels, 1);
  EXPECT_EQ(request.plan, plan);
  EXPECT_EQ(request.target, track);
  EXPECT_FALSE(request.restore);
  EXPECT_FALSE(request.fill);
  EXPECT_TRUE(request.restore_tracks.empty());
  EXPECT_TRUE(request.occupied.empty());
  EXPECT_FALSE(request.fade_in_preset);
  EXPECT_FALSE(request.fade_out_preset);
  EXPECT_FALSE(request.crossfade_preset);
  EXPECT_EQ(request.neighbours, ks_daw::NeighbourPolicy::trim);

  ks_spot::fill::FillPlan first;
  first.range_end = 100;
  ks_spot::fill::FillPlan second;
  second.range_end = 200;
  // The builders accept only an rvalue, hence the move. It leaves `request` moved from, so the
  // checks of the defaults must come before this chain.
  auto built = std::move(request)
                   .with_fade_in_preset("A")
                   .with_fade_in_preset("B")
                   .with_fade_out_preset("C")
                   .with_crossfade_preset("D")
                   .with_fill(first)
                   .with_fill(second)
                   .restoring_tracks({"SFX 1", "SFX 2"})
                   .restoring_tracks({"SFX 3"});
  EXPECT_EQ(built.fade_in_preset, "B");  // the second name replaces the first
  EXPECT_EQ(built.fade_out_preset, "C");
  EXPECT_EQ(built.crossfade_preset, "D");
  ASSERT_TRUE(built.fill);
  EXPECT_EQ(built.fill->range_end, 200u);
  // The later list replaces the first two names instead of being appended to them.
  EXPECT_EQ(built.restore_tracks, std::vector<std::string>{"SFX 3"});
}

TEST(NeighbourPolicy, JsonForms) {
  using ks_core::json::JsonError;
  using ks_daw::NeighbourPolicy;
  struct Case {
    std::string text;
    std::optional<NeighbourPolicy> want;
    // Not read in rows that expect a value; it only fills the field there.
    JsonError::Kind error = JsonError::Kind::wrong_type;
  };
  const Case cases[] = {
      {R"("trim")", NeighbourPolicy::trim},
      {R"("overlay")", NeighbourPolicy::overlay},
      {R"({"overlay":null})", NeighbourPolicy::overlay},
      {R"("Overlay")", std::nullopt, JsonError::Kind::invalid_value},
      {R"({"overlay":1})", std::nullopt, JsonError::Kind::wrong_type},
      {R"({"trim":null,"overlay":null})", std::nullopt, JsonError::Kind::wrong_type},
      {R"(0)", std::nullopt, JsonError::Kind::wrong_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text is valid JSON, so the parse result can be dereferenced directly and a failure
    // comes from the conversion, not the parser.
    const auto got = ks_daw::types::neighbour_policy_from_json(*ks_core::json::parse(c.text));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
      ks_core::json::Writer w;
      write(w, *got);
      // Both accepted forms are written back as the plain string: {"overlay":null} comes out as
      // "overlay".
      EXPECT_EQ(w.str(), "\"" + std::string(name(*got)) + "\"");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.error);
    }
  }
  const auto unknown = ks_daw::types::neighbour_policy_from_json(*ks_core::json::parse(R"("keep")"));
  ASSERT_FALSE(unknown);
  // The message must name the accepted values, which come from the same table that name() uses.
  EXPECT_NE(unknown.error().detail.find("«trim», «overlay»"), std::string::npos) << unknown.error().detail;
}

}  // namespace
