// The DAW state after joystick steps, and the spot guard the DAW watch pauses for.
#include <atomic>
#include <barrier>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_host.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_daw/link.hpp"
#include "ks_daw/error.hpp"
#include "ks_daw/types.hpp"
#include "state/state.hpp"

namespace kestrun::state {
namespace {

using ks_core::testing::TempDir;
using Step = std::expected<ks_daw::NavOutcome, ks_daw::DawError>;

ks_daw::NavTrack track(std::string name, std::string kind, std::optional<std::string> color) {
  ks_daw::NavTrack t;
  // The id has to be built before the next line moves the name away. Equal names give equal ids,
  // so repeating a step repeats the whole track.
  t.id = "{" + name + "}";
  t.name = std::move(name);
  t.kind = std::move(kind);
  t.color = std::move(color);
  t.format = ks_daw::TrackFormat::mono();
  return t;
}

Step moved(ks_daw::NavTrack t) { return ks_daw::Moved{std::move(t), 1}; }

// The rows share one state and run in order, each starting from what the rows before it left, so
// they cannot be shuffled. The cursor at 480000, for example, has to survive the edge and the
// failed step.
TEST(UpdateDawState, StepsChangeOnlyWhatTheyMovedAndRepeatsAnswerNothing) {
  TempDir dir;
  const auto state = AppState::open(dir.path(), true);
  struct Row {
    const char* what;
    Step step;
    bool changed;
    // The stored state's fields afterwards.
    std::optional<std::string> target, color, error;
    std::uint64_t cursor, end;
  };
  // A track that is not audio clears the target and its colour and puts this message in their
  // place. Going back to an audio track clears the message again.
  const std::string not_audio = R"({"code":"daw.notAudioTrack","params":{"track":"Click"}})";
  const Row rows[] = {
      {"onto SFX 3", moved(track("SFX 3", "Audio", "#3366cc")), true, "SFX 3", "#3366cc", std::nullopt, 0, 0},
      {"onto a MIDI track", moved(track("Click", "MIDI", "#ff0000")), true, std::nullopt, std::nullopt, not_audio, 0, 0},
      {"MIDI again", moved(track("Click", "MIDI", "#ff0000")), false, std::nullopt, std::nullopt, not_audio, 0, 0},
      {"back onto SFX 3", moved(track("SFX 3", "Audio", "#3366cc")), true, "SFX 3", "#3366cc", std::nullopt, 0, 0},
      {"SFX 3 again", moved(track("SFX 3", "Audio", "#3366cc")), false, "SFX 3", "#3366cc", std::nullopt, 0, 0},
      // Only the colour differs: still a change the page must see.
      {"SFX 3 recoloured", moved(track("SFX 3", "Audio", "#00aa00")), true, "SFX 3", "#00aa00", std::nullopt, 0, 0},
      {"no colour", moved(track("SFX 3", "Audio", std::nullopt)), true, "SFX 3", std::nullopt, std::nullopt, 0, 0},
      {"cursor to 480000", ks_daw::CursorMoved{480000, 1}, true, "SFX 3", std::nullopt, std::nullopt, 480000, 480000},
      {"cursor there again", ks_daw::CursorMoved{480000, -1}, false, "SFX 3", std::nullopt, std::nullopt, 480000,
       480000},
      {"edge", ks_daw::Edge{}, false, "SFX 3", std::nullopt, std::nullopt, 480000, 480000},
      {"failed step", std::unexpected(ks_daw::DawError::not_running("stumm")), false, "SFX 3", std::nullopt,
       std::nullopt, 480000, 480000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const dto::DawState before = state->last_daw_state();
    // The answer holds the new state when the step changed something and is empty otherwise, so
    // the caller can pass on a change without comparing states itself.
    const auto got = state->update_daw_state(row.step);
    const dto::DawState after = state->last_daw_state();
    EXPECT_EQ(got.has_value(), row.changed);
    if (got) {
      EXPECT_EQ(*got, after);
    } else {
      EXPECT_EQ(after, before);
    }
    EXPECT_EQ(after.target_track, row.target);
    EXPECT_EQ(after.track_color, row.color);
    EXPECT_EQ(after.track_error, row.error);
    EXPECT_EQ(after.cursor, row.cursor);
    EXPECT_EQ(after.selection_end, row.end);
    EXPECT_EQ(after.link, dto::DawLinkState::disconnected);  // a step never touches the link
  }
}

// Four threads set the same state in each round, two through joystick steps and two through
// readings; one of them, whichever comes first, reports it.
TEST(UpdateDawState, ConcurrentWritersReportEachChangeOnce) {
  TempDir dir;
  const auto state = AppState::open(dir.path(), true);
  constexpr int kThreads = 4;
  constexpr std::uint64_t kRounds = 300;
  // Lets the four threads into a round together, so they compete for the same change. No thread
  // gets ahead into the next round, which would set a later cursor while others still write the
  // earlier one.
  std::barrier round(kThreads);
  std::vector<std::atomic<int>> reported(kRounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (std::uint64_t r = 1; r <= kRounds; ++r) {
        round.arrive_and_wait();
        bool changed = false;
        if (t % 2 == 0) {
          changed = state->update_daw_state(ks_daw::CursorMoved{r * 1000, 1}).has_value();
        } else {
          // The other fields keep their defaults, as they do when a cursor step is applied to the
          // fresh state. Both kinds of writer therefore produce equal states; a difference in one
          // field would make each of them report a change.
          dto::DawState s;
          s.cursor = r * 1000;
          s.selection_end = r * 1000;
          changed = state->remember_daw_state(s);
        }
        // Rounds count from 1 because a cursor of 0 equals the initial state and would be reported
        // by nobody. Round 1 is stored at index 0.
        if (changed) reported[r - 1].fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Zero would mean a lost change, and two would mean that comparing and storing the state are not
  // one step under the lock.
  for (std::uint64_t r = 0; r < kRounds; ++r) EXPECT_EQ(reported[r].load(), 1) << "round " << r + 1;
  EXPECT_EQ(state->last_daw_state().cursor, kRounds * 1000);
}

TEST(SpotBusy, OverlappingGuardsKeepItBusyUntilBothAreGoneInEitherOrder) {
  TempDir dir;
  const auto state = AppState::open(dir.path(), true);
  // Both passes use one state, so the second also shows that the first left no guard counted.
  for (const bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "first ends first" : "second ends first");
    EXPECT_FALSE(state->spot_busy());
    // The optional lets the test end a guard at a chosen moment with reset().
    std::optional<SpotBusy> first(state->spot_started());
    std::optional<SpotBusy> second(state->spot_started());
    EXPECT_TRUE(state->spot_busy());
    (first_ends_first ? first : second).reset();
    EXPECT_TRUE(state->spot_busy()) << "a spot is still at work";
    (first_ends_first ? second : first).reset();
    EXPECT_FALSE(state->spot_busy());
  }
}

TEST(SpotBusy, AHandedOnGuardCountsOnce) {
  TempDir dir;
  const auto state = AppState::open(dir.path(), true);
  SpotBusy spot = state->spot_started();
  SpotBusy fades = std::move(spot);  // the spot hands it to its follow-up
  spot.release();                    // a moved-from guard ends nothing
  EXPECT_TRUE(state->spot_busy());
  SpotBusy other = state->spot_started();
  // Two guards are live before this line. The one held by other ends, and the one from fades takes
  // its place, so one remains and the state stays busy.
  other = std::move(fades);  // assigning over a live guard ends that one
  EXPECT_TRUE(state->spot_busy());
  other.release();
  // Releasing the same guard twice must not end a second spot; the call finds nothing left to give
  // back.
  other.release();
  EXPECT_FALSE(state->spot_busy());
}

TEST(OpenState, TheDawLinkWaitsOnTheClockGivenElseOnTheSteadyOne) {
  testing::HostOptions options;
  options.daw_on_clock = true;
  testing::CommandHost manual(std::move(options));
  // The addresses are compared because it must be the very clock the test moves by hand, not
  // another of the same type.
  EXPECT_EQ(&manual.state().daw().clock(), &manual.clock());
  testing::CommandHost steady;
  EXPECT_NE(dynamic_cast<const ks_runtime::SteadyClock*>(&steady.state().daw().clock()), nullptr);
}

}  // namespace
}  // namespace kestrun::state
