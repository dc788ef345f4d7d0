/*
 * Drives one spot through Link against a fake workstation, a manual clock and fake planning and
 * render steps, and checks the result, the calls made and who holds the lock afterwards. A test
 * first sets answers and delays in SpotDaw and Steps, then starts a task on the one-worker runtime
 * and reads back the recorded calls and request. A successful spot carries the lock out in its
 * tail guard, so a test that wants another spot or a key press on the same link must release that
 * guard first. Delays pass only when the test advances the clock, which it does once the expected
 * number of sleepers is reached.
 */
#include "ks_daw/link_spot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_daw/link.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/runtime.hpp"
#include "ks_runtime/tests/support.hpp"

namespace {

using namespace std::chrono_literals;
using ks_daw::DawError;
using ks_daw::Link;
using ks_daw::Spotted;
using ks_runtime::ManualClock;
using ks_runtime::Task;
using ks_runtime::testing::eventually;
using ks_runtime::testing::Pending;
// The spot's own outcome. The runtime helpers wrap it once more, so a test checks `got` for "the
// task ended" and `*got` for "the spot succeeded".
template <class T>
using R = std::expected<T, DawError>;

// The track that the default preparation and placement name. Its name also appears in the recorded
// call "occupied SFX".
ks_daw::TrackRef sfx() { return {"id-SFX", "SFX", std::nullopt, ks_daw::TrackFormat::stereo()}; }

// The spot-side operations of a workstation, each answering what the test set and taking
// `after` on the manual clock; every other operation is not implemented here.
class SpotDaw final : public ks_daw::DawAdapter {
 public:
  // One scripted answer, repeatable because answer() copies the value out. With `after` at zero
  // the operation never touches the clock.
  template <class T>
  struct Op {
    R<T> value;
    std::chrono::milliseconds after{0};
  };

  // The default answers all succeed and fit together, so a test changes only the one it is about.
  // The times are in samples at the session rate of 48000.
  explicit SpotDaw(const ManualClock& clock) : clock_(clock) {
    connect_op.value = ks_daw::DawSession{"/S/Film.ptx", 48000, 24, 25.0, ks_daw::HostVersion{2025, 6, 0}};
    prepare_op.value = ks_daw::Preparation{{sfx(), {"SFX", "Dialog"}}, {1000, 1000}, true};
    occupied_op.value = std::vector<ks_daw::TimelineRange>{{10, 20}};
    ks_daw::SpotResult placed;
    placed.target = {sfx(), {"warning one"}};
    placed.clip_ids = {"c1", "c2"};
    placed.start = 1000;
    // The start at 1000 plus the 4800 samples of plain_plan. A plain spot hands this end on as the
    // tail position.
    placed.end = 5800;
    placed.trimmed_before = 4;
    placed.trimmed_after = 6;
    placed.blocked = true;
    // Deliberately unlike the 13 ms delay used in the timing test, so that placed_ms (which counts
    // these 3) and total_ms (which counts the 13) come out different.
    placed.spotted_ms = 3;
    spot_op.value = placed;
    path_op.value = std::string("/S/Film.ptx");
  }

  // Set before a run, read after it.
  Op<ks_daw::DawSession> connect_op;
  Op<ks_daw::Preparation> prepare_op;
  Op<std::vector<ks_daw::TimelineRange>> occupied_op;
  Op<ks_daw::SpotResult> spot_op;
  Op<std::string> path_op;

  // Returns a copy taken under the lock, as a worker thread may be recording while the test thread
  // reads.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Empty until spot() is called, which lets a test tell "never placed" from a request with
  // default fields.
  [[nodiscard]] std::optional<ks_daw::SpotRequest> request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

  ks_daw::DawResult<ks_daw::DawSession> connect() const override { return answer("connect", connect_op); }
  ks_daw::DawResult<ks_daw::Preparation> prepare() const override { return answer("prepare", prepare_op); }
  // The track name goes into the recorded call, so a test sees which track was asked about and not
  // just that a query ran.
  ks_daw::DawResult<std::vector<ks_daw::TimelineRange>> occupied(ks_daw::TrackRef t) const override {
    return answer("occupied " + t.name, occupied_op);
  }
  // Keeps the latest request even when the scripted answer is a failure.
  ks_daw::DawResult<ks_daw::SpotResult> spot(ks_daw::SpotRequest r) const override {
    {
      // This scope gives the mutex back before answer() is called, since answer() takes the same
      // non-recursive mutex to record the call.
      std::lock_guard lock(mutex_);
      request_.emplace(std::move(r));
    }
    return answer("spot", spot_op);
  }
  ks_daw::DawResult<std::string> session_path() const override { return answer("session_path", path_op); }
  ks_daw::DawResult<ks_daw::TimelineSelection> cursor() const override { return none<ks_daw::TimelineSelection>(); }
  ks_daw::DawResult<ks_daw::TrackRef> target_track() const override { return none<ks_daw::TrackRef>(); }
  ks_daw::DawResult<std::vector<std::string>> fades(ks_daw::FadeJob) const override {
    return none<std::vector<std::string>>();
  }
  ks_daw::DawResult<void> restore_selection(std::uint64_t, std::uint64_t) const override {
    co_return std::unexpected(DawError::not_implemented("test"));
  }
  ks_daw::DawResult<std::vector<ks_daw::NavTrack>> track_list() const override {
    return none<std::vector<ks_daw::NavTrack>>();
  }
  ks_daw::DawResult<std::vector<std::string>> selected_track_names() const override {
    return none<std::vector<std::string>>();
  }
  ks_daw::DawResult<std::vector<ks_daw::IndexedTrack>> selected_tracks_indexed() const override {
    return none<std::vector<ks_daw::IndexedTrack>>();
  }
  ks_daw::DawResult<void> select_track(std::string) const override {
    co_return std::unexpected(DawError::not_implemented("test"));
  }
  ks_daw::DawResult<std::vector<std::uint64_t>> clip_boundaries(std::string) const override {
    return none<std::vector<std::uint64_t>>();
  }

 private:
  // Records nothing in calls(): an operation the spot should not need shows up as a
  // not_implemented error instead.
  template <class T>
  static Task<R<T>> none() {
    co_return std::unexpected(DawError::not_implemented("test"));
  }
  // Records the call, waits out the delay, then answers. The call text is taken by value because
  // the coroutine frame has to own it across the wait, while `op` is a reference into this
  // adapter, which must therefore outlive the task.
  template <class T>
  Task<R<T>> answer(std::string call, const Op<T>& op) const {
    {
      // Held only for the push and never across the co_await below, where the task could block
      // other callers or resume on a different thread.
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    // Skipping a zero delay keeps clock_.sleepers() equal to the number of operations a test
    // really delayed, and the tests wait for exact counts.
    if (op.after > 0ms) co_await clock_.sleep_for(op.after);
    co_return op.value;
  }

  // Only a reference: the fixture owns the clock and declares it before the adapter, so it is
  // destroyed later.
  const ManualClock& clock_;
  // Mutable, like the records below, because the adapter's operations are const and still have to
  // record.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::optional<ks_daw::SpotRequest> request_;
};

// What the fake planning and render steps saw and answer.
struct Steps {
  std::optional<R<ks_daw::Planned>> planned;  // none: a plan of 4800 samples at the cursor
  // Success by default. For a failure only the error's detail text travels on, through
  // render_answer().
  R<ks_daw::RenderedFile> rendered_value = ks_daw::RenderedFile{"/S/Audio Files/boom_KS1.wav", false};
  std::chrono::milliseconds render_after{0};
  // Empty as long as planning was not asked; the same goes for name_seen and the render step.
  std::optional<ks_core::channels::SpotChannels> channels_seen;
  std::optional<std::string> name_seen;
  // The paths given to the callback that travels with the render, in call order.
  std::vector<std::filesystem::path> kept;
};

// Places 4800 samples, 100 ms at 48000, at the prepared cursor. With the default preparation that
// is 1000 to 5800, and no resampling comes in because the file, plan and session rates are equal.
ks_daw::Planned plain_plan(const ks_daw::PlanningInput& in) {
  ks_daw::Planned p;
  p.channels = in.channels;
  p.output_channels = static_cast<std::uint16_t>(in.channels.output_channels());
  p.file_rate = 48000;
  p.plan.clip_start = in.prepared.selection.in_time;
  p.plan.clip_len = 4800;
  p.plan.render_to = 4800;
  p.plan.file_rate = 48000;
  p.plan.session_rate = 48000;
  return p;
}

// Both parameters are references held across the wait, so the clock and the steps have to outlive
// the task; the fixture's members do.
Task<std::expected<ks_daw::RenderedFile, std::string>> render_answer(const ManualClock& clock, Steps& steps) {
  if (steps.render_after > 0ms) co_await clock.sleep_for(steps.render_after);
  // The render half reports plain text, not a DawError. The link wraps that text again, which the
  // failed render test checks.
  if (!steps.rendered_value) co_return std::unexpected(steps.rendered_value.error().detail);
  co_return *steps.rendered_value;
}

// One link with its fakes. Tests that walk a table build a local Link for each row, so that no
// cache or lock carries over from the row before.
class LinkSpot : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so the clock exists before the adapter
  // that refers to it, and both before the link.
  LinkSpot()
      : clock_(std::make_shared<ManualClock>()),
        daw_(std::make_shared<SpotDaw>(*clock_)),
        link_(daw_, clock_),
        rt_(ks_runtime::testing::workers(1)) {}

  // A one-second stereo source with no channel pick. The presets cover three inputs: blanks around
  // a name, blanks alone, and no preset.
  ks_daw::SpotJob job() {
    ks_daw::SpotJob j;
    j.channel_count = 2;
    j.sample_rate = 48000;
    j.decoded_len = 48000;
    j.file_name = "boom.wav";
    j.fade_in_preset = "  KS Lin In ";
    j.fade_out_preset = "   ";
    j.crossfade_preset = std::nullopt;
    return j;
  }

  // The returned function refers to the fixture. It notes the channels before it answers, so they
  // are known even when the scripted plan is an error.
  ks_daw::Planning planning() {
    return [this](const ks_daw::PlanningInput& in) -> R<ks_daw::Planned> {
      steps_.channels_seen = in.channels;
      if (steps_.planned) return *steps_.planned;
      return plain_plan(in);
    };
  }
  // Pairs the running render with the callback that remembers its file. The name is noted as soon
  // as the step is called, before the render itself has run.
  ks_daw::RenderStep render() {
    return [this](ks_daw::Spotter&, ks_daw::RenderInput in) {
      steps_.name_seen = in.name;
      return ks_daw::RenderHalf{render_answer(*clock_, steps_),
                                [this](const std::filesystem::path& p) { steps_.kept.push_back(p); }};
    };
  }
  Task<R<Spotted>> spot(ks_daw::SpotJob j) { return link_.spot(std::move(j), planning(), render()); }

  // Takes off the outer layer: a task that did not end fails the test and comes back as an error,
  // so callers only need to look at the spot's own result.
  R<Spotted> run(Task<R<Spotted>> task) {
    auto got = ks_runtime::testing::run(rt_, std::move(task));
    EXPECT_TRUE(got.has_value()) << "the spot never ended";
    return got ? std::move(*got) : R<Spotted>(std::unexpected(DawError::not_implemented("never ended")));
  }
  // The lock is free: a joystick press gets it without the clock moving.
  void expect_lock_free() {
    // Only the end of the press matters, not its outcome: this adapter does not implement the
    // track selection, so the press may well answer with an error. A press that had to wait for
    // the lock would not become ready.
    Pending<std::optional<std::expected<ks_daw::NavOutcome, DawError>>> press(
        rt_, link_.nudge(ks_daw::nav::Direction::down));
    EXPECT_TRUE(eventually([&] { return press.ready(); }));
  }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<SpotDaw> daw_;
  Link link_;
  Steps steps_;
  // Declared last and so destroyed first, before the link, adapter, steps and clock that its tasks
  // refer to.
  ks_runtime::Runtime rt_;
};

// Follows one undisturbed spot from the recorded calls through the report and the request to the
// tail.
TEST_F(LinkSpot, APlainSpotPlacesTheRenderAndHandsTheLockToTheTail) {
  auto got = run(spot(job()));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(daw_->calls(), (std::vector<std::string>{"connect", "prepare", "occupied SFX", "spot"}));

  const auto& report = got->report;
  EXPECT_EQ(report.session.path, "/S/Film.ptx");
  EXPECT_EQ(report.target, sfx());
  EXPECT_EQ(report.clip_ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(report.warnings, std::vector<std::string>{"warning one"});
  EXPECT_EQ(report.fit.trimmed_before, 4u);
  EXPECT_EQ(report.fit.trimmed_after, 6u);
  EXPECT_TRUE(report.fit.over_clip);  // the adapter's blocked
  EXPECT_EQ(report.rendered, "/S/Audio Files/boom_KS1.wav");
  EXPECT_FALSE(report.reused);
  EXPECT_FALSE(report.fill_plan);
  EXPECT_EQ(steps_.kept, std::vector<std::filesystem::path>{"/S/Audio Files/boom_KS1.wav"});
  EXPECT_EQ(steps_.name_seen, "boom.wav");
  // With no pick in the job, both channels of the source reach planning.
  EXPECT_EQ(steps_.channels_seen, ks_core::channels::SpotChannels::all(2));

  const auto request = daw_->request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->file, "/S/Audio Files/boom_KS1.wav");
  EXPECT_EQ(request->channels, 2);
  // The selected tracks found by the preparation travel with the request, so that they can be
  // restored after placing.
  EXPECT_EQ(request->restore_tracks, (std::vector<std::string>{"SFX", "Dialog"}));
  EXPECT_EQ(request->occupied, (std::vector<ks_daw::TimelineRange>{{10, 20}}));
  // Trimmed, and one of only blanks is not sent at all.
  EXPECT_EQ(request->fade_in_preset, "KS Lin In");
  EXPECT_EQ(request->fade_out_preset, std::nullopt);
  EXPECT_EQ(request->crossfade_preset, std::nullopt);

  EXPECT_TRUE(got->tail.guard.owns());
  EXPECT_EQ(got->tail.position, 5800u);  // the placed clip's end
  // While `got` is alive its tail holds the lock, so without this release the press in
  // expect_lock_free() would wait.
  got->tail.guard.release();
  expect_lock_free();
}

// The adapter still answers with a clip that ends at 5800, so a tail at 90000 can only come from
// the fill's range.
TEST_F(LinkSpot, AFillMovesOnFromTheEndOfItsRange) {
  // Built by hand outside the link, with an empty preparation, because the fill has to be added
  // before planning returns it.
  ks_daw::Planned planned = plain_plan(ks_daw::PlanningInput{job(), {}, {}, ks_core::channels::SpotChannels::all(2)});
  planned.fill.emplace();
  planned.fill->range_start = 1000;
  planned.fill->range_end = 90000;
  steps_.planned = planned;
  auto got = run(spot(job()));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->tail.position, 90000u);
  ASSERT_TRUE(daw_->request() && daw_->request()->fill);
  EXPECT_EQ(daw_->request()->fill->range_end, 90000u);
}

// Both conditions are needed: of the four combinations only trim with possible clips asks, and
// only then does the request carry occupied ranges.
TEST_F(LinkSpot, TheNeighbourQueryRunsOnlyForTrimOnATrackThatMayHoldClips) {
  struct Case {
    const char* name;
    ks_daw::NeighbourPolicy policy;
    bool may_hold_clips;
    bool asked;
  };
  const Case cases[] = {{"trim, clips possible", ks_daw::NeighbourPolicy::trim, true, true},
                        {"trim, no clips", ks_daw::NeighbourPolicy::trim, false, false},
                        {"overlay, clips possible", ks_daw::NeighbourPolicy::overlay, true, false},
                        {"overlay, no clips", ks_daw::NeighbourPolicy::overlay, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new adapter for each row starts with no calls and no request, so the count below belongs
    // to this row alone.
    daw_ = std::make_shared<SpotDaw>(*clock_);
    // Writes through the expected, which works because the default preparation is a success.
    daw_->prepare_op.value->may_hold_clips = c.may_hold_clips;
    Link link(daw_, clock_);
    auto j = job();
    j.neighbours = c.policy;
    auto got = ks_runtime::testing::run(rt_, link.spot(std::move(j), planning(), render()));
    ASSERT_TRUE(got && *got);
    const auto calls = daw_->calls();
    EXPECT_EQ(std::ranges::count(calls, std::string("occupied SFX")), c.asked ? 1 : 0);
    ASSERT_TRUE(daw_->request());
    EXPECT_EQ(daw_->request()->occupied.empty(), !c.asked);
    EXPECT_EQ(daw_->request()->neighbours, c.policy);
  }
}

// Each row breaks one step of the spot. The track cache shows whether the session was forgotten,
// `kept` whether the render had finished and been remembered, and a press at the end whether the
// lock came back.
TEST_F(LinkSpot, EveryFailureReleasesTheLockAndAGoneWorkstationForgetsTheSession) {
  struct Case {
    const char* name;
    // Runs after the adapter, steps and job have been reset, so a row states only its own fault.
    std::function<void(SpotDaw&, Steps&, ks_daw::SpotJob&)> arrange;
    std::string code;
    bool forgets;
    bool kept;  // the render was remembered
  };
  // Returns a bare std::unexpected, which converts to the result type of whichever operation it is
  // assigned to.
  const auto fail = [](DawError e) { return std::unexpected(std::move(e)); };
  // Ordered by how far the spot gets. A missing workstation or session drops the caches, while a
  // refusal from a session that is still there, such as shuffle mode, keeps them. Channel index 5
  // fails because the source has two channels.
  const Case cases[] = {
      {"connect: not running", [&](SpotDaw& d, Steps&, auto&) { d.connect_op.value = fail(DawError::not_running("x")); },
       "daw.notRunning", true, false},
      {"prepare: no session", [&](SpotDaw& d, Steps&, auto&) { d.prepare_op.value = fail(DawError::no_session()); },
       "daw.noSession", true, false},
      {"prepare: shuffle", [&](SpotDaw& d, Steps&, auto&) { d.prepare_op.value = fail(DawError::shuffle()); },
       "daw.shuffle", false, false},
      {"a channel index beyond the source",
       [](SpotDaw&, Steps&, ks_daw::SpotJob& j) { j.channels = ks_core::channels::ChannelPick{{5}, false}; },
       "channels.noneEnabled", false, false},
      {"planning", [&](SpotDaw&, Steps& s, auto&) {
         // The wrapped planning error keeps its own code, so the caller sees
         // "spot.reversedSelection" and not a general workstation code.
         s.planned = fail(DawError::wrap(ks_spot::SpotError::reversed_selection(9, 3)));
       }, "spot.reversedSelection", false, false},
      {"render", [&](SpotDaw&, Steps& s, auto&) { s.rendered_value = fail(DawError::render("диск полон")); },
       "daw.render", false, false},
      {"neighbour query", [&](SpotDaw& d, Steps&, auto&) {
         // The render beside this query succeeds, so its file is remembered although the spot
         // fails.
         d.occupied_op.value = fail(DawError::command("нет", "GetTrackClips", 7));
       }, "daw.command", false, true},
      {"placement: gone", [&](SpotDaw& d, Steps&, auto&) { d.spot_op.value = fail(DawError::not_running("y")); },
       "daw.notRunning", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daw_ = std::make_shared<SpotDaw>(*clock_);
    steps_ = Steps{};
    auto j = job();
    c.arrange(*daw_, steps_, j);
    Link link(daw_, clock_);
    // Even an empty list counts as a cache. Without it has_track_cache() could not tell
    // "forgotten" from "never filled".
    link.store_tracks({});
    auto got = ks_runtime::testing::run(rt_, link.spot(std::move(j), planning(), render()));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(ui(got->error()).code, c.code);
    EXPECT_EQ(link.has_track_cache(), !c.forgets);
    EXPECT_EQ(steps_.kept.size(), c.kept ? 1u : 0u);
    Pending<std::optional<std::expected<ks_daw::NavOutcome, DawError>>> press(
        rt_, link.nudge(ks_daw::nav::Direction::down));
    EXPECT_TRUE(eventually([&] { return press.ready(); }));
  }
}

// The render and the neighbour query run side by side, and a failure of one does not end the spot
// before the other is done.
TEST_F(LinkSpot, AFailedRenderCarriesItsTextAndWaitsForTheNeighbourQuery) {
  steps_.rendered_value = std::unexpected(DawError::render("диск полон"));
  daw_->occupied_op.after = 5ms;
  Pending<R<Spotted>> spotting(rt_, spot(job()));
  // The render has no delay and so never sleeps: the single sleeper is the neighbour query, which
  // means that both halves have been started.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  EXPECT_FALSE(spotting.ready());  // the render half failed, the query still runs
  clock_->advance(5ms);
  const auto got = spotting.get();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(), DawError::render("диск полон"));
  EXPECT_EQ(got->error().display(), "рендер для спота не удался: диск полон");
}

// On the manual clock the preparation takes 0 to 5 ms, the query 5 to 12, the render 5 to 16 and
// the placement 16 to 29. The query lies inside the render's time, so it adds nothing to the
// total.
TEST_F(LinkSpot, TheSixTimingsComeFromTheLinksClockAndAreLogged) {
  ks_core::log::ScopedCapture log;
  daw_->prepare_op.after = 5ms;
  daw_->occupied_op.after = 7ms;
  steps_.render_after = 11ms;
  daw_->spot_op.after = 13ms;
  Pending<R<Spotted>> spotting(rt_, spot(job()));
  // Waits for the exact number of sleepers before advancing, so each step of time meets the
  // operations it is meant for.
  const auto advance_when = [&](std::size_t sleepers, std::chrono::milliseconds by) {
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == sleepers; }));
    clock_->advance(by);
    // The woken task reads the clock when it runs: let it run before time moves on.
    ASSERT_TRUE(ks_runtime::testing::settle(rt_));
  };
  advance_when(1, 5ms);  // prepare
  advance_when(2, 7ms);  // the query ends, the render sleeps on
  // The render needs 11 ms and 7 have passed, so 4 more end it.
  advance_when(1, 4ms);
  advance_when(1, 13ms);  // placing
  const auto got = spotting.get();
  ASSERT_TRUE(got && *got);
  const auto& t = (*got)->report.timings;
  EXPECT_EQ(t.prepare_ms, 5u);
  EXPECT_EQ(t.neighbours_ms, 7u);
  EXPECT_EQ(t.render_ms, 11u);
  EXPECT_EQ(t.spot_ms, 13u);
  EXPECT_EQ(t.placed_ms, 5u + 11u + 3u);  // up to the placement, plus the adapter's own placing time
  // The longer of the two parallel halves counts, giving 29 and not 36.
  EXPECT_EQ(t.total_ms, 5u + 11u + 13u);
  EXPECT_TRUE(log->contains(ks_core::log::Level::info, "ks_daw::spotter", "спот"));
  EXPECT_TRUE(log->contains(ks_core::log::Level::debug, "ks_daw::spotter", "укладка среди соседей"));
  const auto lines = log->lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.find("спот track=SFX reused=false prepare_ms=5 render_ms=11 neighbours_ms=7 spot_ms=13 placed_ms=19 "
                  "total_ms=29") != std::string::npos;
  }));
}

// A spot from the cached session went to the one open a poll ago: now one path read comes first.
TEST_F(LinkSpot, ASpotFromTheCachedSessionReadsTheSessionPathFirst) {
  // Each row makes a first spot to fill the cache, then changes the path answer and spots again.
  struct Case {
    const char* name;
    R<std::string> path;                  // the second spot's path read
    std::vector<std::string> calls;       // of the second spot
    std::string code;                     // its error; empty: spotted
    std::string session;                  // the session it went to
  };
  // Its rate differs from the first session's 48000, so the rate given to the render shows which
  // session was used.
  const auto other = ks_daw::DawSession{"/T/Other.ptx", 96000, 32, 24.0, ks_daw::HostVersion{2025, 6, 0}};
  const Case cases[] = {
      {"the same session", std::string("/S/Film.ptx"), {"session_path", "prepare", "occupied SFX", "spot"}, "",
       "/S/Film.ptx"},
      {"another session", std::string("/T/Other.ptx"),
       {"session_path", "connect", "prepare", "occupied SFX", "spot"}, "", "/T/Other.ptx"},
      {"a refused session", std::unexpected(DawError::bad_response("файл сессии чужой", "GetSessionPath", 43)),
       {"session_path"}, "daw.badResponse", ""},
      {"no session any more", std::unexpected(DawError::no_session()), {"session_path"}, "daw.noSession", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daw_ = std::make_shared<SpotDaw>(*clock_);
    Link link(daw_, clock_);
    auto first = ks_runtime::testing::run(rt_, link.spot(job(), planning(), render()));
    ASSERT_TRUE(first && *first);
    (*first)->tail.guard.release();
    // Marks where the first spot's calls end; what follows belongs to the second.
    const auto before = daw_->calls().size();
    daw_->path_op.value = c.path;
    // Set for every row, even where the path is unchanged: a needless reconnect would then show up
    // as the wrong session.
    daw_->connect_op.value = other;
    std::optional<std::uint32_t> rate_seen;
    // Notes the session rate and passes on to the usual step. The temporary from render() may go
    // at once, because the task it returns refers to the fixture and not to that function.
    ks_daw::RenderStep seeing = [&](ks_daw::Spotter& spotter, ks_daw::RenderInput in) {
      rate_seen = in.session_rate;
      return render()(spotter, std::move(in));
    };
    auto got = ks_runtime::testing::run(rt_, link.spot(job(), planning(), std::move(seeing)));
    ASSERT_TRUE(got);
    const auto calls = daw_->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls);
    if (!c.code.empty()) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(ui(got->error()).code, c.code);
      // The path read failed before the render was started, so no work was spent on a session that
      // cannot be used.
      EXPECT_FALSE(rate_seen);
      // A refused path leaves the cached session in place; only the report that no session is open
      // clears it.
      EXPECT_EQ(link.cached().has_value(), c.code != "daw.noSession");
      continue;
    }
    ASSERT_TRUE(*got) << got->error().display();
    (*got)->tail.guard.release();
    EXPECT_EQ((*got)->report.session.path, c.session);
    EXPECT_EQ(rate_seen, c.session == "/T/Other.ptx" ? 96000u : 48000u);
    EXPECT_EQ(link.cached()->path, c.session);
  }
}

// The lock outlives the first spot inside its tail, so the second spot cannot begin until the tail
// lets go.
TEST_F(LinkSpot, ASecondSpotWaitsForTheFirstTail) {
  auto first = run(spot(job()));
  ASSERT_TRUE(first);
  Pending<R<Spotted>> second(rt_, spot(job()));
  // Lets the worker run as far as it can, so that "not ready" below means waiting for the lock and
  // not merely a task that has not started.
  ASSERT_TRUE(ks_runtime::testing::settle(rt_));
  EXPECT_FALSE(second.ready());
  first->tail.guard.release();
  const auto got = second.get();
  ASSERT_TRUE(got && *got);
}

}  // namespace
