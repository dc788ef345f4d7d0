/*
 * Checks the navigation helpers, which work on plain values without a DAW or a runtime. One group
 * reads and writes the move made after a spot as JSON. Another walks track lists and clip
 * boundaries: hidden tracks and closed folders drop out, and a walk stops at the ends. The last
 * group covers how key presses are gathered: a press that returns true obliges the caller to run a
 * series, take hands over the steps collected so far, and a take of 0 ends that series. Tracks and
 * boundaries are counted as separate axes.
 */
#include "ks_daw/nav.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ks_core/json.hpp"
#include "print.hpp"

namespace {

using ks_core::json::JsonError;
using ks_daw::AfterSpot;

TEST(AfterSpot, ReadsAStringOrASingleKeyObjectWithNull) {
  struct Case {
    std::string text;
    std::optional<AfterSpot> want;
    // Read only when `want` is empty, so the rows that succeed leave the default.
    JsonError::Kind error = JsonError::Kind::wrong_type;
  };
  // The two error kinds separate shape from content. An unknown name is invalid_value both as a
  // string and as a key, while a wrong shape is wrong_type, and so is a known key whose value is
  // not null.
  const Case cases[] = {
      {R"("none")", AfterSpot::none},
      {R"("down")", AfterSpot::down},
      {R"("up")", AfterSpot::up},
      {R"("right")", AfterSpot::right},
      {R"({"down":null})", AfterSpot::down},
      {R"("left")", std::nullopt, JsonError::Kind::invalid_value},
      {R"({"left":null})", std::nullopt, JsonError::Kind::invalid_value},
      {R"({"down":"x"})", std::nullopt, JsonError::Kind::wrong_type},
      {R"({})", std::nullopt, JsonError::Kind::wrong_type},
      {R"(null)", std::nullopt, JsonError::Kind::wrong_type},
      {R"(["down"])", std::nullopt, JsonError::Kind::wrong_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ks_daw::nav::after_spot_from_json(*ks_core::json::parse(c.text));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.error);
    }
  }
}

TEST(AfterSpot, UnknownNameListsTheVariantsInOrder) {
  const auto got = ks_daw::nav::after_spot_from_json(*ks_core::json::parse(R"("sideways")"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, JsonError::Kind::invalid_value);
  // Only fragments of the text are compared: the rejected name in guillemets and the accepted
  // names in their order. The wording around them is free to change.
  EXPECT_NE(got.error().detail.find("«sideways»"), std::string::npos) << got.error().detail;
  EXPECT_NE(got.error().detail.find("«none», «down», «up», «right»"), std::string::npos) << got.error().detail;
}

TEST(AfterSpot, WritesItsName) {
  for (const auto a : {AfterSpot::none, AfterSpot::down, AfterSpot::up, AfterSpot::right}) {
    ks_core::json::Writer w;
    // The unqualified call finds the writer through the namespaces of its arguments. Reading the
    // text back then proves that writer and reader agree on every one of the four names.
    write(w, a);
    SCOPED_TRACE(w.str());
    const auto back = ks_daw::nav::after_spot_from_json(*ks_core::json::parse(w.str()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
  }
  ks_core::json::Writer w;
  write(w, AfterSpot::right);
  EXPECT_EQ(w.str(), R"("right")");
}

}  // namespace

namespace {

using ks_daw::NavPending;
using ks_daw::NavTrack;
namespace nav = ks_daw::nav;

NavTrack track(std::uint32_t index, std::string name, std::string kind, std::optional<std::string> parent = {},
               bool open = true) {
  NavTrack t;
  // Must come before the name is moved on the next line; afterwards the parameter no longer holds
  // a reliable value and the id would be wrong.
  t.id = "id-" + name;
  t.name = std::move(name);
  t.kind = std::move(kind);
  t.parent = std::move(parent);
  t.index = index;
  t.open = open;
  return t;
}

// 1 FX folder, 2 SFX 1 and 3 SFX 2 inside it, 4 Bus, 5 Ambience.
std::vector<NavTrack> session_tracks(bool fx_open = true) {
  // A parent is given by the folder's name, not its id. With FX closed, both SFX tracks drop out
  // and the visible order is FX, Bus, Ambience.
  return {track(1, "FX", "BasicFolder", {}, fx_open), track(2, "SFX 1", "Audio", "FX"),
          track(3, "SFX 2", "Audio", "FX"), track(4, "Bus", "Aux"), track(5, "Ambience", "Audio")};
}

// Turns a null result into a dash, so the tables can hold plain strings and a missing neighbour is
// never dereferenced.
std::string name_of(const NavTrack* t) { return t ? t->name : "—"; }

TEST(Neighbour, StepsThroughVisibleTracksAndStopsAtTheEnds) {
  struct Case {
    bool fx_open;
    std::string from;
    std::int32_t steps;
    std::string want;  // "—": none
  };
  // Too many steps stop at the last track reached: SFX 1 plus 10 ends on Ambience. Starting on the
  // end itself gives none, since there is nowhere to go, and so do zero steps and an unknown name.
  // With FX closed, two steps up from Ambience pass Bus and land on FX.
  const Case cases[] = {
      {true, "SFX 1", 1, "SFX 2"},
      {true, "SFX 1", 2, "Bus"},
      {true, "SFX 1", 10, "Ambience"},
      {true, "SFX 1", -1, "FX"},
      {true, "SFX 1", -5, "FX"},
      {true, "FX", -1, "—"},
      {true, "Ambience", 1, "—"},
      {false, "Ambience", -1, "Bus"},
      {false, "Ambience", -2, "FX"},
      {false, "FX", 1, "Bus"},
      {true, "Nowhere", 1, "—"},
      {true, "SFX 1", 0, "—"},
      {true, "SFX 1", INT32_MIN, "FX"},  // no overflow of |steps|
      {true, "SFX 1", INT32_MAX, "Ambience"},
      // A track inside a closed folder still steps out of it.
      {false, "SFX 1", 1, "Bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + std::to_string(c.steps) + (c.fx_open ? "" : " (FX closed)"));
    const auto tracks = session_tracks(c.fx_open);
    EXPECT_EQ(name_of(nav::neighbour(tracks, c.from, c.steps)), c.want);
  }
}

TEST(Neighbour, SkipsHiddenTracksAndTracksInHiddenFolders) {
  auto tracks = session_tracks();
  tracks[3].hidden = true;  // Bus
  EXPECT_EQ(name_of(nav::neighbour(tracks, "SFX 2", 1)), "Ambience");
  tracks[0].hidden = true;  // FX, and with it SFX 1 and SFX 2
  // With Bus, FX and the folder's contents gone, Ambience is the only visible track left, so a
  // step up finds nothing.
  EXPECT_EQ(name_of(nav::neighbour(tracks, "Ambience", -1)), "—");
  EXPECT_EQ(name_of(nav::neighbour(tracks, "SFX 2", 1)), "Ambience");  // the current one may be invisible
}

TEST(Neighbour, AStepOntoAnotherTrackOfTheSameNameIsNone) {
  // The current track is known by name alone, and the walk starts from the first Dup. One step
  // gives Mid; two steps reach index 3, which bears the starting name, and that counts as no move.
  const std::vector<NavTrack> tracks = {track(1, "Dup", "Audio"), track(2, "Mid", "Audio"), track(3, "Dup", "Audio")};
  EXPECT_EQ(name_of(nav::neighbour(tracks, "Dup", 1)), "Mid");
  EXPECT_EQ(name_of(nav::neighbour(tracks, "Dup", 2)), "—");
}

TEST(Visible, OrdersByIndexAndSurvivesAFolderLoop) {
  std::vector<NavTrack> tracks = {track(3, "C", "Audio"), track(1, "A", "Audio"), track(2, "B", "Audio")};
  std::vector<std::string> names;
  for (const auto* t : nav::visible(tracks)) names.push_back(t->name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));

  // Two open folders inside each other: the walk gives up as visible instead of hanging.
  const std::vector<NavTrack> loop = {track(1, "X", "BasicFolder", "Y"), track(2, "Y", "BasicFolder", "X"),
                                      track(3, "In", "Audio", "X")};
  EXPECT_EQ(nav::visible(loop).size(), 3u);
  // Of two folders named alike the later decides: here the closed one.
  const std::vector<NavTrack> twice = {track(1, "F", "BasicFolder"), track(2, "F", "BasicFolder", {}, false),
                                       track(3, "In", "Audio", "F")};
  // A closed folder hides its contents, not itself: both F entries stay and In drops out, which
  // leaves 2 of 3.
  EXPECT_EQ(nav::visible(twice).size(), 2u);
}

TEST(AudioNeighbour, TakesTheNearestAudioTrackWhateverLiesBetween) {
  const auto tracks = session_tracks();
  EXPECT_EQ(name_of(nav::audio_below(tracks, "SFX 2")), "Ambience");  // Bus is an Aux
  EXPECT_EQ(name_of(nav::audio_above(tracks, "SFX 1")), "—");         // FX is a folder
  EXPECT_EQ(name_of(nav::audio_above(tracks, "Ambience")), "SFX 2");
  EXPECT_EQ(name_of(nav::audio_below(tracks, "Nowhere")), "—");
  // The temporary list lives until the end of the full expression, and name_of copies the name
  // before that, so the result does not depend on the list's lifetime.
  EXPECT_EQ(name_of(nav::audio_above(session_tracks(false), "Ambience")), "—");  // SFX 1/2 in the closed FX
}

TEST(Boundary, MovesFromTheCursorAndStopsAtTheEnds) {
  const std::vector<std::uint64_t> list = {100, 200, 300};
  struct Case {
    std::uint64_t cursor;
    std::int32_t steps;
    std::optional<std::uint64_t> want;
  };
  // The first step goes to the nearest boundary strictly beyond the cursor, further steps move
  // along the list, and the last one on that side is the limit. From 150, one step gives 200 or
  // 100; from 200, five steps stop at 300. Standing on or past the end in that direction gives
  // none, as do zero steps.
  const Case cases[] = {{200, 1, 300},          {200, 5, 300},          {200, -1, 100},      {200, -3, 100},
                        {300, 1, std::nullopt}, {50, -1, std::nullopt}, {50, 1, 100},        {150, 1, 200},
                        {150, -1, 100},         {200, 0, std::nullopt}, {0, INT32_MAX, 300}, {400, INT32_MIN, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cursor) + " " + std::to_string(c.steps));
    EXPECT_EQ(nav::boundary(list, c.cursor, c.steps), c.want);
  }
  EXPECT_EQ(nav::boundary({}, 10, 1), std::nullopt);
}

TEST(NavPress, FoldsPressesWhileASeriesRunsAndSaturates) {
  NavPending p;
  EXPECT_TRUE(nav::press(p, nav::Axis::tracks, 1));
  EXPECT_FALSE(nav::press(p, nav::Axis::tracks, 1));
  EXPECT_FALSE(nav::press(p, nav::Axis::tracks, 1));
  EXPECT_TRUE(nav::press(p, nav::Axis::boundaries, -1));  // the other axis is its own series
  // Three presses were folded into one sum, and the take empties the count. As it returned more
  // than 0, the series counts as still running, which is why the press after line up of INT32_MAX
  // returns false.
  EXPECT_EQ(nav::take(p, nav::Axis::tracks), 3);
  EXPECT_EQ(nav::take(p, nav::Axis::boundaries), -1);
  p.tracks_pending = INT32_MAX;
  EXPECT_FALSE(nav::press(p, nav::Axis::tracks, 1));
  EXPECT_EQ(p.tracks_pending, INT32_MAX);
}

// The bug: the pass that read 0 left the axis in flight until the series' guard was dropped, so
// a press in between was folded into a series that had already ended, and then cleared.
TEST(NavPress, APressAfterTheLastTakeStartsItsOwnSeries) {
  NavPending p;
  ASSERT_TRUE(nav::press(p, nav::Axis::tracks, 1));
  EXPECT_EQ(nav::take(p, nav::Axis::tracks), 1);
  EXPECT_EQ(nav::take(p, nav::Axis::tracks), 0);
  EXPECT_TRUE(nav::press(p, nav::Axis::tracks, 1));
  EXPECT_EQ(p.tracks_pending, 1);
}

TEST(NavPress, AbandonLeavesTheAxisIdle) {
  NavPending p;
  ASSERT_TRUE(nav::press(p, nav::Axis::boundaries, 1));
  (void)nav::press(p, nav::Axis::boundaries, 1);
  nav::abandon(p, nav::Axis::boundaries);
  // Equality with a fresh value shows that both the folded steps and the running mark are gone, so
  // the next press can start a series.
  EXPECT_EQ(p, NavPending{});
}

// Steps follow the order of the lists: up and left go towards smaller track indexes and positions,
// down and right towards larger ones.
TEST(NavDirection, MapsToItsAxisAndStep) {
  EXPECT_EQ(nav::axis(nav::Direction::up), nav::Axis::tracks);
  EXPECT_EQ(nav::axis(nav::Direction::down), nav::Axis::tracks);
  EXPECT_EQ(nav::axis(nav::Direction::left), nav::Axis::boundaries);
  EXPECT_EQ(nav::axis(nav::Direction::right), nav::Axis::boundaries);
  EXPECT_EQ(nav::step(nav::Direction::up), -1);
  EXPECT_EQ(nav::step(nav::Direction::down), 1);
  EXPECT_EQ(nav::step(nav::Direction::left), -1);
  EXPECT_EQ(nav::step(nav::Direction::right), 1);
}

}  // namespace
