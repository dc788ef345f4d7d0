/*
 * Drives the mock DAW through its coroutine interface and checks what it returns, what state it
 * keeps and how it fails on request. A test passes a task to run, which blocks the test thread
 * until the runtime has produced the result; later calls on the same mock then show what earlier
 * ones changed, such as the target track, the placed ranges or the call record. Table tests build
 * a new Fixture per row so that no state carries over. The delayed fades test sets up its own
 * single-worker runtime, because there the number of threads matters.
 */
#include "ks_daw/mock/mock_daw.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ks_runtime/clock.hpp"
#include "ks_runtime/runtime.hpp"
#include "print.hpp"

namespace {

using namespace std::chrono_literals;
using ks_daw::DawError;
using ks_daw::TrackFormat;
using ks_daw::mock::MockDaw;
using ks_runtime::Task;

// Real time, independent of the manual clock. It limits how long a check waits for something that
// does not happen; a passing wait ends as soon as its result is there.
constexpr auto kBound = std::chrono::seconds(20);

// Runs one operation to its end on the runtime and hands back its result.
template <class T>
T run(ks_runtime::Runtime& rt, Task<T> task) {
  // Shared between this function and the coroutine, so the promise stays alive until the later of
  // the two lets go of it. The coroutine may still be finishing inside set_value when the caller
  // already has its result.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // The lambda captures nothing and takes its state as parameters, because parameters are moved
  // into the coroutine frame. Captures would stay in the lambda object, which is gone once run
  // returns.
  auto body = [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> { p->set_value(co_await std::move(t)); };
  rt.spawn_detached("test", body(std::move(task), promise));
  EXPECT_EQ(future.wait_for(kBound), std::future_status::ready);
  return future.get();
}

// Polls from the calling thread. The predicate is tested before the deadline, so a condition that
// already holds returns true at once, and false comes back only after a failed test past the 20
// seconds.
bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// The member order matters: daw's initialiser reads clock, so clock must be declared first.
// Destruction runs in reverse, so the runtime goes before the mock and the clock that its tasks
// use.
struct Fixture {
  std::shared_ptr<ks_runtime::ManualClock> clock = std::make_shared<ks_runtime::ManualClock>();
  std::shared_ptr<MockDaw> daw = std::make_shared<MockDaw>(clock);
  ks_runtime::Runtime rt;
};

ks_daw::DawSession demo_session() {
  return ks_daw::DawSession{"/data/mock/mock-session/Kestrun Demo/Kestrun Demo.ptx", 48000, 24, 25.0, {2026, 4, 0}};
}

// A one-second stereo spot whose planned range is [start, end).
ks_daw::SpotRequest spot_request(std::uint64_t start, std::uint64_t end) {
  // Start must not exceed end: the length is an unsigned difference, so 200 - 100 gives 100, but a
  // reversed pair would wrap to a huge value.
  ks_spot::SpotPlan p;
  p.clip_start = start;
  p.clip_len = end - start;
  p.render_start = start;
  return ks_daw::SpotRequest(
             "/a.wav", 2, p,
             ks_daw::TrackRef{std::string(ks_daw::mock::kSfx3Id), "SFX 3", std::nullopt, TrackFormat::stereo()})
      .restoring_tracks({});
}

TEST(MockDaw, DemoSessionAfterConstruction) {
  Fixture f;
  f.daw->with_session(demo_session());
  EXPECT_EQ(ks_daw::mock::kSfx3Id.size(), 37u);
  auto session = run(f.rt, f.daw->connect());
  ASSERT_TRUE(session.has_value());
  const auto want = demo_session();
  EXPECT_EQ(session->path, want.path);
  EXPECT_EQ(session->sample_rate, 48000u);
  EXPECT_EQ(session->bit_depth, 24);
  EXPECT_EQ(session->frame_rate, 25.0);
  EXPECT_EQ(session->host, (ks_daw::HostVersion{2026, 4, 0}));
  auto target = run(f.rt, f.daw->target_track());
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target,
            (ks_daw::TrackRef{std::string(ks_daw::mock::kSfx3Id), "SFX 3", std::nullopt, TrackFormat::stereo()}));
  auto cursor = run(f.rt, f.daw->cursor());
  ASSERT_TRUE(cursor.has_value());
  // An empty selection stands for the cursor: both ends are equal. At 48000 samples per second,
  // 173391360 is 3612.32 s, which at 25 frames per second reads 01:00:12:08.
  EXPECT_EQ(*cursor, (ks_daw::TimelineSelection{173391360, 173391360}));
  auto tracks = run(f.rt, f.daw->track_list());
  ASSERT_TRUE(tracks.has_value());
  ASSERT_EQ(tracks->size(), 10u);
  // Track indexes count from 1 and follow the list order without gaps, so position 0 holds index
  // 1. The hidden and closed tracks checked below are part of this numbering too.
  for (std::size_t i = 0; i < tracks->size(); ++i) EXPECT_EQ((*tracks)[i].index, i + 1);
  EXPECT_EQ((*tracks)[0].id, "{mock-1}");
  EXPECT_TRUE((*tracks)[4].hidden);
  EXPECT_FALSE((*tracks)[8].open);
  EXPECT_EQ((*tracks)[9].parent, std::optional<std::string>("Archive"));
  auto bounds = run(f.rt, f.daw->clip_boundaries("SFX 3"));
  ASSERT_TRUE(bounds.has_value());
  EXPECT_TRUE(bounds->empty());
  auto indexed = run(f.rt, f.daw->selected_tracks_indexed());
  ASSERT_TRUE(indexed.has_value());
  EXPECT_EQ(*indexed, (std::vector<ks_daw::IndexedTrack>{{"SFX 3", 4}}));
  // One record per operation run above: connect, target_track, cursor, track_list, clip_boundaries
  // and selected_tracks_indexed. The with_session call is setup and adds no record.
  EXPECT_EQ(f.daw->calls().size(), 6u);
}

TEST(MockDaw, SelectTrack) {
  struct Case {
    const char* name;
    bool found;
    std::string want_name;
    TrackFormat want_format;
  };
  // Selecting is not limited to audio tracks: FX carries the format TFormat_None and is still
  // accepted. The row that fails expects SFX 3, the initial target, because a failed selection
  // must leave the old one in place.
  const Case cases[] = {
      {"Ambience", true, "Ambience", TrackFormat::five_one()},
      {"FX", true, "FX", TrackFormat::other("TFormat_None")},
      {"Nowhere", false, "SFX 3", TrackFormat::stereo()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto sel = run(f.rt, f.daw->select_track(c.name));
    if (c.found) {
      EXPECT_TRUE(sel.has_value());
    } else {
      ASSERT_FALSE(sel.has_value());
      EXPECT_EQ(sel.error(), DawError::command("мок: нет дорожки «Nowhere»", "SelectTracksByName", 73));
    }
    auto target = run(f.rt, f.daw->target_track());
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->name, c.want_name);
    EXPECT_EQ(target->format, c.want_format);
  }
}

TEST(MockDaw, SpotsMakeBoundariesAndOccupiedRanges) {
  struct Case {
    const char* name;
    std::pair<std::uint64_t, std::uint64_t> first, second;
    std::vector<std::uint64_t> bounds;
  };
  // Boundaries are the sorted distinct edges of the placed clips, while the occupied list keeps
  // one range per spot in placing order. So 100-200 and 150-300 give the edges 100, 150, 200, 300,
  // and the same range twice gives just 100, 200 but two equal occupied ranges.
  const Case cases[] = {{"overlapping", {100, 200}, {150, 300}, {100, 150, 200, 300}},
                        {"the same twice", {100, 200}, {100, 200}, {100, 200}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto a = run(f.rt, f.daw->spot(spot_request(c.first.first, c.first.second)));
    ASSERT_TRUE(a.has_value()) << a.error().display();
    EXPECT_EQ(a->clip_ids, (std::vector<std::string>{"mock-clip-0", "mock-clip-1"}));
    EXPECT_EQ(a->placed_len, c.first.second - c.first.first);
    EXPECT_EQ(a->step_count, 3u);
    auto b = run(f.rt, f.daw->spot(spot_request(c.second.first, c.second.second)));
    ASSERT_TRUE(b.has_value());
    auto bounds = run(f.rt, f.daw->clip_boundaries("SFX 3"));
    ASSERT_TRUE(bounds.has_value());
    EXPECT_EQ(*bounds, c.bounds);
    auto occ = run(f.rt, f.daw->occupied({}));
    ASSERT_TRUE(occ.has_value());
    EXPECT_EQ(*occ,
              (std::vector<ks_daw::TimelineRange>{{c.first.first, c.first.second}, {c.second.first, c.second.second}}));
  }
}

TEST(MockDaw, FailureSwitches) {
  using namespace ks_daw::mock;
  struct Case {
    const char* name;
    MockFailure failure;
    // True when connect, prepare, spot and select_track must each return `want`. Otherwise connect
    // and select_track succeed, and the error is expected from prepare for shuffle or from spot
    // for the refused spot.
    bool blocks_all;
    DawError want;
  };
  const Case cases[] = {
      {"disconnected", Disconnected{}, true, DawError::not_running("мок: соединение отключено")},
      {"no session", NoSession{}, true, DawError::no_session()},
      {"old version", OldVersion{{2024, 10, 2}}, true, DawError::old_version({2024, 10, 2}, {2025, 6, 0})},
      {"shuffle", Shuffle{}, false, DawError::shuffle()},
      {"spot refused", SpotRefused{"нет места"}, false, DawError::command("нет места", "SpotClipsByID", 124)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.daw->set_failure(c.failure);
    // The four operations run before the first assertion, so the count below covers exactly these
    // calls. The later occupied call comes after the count and does not disturb it.
    auto conn = run(f.rt, f.daw->connect());
    auto prep = run(f.rt, f.daw->prepare());
    auto spot = run(f.rt, f.daw->spot(spot_request(100, 200)));
    auto sel = run(f.rt, f.daw->select_track("FX"));
    EXPECT_EQ(f.daw->calls().size(), 4u);  // failed calls are recorded too
    if (c.blocks_all) {
      // ASSERT rather than EXPECT: error() may be read only when the result holds no value, so the
      // test has to stop here if the call succeeded.
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error(), c.want);
      ASSERT_FALSE(sel.has_value());
      EXPECT_EQ(sel.error(), c.want);
    } else {
      EXPECT_TRUE(conn.has_value());
      EXPECT_TRUE(sel.has_value());
    }
    if (c.blocks_all || std::holds_alternative<Shuffle>(c.failure)) {
      ASSERT_FALSE(prep.has_value());
      EXPECT_EQ(prep.error(), c.want);
    }
    if (c.blocks_all || std::holds_alternative<SpotRefused>(c.failure)) {
      ASSERT_FALSE(spot.has_value());
      EXPECT_EQ(spot.error(), c.want);
      // The failure is still switched on, so this query may itself return an error. Emptiness is
      // checked only when there is a list to look at.
      auto occ = run(f.rt, f.daw->occupied({}));
      if (occ) {
        EXPECT_TRUE(occ->empty());  // a refused spot leaves nothing behind
      }
    }
  }
}

// Refused fades do not fail the operation: the call succeeds and the refusal comes back as a
// single warning, made of the command name and the given text.
TEST(MockDaw, FadesRefusedWarnsOnce) {
  Fixture f;
  f.daw->set_failure(ks_daw::mock::FadesRefused{"нет пресета"});
  auto got = run(f.rt, f.daw->fades({}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<std::string>{"CreateFadesBasedOnPreset: нет пресета"});
}

TEST(MockDaw, DelayedFadesWaitOnTheClockWithoutBlockingTheRuntime) {
  auto clock = std::make_shared<ks_runtime::ManualClock>();
  auto daw = std::make_shared<MockDaw>(clock);
  daw->set_fade_delay(1s);
  ks_runtime::RuntimeOptions one;
  // With a single worker, a fade wait that blocked its thread would leave none for the cursor call
  // below, and that call could not finish.
  one.workers = 1;
  ks_runtime::Runtime rt(one);
  std::promise<std::expected<std::vector<std::string>, DawError>> fades;
  auto fades_done = fades.get_future();
  auto wait_fades = [](std::shared_ptr<MockDaw> d,
                       std::promise<std::expected<std::vector<std::string>, DawError>>& p) -> Task<void> {
    // A named job: g++ 12 mishandles a temporary argument inside a co_await expression.
    ks_daw::FadeJob job;
    p.set_value(co_await d->fades(std::move(job)));
  };
  rt.spawn_detached("fades", wait_fades(daw, fades));
  // Wait until the fade sleeps on the clock before moving it. If the time advanced first, the
  // one-second delay would be counted from the later moment and the exact limits below would not
  // hold.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  // The only worker still runs other tasks while the fades wait.
  auto other = run(rt, daw->cursor());
  EXPECT_TRUE(other.has_value());
  clock->advance(999ms);
  // At 999 ms of 1000 the fades must still be pending. The 10 ms of real time give the worker a
  // chance to finish too early; the last manual millisecond then releases it.
  EXPECT_EQ(fades_done.wait_for(10ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(fades_done.wait_for(kBound), std::future_status::ready);
  auto got = fades_done.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

}  // namespace

namespace {

TEST(MockDaw, CallsKeepTheirArgumentsAndStateChanges) {
  Fixture f;
  auto restored = run(f.rt, f.daw->restore_selection(10, 20));
  EXPECT_TRUE(restored.has_value());
  auto spotted = run(f.rt, f.daw->spot(spot_request(100, 200)));
  ASSERT_TRUE(spotted.has_value());
  auto selected = run(f.rt, f.daw->select_track("SFX 1"));
  EXPECT_TRUE(selected.has_value());
  auto prep = run(f.rt, f.daw->prepare());
  ASSERT_TRUE(prep.has_value());
  EXPECT_EQ(prep->target.track.name, "SFX 1");
  EXPECT_EQ(prep->target.texts, std::vector<std::string>{"SFX 1"});
  EXPECT_EQ(prep->selection, (ks_daw::TimelineSelection{10, 20}));
  // The spot went to SFX 3 while SFX 1 is the target now, so the flag says that clips may be
  // there, not that this track received one.
  EXPECT_TRUE(prep->may_hold_clips);

  // Kept in a named variable because the get_if pointers below point into its elements. Records
  // stand in call order, and each is a variant whose alternative tells which operation ran.
  const auto calls = f.daw->calls();
  ASSERT_EQ(calls.size(), 4u);
  const auto* restore = std::get_if<ks_daw::mock::call::RestoreSelection>(&calls[0]);
  ASSERT_NE(restore, nullptr);
  EXPECT_EQ(restore->in_time, 10u);
  EXPECT_EQ(restore->out_time, 20u);
  const auto* spot = std::get_if<ks_daw::mock::call::Spot>(&calls[1]);
  ASSERT_NE(spot, nullptr);
  ASSERT_NE(spot->request, nullptr);
  EXPECT_EQ(spot->request->plan.clip_start, 100u);
  const auto* select = std::get_if<ks_daw::mock::call::SelectTrack>(&calls[2]);
  ASSERT_NE(select, nullptr);
  EXPECT_EQ(select->name, "SFX 1");
  EXPECT_TRUE(std::holds_alternative<ks_daw::mock::call::Prepare>(calls[3]));
}

TEST(MockDaw, RefusedPlanIsReturnedAndPlacesNothing) {
  Fixture f;
  auto r = spot_request(100, 200);
  r.channels = 1;  // a mono sound for the stereo track
  auto got = run(f.rt, f.daw->spot(std::move(r)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, DawError::Kind::format_mismatch);
  // SFX 3 is the track the request named, so an empty list here shows that the format check came
  // before anything was placed.
  auto bounds = run(f.rt, f.daw->clip_boundaries("SFX 3"));
  ASSERT_TRUE(bounds.has_value());
  EXPECT_TRUE(bounds->empty());
}

}  // namespace
