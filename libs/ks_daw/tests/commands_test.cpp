/*
 * Checks that the lookup from a PTSL command number to its name agrees with a table of 21 known
 * pairs and gives one fixed Russian text for the other numbers tried. The table is walked first
 * and its ids are collected. The sweep that follows uses that set to tell the known numbers from
 * the unknown ones.
 */
#include "ks_daw/protools/commands.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string_view>

namespace {

namespace commands = ks_daw::protools::commands;

TEST(PtslCommands, NamesEveryKnownIdAndOnlyThose) {
  struct Case {
    std::uint32_t id;
    std::string_view name;
  };
  const Case known[] = {
      {3, "GetTrackList"},
      {6, "TrimToSelection"},
      {7, "CreateFadesBasedOnPreset"},
      {30, "ExportSessionInfoAsText"},
      {35, "GetSessionSampleRate"},
      {36, "GetSessionBitDepth"},
      {38, "GetSessionTimeCodeRate"},
      {43, "GetSessionPath"},
      {70, "RegisterConnection"},
      {73, "SelectTracksByName"},
      {74, "GetEditMode"},
      {75, "SetEditMode"},
      {79, "GetEditModeOptions"},
      {80, "SetEditModeOptions"},
      {81, "SetTimelineSelection"},
      {82, "GetTimelineSelection"},
      {123, "ImportAudioToClipList"},
      {124, "SpotClipsByID"},  // capital D
      {125, "GetClipList"},
      {127, "CreateAudioClips"},
      {131, "GetEditSelection"},
  };
  std::set<std::uint32_t> ids;
  for (const auto& c : known) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(commands::name(c.id), c.name);
    ids.insert(c.id);
  }
  // A set drops repeats, so a size of 21 shows that no id stands in the table twice.
  EXPECT_EQ(ids.size(), 21u);
  // Every other number up to well past the table, and the largest, is unknown.
  for (std::uint32_t id = 0; id < 300; ++id) {
    if (ids.contains(id)) continue;
    SCOPED_TRACE(id);
    EXPECT_EQ(commands::name(id), "неизвестная команда");
  }
  EXPECT_EQ(commands::name(0xFFFFFFFFu), "неизвестная команда");
}

}  // namespace
