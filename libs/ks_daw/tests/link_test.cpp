/*
 * Checks Link's polling, track and cursor navigation and the finish that follows a spot, all
 * against a scripted workstation on a manual clock. ScriptedDaw hands out queued answers before
 * its standing one and records the calls, so most tests compare both the outcome and the exact
 * calls. Polls and steps share the cached session and track list, while presses and finish() also
 * depend on the lock from busy(). Tests with delays start a task as Pending, wait until it sleeps,
 * then advance the clock. The last test runs polls, presses and forgets on four workers at once.
 */
#include "ks_daw/link.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/race.hpp"
#include "ks_runtime/runtime.hpp"
#include "ks_runtime/tests/support.hpp"
#include "print.hpp"

namespace {

using namespace std::chrono_literals;
using ks_core::UiMessage;
using ks_core::log::Level;
using ks_daw::DawError;
using ks_daw::DawSession;
using ks_daw::FadeJob;
using ks_daw::FadeKind;
using ks_daw::FadeOp;
using ks_daw::IndexedTrack;
using ks_daw::NavOutcome;
using ks_daw::NavTrack;
using ks_daw::TimelineSelection;
using ks_daw::TrackRef;
using ks_daw::link::Connected;
using ks_daw::link::Link;
using ks_daw::link::LinkStatus;
using ks_runtime::ManualClock;
using ks_runtime::Task;
using ks_runtime::testing::eventually;
using ks_runtime::testing::Pending;
namespace nav = ks_daw::nav;

// Done stands for the value of an operation that returns nothing, so that such operations can be
// scripted like the others; their overrides turn it into R<void>.
template <class T>
using R = std::expected<T, DawError>;
using Calls = std::vector<std::string>;
using Done = std::monostate;

// Builds an open mono track. The id comes from the name at creation, so a test that changes only
// the name afterwards gets the same track renamed.
NavTrack track(std::uint32_t index, std::string name, std::string kind, std::optional<std::string> parent = {}) {
  NavTrack t;
  // Must come before the next line, which moves the name away.
  t.id = "id-" + name;
  t.name = std::move(name);
  t.kind = std::move(kind);
  t.parent = std::move(parent);
  t.index = index;
  t.open = true;
  t.format = ks_daw::TrackFormat::mono();
  return t;
}

// 1 FX folder, 2 SFX 1 and 3 SFX 2 inside it, 4 Bus, 5 Ambience.
std::vector<NavTrack> session_tracks() {
  // The indexes start at 1 and the vector at 0, so session_tracks()[2] is SFX 2 with index 3.
  return {track(1, "FX", "BasicFolder"), track(2, "SFX 1", "Audio", "FX"), track(3, "SFX 2", "Audio", "FX"),
          track(4, "Bus", "Aux"), track(5, "Ambience", "Audio")};
}

DawSession film(std::string path = "/S/Film.ptx") {
  return DawSession{std::move(path), 48000, 24, 25.0, ks_daw::HostVersion{2025, 6, 0}};
}
// The same id, name and format that track() gives SFX 1, but as the target reference a full poll
// reports.
TrackRef sfx1() { return TrackRef{"id-SFX 1", "SFX 1", std::nullopt, ks_daw::TrackFormat::mono()}; }

// Statuses carry errors in this serialised form and not as DawError, so expected values are passed
// through it too.
std::string wire(const DawError& e) { return ui(e).wire(); }

// One operation's answers: queued ones first, then the standing one. `after` delays the answer
// on the manual clock.
template <class T>
struct Script {
  // The delay belongs to the single answer, so one slow reply can be queued in front of a fast
  // standing one.
  struct Answer {
    R<T> value;
    std::chrono::milliseconds after{0};
  };
  // Used up from the front, one for each call.
  std::deque<Answer> once;
  Answer standing;
};

// A workstation scripted per operation that records every call in order. Selecting a track
// makes it the one selected, so steps can follow each other.
class ScriptedDaw final : public ks_daw::DawAdapter {
 public:
  // Describes a healthy workstation: the Film session is open, SFX 1 is selected and every
  // operation succeeds without delay.
  explicit ScriptedDaw(const ManualClock& clock) : clock_(clock) {
    connect_.standing.value = film();
    path_.standing.value = std::string("/S/Film.ptx");
    cursor_.standing.value = TimelineSelection{0, 0};
    target_.standing.value = sfx1();
    fades_.standing.value = std::vector<std::string>{};
    restore_.standing.value = Done{};
    tracks_.standing.value = session_tracks();
    selected_.standing.value = std::vector<IndexedTrack>{{"SFX 1", 2}};
    select_.standing.value = Done{};
    boundaries_.standing.value = std::vector<std::uint64_t>{100, 200, 300};
  }

  // Scripting; any thread.
  template <class T>
  void set(Script<T> ScriptedDaw::*op, R<T> value) {
    // Replaces only the standing answer and clears its delay. Answers already queued by once()
    // still come first.
    std::lock_guard lock(mutex_);
    (this->*op).standing = {std::move(value), 0ms};
  }
  template <class T>
  void once(Script<T> ScriptedDaw::*op, R<T> value, std::chrono::milliseconds after = 0ms) {
    // Adds to the queue, so several calls in a row script several replies in that order.
    std::lock_guard lock(mutex_);
    (this->*op).once.push_back({std::move(value), after});
  }
  [[nodiscard]] Calls calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Forgets the recorded calls only; the scripts and the recorded fade jobs stay.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  [[nodiscard]] std::vector<FadeJob> fade_jobs() const {
    std::lock_guard lock(mutex_);
    return fade_jobs_;
  }

  // The scripts are public so that tests can name them by member pointer. Tests change them
  // through set() and once(), which take the mutex that answer() reads them under.
  Script<DawSession> connect_;
  Script<std::string> path_;
  Script<TimelineSelection> cursor_;
  Script<TrackRef> target_;
  Script<std::vector<std::string>> fades_;
  Script<Done> restore_;
  Script<std::vector<NavTrack>> tracks_;
  Script<std::vector<IndexedTrack>> selected_;
  Script<Done> select_;
  Script<std::vector<std::uint64_t>> boundaries_;

  // Passes a pointer to the script and not its value, so the answer is picked under the lock at
  // the time the call is recorded.
  ks_daw::DawResult<DawSession> connect() const override { return answer("connect", &ScriptedDaw::connect_); }
  ks_daw::DawResult<std::string> session_path() const override { return answer("session_path", &ScriptedDaw::path_); }
  ks_daw::DawResult<TimelineSelection> cursor() const override { return answer("cursor", &ScriptedDaw::cursor_); }
  ks_daw::DawResult<TrackRef> target_track() const override { return answer("target_track", &ScriptedDaw::target_); }
  // Spot operations play no part in these tests. They answer with an error and are not recorded.
  ks_daw::DawResult<ks_daw::Preparation> prepare() const override { co_return unused(); }
  ks_daw::DawResult<std::vector<ks_daw::TimelineRange>> occupied(TrackRef) const override { co_return unused(); }
  ks_daw::DawResult<ks_daw::SpotResult> spot(ks_daw::SpotRequest) const override { co_return unused(); }
  ks_daw::DawResult<std::vector<std::string>> fades(FadeJob job) const override {
    {
      // The whole job is kept, because the call text "fades" does not show whether the link left a
      // selection in it to restore.
      std::lock_guard lock(mutex_);
      fade_jobs_.push_back(job);
    }
    return answer("fades", &ScriptedDaw::fades_);
  }
  // Both positions are part of the call text, so tests can tell restoring a range from moving the
  // cursor, where the two are equal.
  ks_daw::DawResult<void> restore_selection(std::uint64_t in, std::uint64_t out) const override {
    auto asked = answer("restore_selection " + std::to_string(in) + " " + std::to_string(out), &ScriptedDaw::restore_);
    auto got = co_await std::move(asked);
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return R<void>();
  }
  ks_daw::DawResult<std::vector<NavTrack>> track_list() const override {
    return answer("track_list", &ScriptedDaw::tracks_);
  }
  ks_daw::DawResult<std::vector<std::string>> selected_track_names() const override { co_return unused(); }
  ks_daw::DawResult<std::vector<IndexedTrack>> selected_tracks_indexed() const override {
    return answer("selected", &ScriptedDaw::selected_);
  }
  // Only a successful selection changes what selected_tracks_indexed() reports next; a scripted
  // refusal leaves the old selection, as does a name that is not in the list.
  ks_daw::DawResult<void> select_track(std::string name) const override {
    auto asked = answer("select_track " + name, &ScriptedDaw::select_);
    auto got = co_await std::move(asked);
    if (!got) co_return std::unexpected(std::move(got.error()));
    // Taken only after the wait: answer() needs the same mutex, and a lock must not be held across
    // a co_await.
    std::lock_guard lock(mutex_);
    // Looks at the standing track list, not at queued ones. If that is an error, the loop runs
    // over an empty list.
    const auto& list = tracks_.standing.value;
    for (const auto& t : list ? *list : std::vector<NavTrack>{})
      if (t.name == name) self()->selected_.standing.value = std::vector<IndexedTrack>{{t.name, t.index}};
    co_return R<void>();
  }
  ks_daw::DawResult<std::vector<std::uint64_t>> clip_boundaries(std::string name) const override {
    return answer("clip_boundaries " + name, &ScriptedDaw::boundaries_);
  }

 private:
  static std::unexpected<DawError> unused() { return std::unexpected(DawError::not_implemented("not scripted")); }
  // The scripts are this double's own state, changed under mutex_ by const operations.
  ScriptedDaw* self() const { return const_cast<ScriptedDaw*>(this); }

  // Picks and records under the lock, then waits without it. Calls are therefore recorded in the
  // order they start, and a later set() does not change an answer that is already on its way.
  template <class T>
  ks_runtime::Task<R<T>> answer(std::string call, Script<T> ScriptedDaw::*op) const {
    typename Script<T>::Answer a;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
      auto& s = self()->*op;
      if (!s.once.empty()) {
        // Queued answers are moved out and serve once, while the standing one below is copied so
        // that it can serve again.
        a = std::move(s.once.front());
        s.once.pop_front();
      } else {
        a = s.standing;
      }
    }
    // An answer without delay never shows up in clock_.sleepers(), which the tests count.
    if (a.after > 0ms) co_await clock_.sleep_for(a.after);
    co_return std::move(a.value);
  }

  const ManualClock& clock_;
  mutable std::mutex mutex_;
  mutable Calls calls_;
  mutable std::vector<FadeJob> fade_jobs_;
};

// A link over a scripted workstation, a manual clock and a one-worker runtime.
class LinkRig : public ::testing::Test {
 protected:
  // Initialised in declaration order: the adapter refers to the clock, and the link takes both.
  LinkRig()
      : clock_(std::make_shared<ManualClock>()),
        daw_(std::make_shared<ScriptedDaw>(*clock_)),
        link_(daw_, clock_),
        rt_(ks_runtime::testing::workers(1)) {}

  // Needs a default value for T, returned after the test has already been marked as failed. For a
  // result type that default counts as success, so the failure message here is the one to read.
  template <class T>
  T run(Task<T> task) {
    auto got = ks_runtime::testing::run(rt_, std::move(task));
    EXPECT_TRUE(got.has_value()) << "the task never ended";
    return got ? std::move(*got) : T{};
  }
  // Call it before advancing the clock, so that the sleeps a test means to end have really begun.
  void wait_sleepers(std::size_t n) {
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() >= n; }));
  }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ScriptedDaw> daw_;
  Link link_;
  // Destroyed first, as the last member, so no task outlives the link, adapter or clock it uses.
  ks_runtime::Runtime rt_;
};

// Returns a reference into the status, so the status has to live as long as the result is used; a
// temporary is fine within one expression. Any other status fails the test and yields an empty
// Connected.
const Connected& connected(const LinkStatus& s) {
  static const Connected none{};
  EXPECT_TRUE(std::holds_alternative<Connected>(s)) << "status " << s.index();
  return std::holds_alternative<Connected>(s) ? std::get<Connected>(s) : none;
}

// ---- poll

TEST_F(LinkRig, AFirstLightPollConnectsOnceAndReportsNoTrackSelected) {
  ks_core::log::ScopedCapture log;
  // A light poll (false) asks only for the cursor once it is connected. The scripted target SFX 1
  // therefore stays unknown and is reported as "no track selected".
  const auto first = run(link_.poll(false));
  EXPECT_EQ(connected(first).session, film());
  EXPECT_EQ(connected(first).target, std::unexpected(wire(DawError::no_track_selected())));
  (void)run(link_.poll(false));
  EXPECT_EQ(daw_->calls(), (Calls{"connect", "cursor", "cursor"}));
  // Counts the greeting over both polls: the second uses the cached session and must not greet
  // again.
  std::size_t hellos = 0;
  for (const auto& r : log->records())
    if (r.message == "Pro Tools на связи") ++hellos;
  EXPECT_EQ(hellos, 1u);
  EXPECT_TRUE(log->contains(Level::info, "ks_daw::link", "Pro Tools на связи"));
  const auto lines = log->lines();
  // The line names the session by its file name without folder or extension, and the host by its
  // first two version numbers.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO ks_daw::link: Pro Tools на связи session=Film rate=48000 bits=24 host=2025.6"),
            lines.end());
}

// A full poll checks the session path and the target every time, but the session and the track
// list come from the cache the second time. That leaves three calls after the first poll's five.
TEST_F(LinkRig, TwoFullPollsConnectOnceAndFetchTheTrackListOnce) {
  const auto first = run(link_.poll(true));
  const auto second = run(link_.poll(true));
  EXPECT_EQ(connected(second).target, sfx1());
  EXPECT_EQ(first, second);
  EXPECT_EQ(daw_->calls(), (Calls{"connect", "session_path", "target_track", "track_list", "cursor", "session_path",
                                  "target_track", "cursor"}));
  // A light poll now reports the target the full one stored.
  EXPECT_EQ(connected(run(link_.poll(false))).target, sfx1());
}

// A refused session read (an unknown sample rate) was only seen at debug level, and logging it
// on every reconnect would write a line each 2 s poll: one warning a series.
TEST_F(LinkRig, ARefusedSessionReadIsLoggedOnceWhileItRecurs) {
  ks_core::log::ScopedCapture log;
  const auto rate = DawError::bad_response("непонятная частота сессии: «SRate_4294967295»", "GetSessionSampleRate", 35);
  const auto depth = DawError::bad_response("непонятная разрядность сессии: «BDepth_20»", "GetSessionBitDepth", 36);
  // Collects the first field of each such warning, which holds the error's text, so the order of
  // the refusals can be compared as well as their number.
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& r : log->records())
      if (r.level == Level::warn && r.message == "сессия не прочитана") out.push_back(r.fields.at(0).value);
    return out;
  };
  struct Step {
    std::optional<DawError> connect;  // none: connects
    std::size_t logged;               // warnings in all after the poll
  };
  // A warning is due when the refusal differs from the one that the running series is about. The
  // totals run 1, 1, 1, then 2, 2, then 2 for the gap, 3 as the rate returns, 3 for the good read
  // and 4 at the end.
  const Step steps[] = {
      {rate, 1}, {rate, 1}, {rate, 1},             // one series
      {depth, 2}, {depth, 2},                      // another refusal starts another
      {DawError::not_running("gone"), 2}, {rate, 3},  // a gap ends the series
      {std::nullopt, 3}, {rate, 4},                // and so does a session read
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto& step = steps[i];
    // Queued for this poll only, so each step meets exactly its own connect answer.
    daw_->once(&ScriptedDaw::connect_, step.connect ? R<DawSession>(std::unexpected(*step.connect)) : R<DawSession>(film()));
    const auto status = run(link_.poll(true));
    EXPECT_EQ(std::holds_alternative<Connected>(status), !step.connect);
    EXPECT_EQ(warnings().size(), step.logged);
    // Empties the caches so that the next poll has to connect again. It does not end a series: the
    // repeated rate refusals still count as one.
    link_.forget();
  }
  EXPECT_EQ(warnings(), (std::vector<std::string>{rate.display(), depth.display(), rate.display(), rate.display()}));
}

// After a track step, full polls keep fetching the list again for a while. At 59 s the poll still
// fetches; at exactly 60 s nav_recent() turns false and the next poll makes do with the cache.
TEST_F(LinkRig, ATrackStepKeepsTheTrackListFreshFor60Seconds) {
  (void)run(link_.poll(true));
  ASSERT_TRUE(run(link_.step_track(1, false)));
  EXPECT_TRUE(link_.nav_recent());
  auto track_lists = [&] {
    const auto c = daw_->calls();
    return std::count(c.begin(), c.end(), "track_list");
  };
  // The step itself used the list from the first poll, so the fetches counted from here on are due
  // to the polls alone.
  const auto before = track_lists();
  clock_->advance(59s);
  (void)run(link_.poll(true));
  EXPECT_EQ(track_lists(), before + 1);
  clock_->advance(1s);
  EXPECT_FALSE(link_.nav_recent());
  (void)run(link_.poll(true));
  EXPECT_EQ(track_lists(), before + 1);
}

// Only a full poll reads the path. When it differs, the poll drops the old session, connects and
// then refills the target and the track list within the same run.
TEST_F(LinkRig, AChangedSessionPathForgetsAndReconnects) {
  ks_core::log::ScopedCapture log;
  (void)run(link_.poll(true));
  daw_->set(&ScriptedDaw::path_, R<std::string>("/S/Other.ptx"));
  daw_->set(&ScriptedDaw::connect_, R<DawSession>(film("/S/Other.ptx")));
  EXPECT_EQ(connected(run(link_.poll(false))).session, film());  // a light poll does not look
  // Starts the record afresh, so that the comparison below shows just the poll that notices the
  // change.
  daw_->clear();
  const auto status = run(link_.poll(true));
  EXPECT_EQ(connected(status).session, film("/S/Other.ptx"));
  EXPECT_EQ(daw_->calls(), (Calls{"session_path", "connect", "target_track", "track_list", "cursor"}));
  const auto lines = log->lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "INFO ks_daw::link: сессия сменилась old=/S/Film.ptx new=/S/Other.ptx"),
      lines.end());
}

// Paths are compared without regard to doubled, leading or trailing separators. Otherwise a
// harmless difference in spelling would cost a reconnect and a new track list.
TEST_F(LinkRig, ASeparatorMoreOrLessIsTheSameSession) {
  ks_core::log::ScopedCapture log;
  (void)run(link_.poll(true));
  for (const std::string path : {"/S/Film.ptx/", "/S//Film.ptx", "//S///Film.ptx//"}) {
    SCOPED_TRACE(path);
    daw_->set(&ScriptedDaw::path_, R<std::string>(path));
    daw_->clear();
    EXPECT_EQ(connected(run(link_.poll(true))).session, film());
    EXPECT_EQ(daw_->calls(), (Calls{"session_path", "target_track", "cursor"}));
  }
  EXPECT_FALSE(log->contains(Level::info, "ks_daw::link", "сессия сменилась"));
}

// An unsuitable target is a fact about the selection, not a lost connection: it sits inside
// Connected, and the session and track list stay.
TEST_F(LinkRig, ANonAudioTargetIsShownAndKeepsTheCaches) {
  daw_->set(&ScriptedDaw::target_, R<TrackRef>(std::unexpected(DawError::not_audio_track("Bus"))));
  const auto status = run(link_.poll(true));
  EXPECT_EQ(connected(status).target, std::unexpected(wire(DawError::not_audio_track("Bus"))));
  EXPECT_TRUE(link_.cached());
  EXPECT_TRUE(link_.has_track_cache());
}

TEST_F(LinkRig, ACursorThatFindsProToolsGoneEmptiesTheCaches) {
  (void)run(link_.poll(true));
  // Queued once, so the poll after this one finds the workstation back without further scripting.
  daw_->once(&ScriptedDaw::cursor_, R<TimelineSelection>(std::unexpected(DawError::not_running("x"))));
  const auto status = run(link_.poll(false));
  EXPECT_EQ(status, LinkStatus(ks_daw::link::NotRunning{wire(DawError::not_running("x"))}));
  EXPECT_FALSE(link_.cached());
  EXPECT_FALSE(link_.has_track_cache());
  daw_->clear();
  // The next poll connects afresh and no longer knows the target.
  EXPECT_EQ(connected(run(link_.poll(false))).target, std::unexpected(wire(DawError::no_track_selected())));
  EXPECT_EQ(daw_->calls(), (Calls{"connect", "cursor"}));
}

// An error while connecting becomes a status and leaves nothing cached. Each row polls twice, and
// the second poll finds the standing success.
TEST_F(LinkRig, AFailedConnectIsAStatusAndTheNextPollTriesAgain) {
  struct Case {
    DawError error;
    LinkStatus want;
  };
  const DawError old = DawError::old_version({2024, 10, 0}, {2025, 6, 0});
  const DawError missing = DawError::not_implemented("транспорт");
  const Case cases[] = {
      {old, ks_daw::link::Failed{wire(old)}},
      {missing, ks_daw::link::NotRunning{wire(missing)}},  // shown as disconnected
      {DawError::no_session(), ks_daw::link::NoSession{}},
      {DawError::not_running("x"), ks_daw::link::NotRunning{wire(DawError::not_running("x"))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    daw_->clear();
    daw_->once(&ScriptedDaw::connect_, R<DawSession>(std::unexpected(c.error)));
    EXPECT_EQ(run(link_.poll(true)), c.want);
    EXPECT_FALSE(link_.cached());
    EXPECT_TRUE(std::holds_alternative<Connected>(run(link_.poll(false))));
    // One failed connect, then a full light poll; the failed one asked for nothing more.
    EXPECT_EQ(daw_->calls(), (Calls{"connect", "connect", "cursor"}));
    // The second poll left a session cached, which would keep the next row from connecting at all.
    link_.forget();
  }
}

// Polling does not take the busy lock. If it did, this run would never end, as the guard is held
// to the end of the test.
TEST_F(LinkRig, APollRunsWhileASpotHoldsTheLock) {
  auto guard = run(link_.busy()->lock());
  ASSERT_TRUE(guard.owns());
  EXPECT_TRUE(std::holds_alternative<Connected>(run(link_.poll(true))));
}

// ---- current track, cursor

TEST_F(LinkRig, CurrentTrackNeedsExactlyOneSelected) {
  struct Case {
    std::vector<IndexedTrack> selected;
    R<IndexedTrack> want;
  };
  // One selected track is accepted even without an index. With several, the error lists the names
  // in the order the workstation gave them, here B, A, C, and not sorted.
  const Case cases[] = {
      {{}, std::unexpected(DawError::no_track_selected())},
      {{{"SFX 1", 2}}, IndexedTrack{"SFX 1", 2}},
      {{{"SFX 1", std::nullopt}}, IndexedTrack{"SFX 1", std::nullopt}},
      {{{"B", 1}, {"A", 2}, {"C", 3}}, std::unexpected(DawError::too_many_tracks({"B", "A", "C"}))},
  };
  for (const auto& c : cases) {
    daw_->set(&ScriptedDaw::selected_, R<std::vector<IndexedTrack>>(c.selected));
    EXPECT_EQ(run(link_.current_track()), c.want);
  }
}

// ---- navigation

TEST_F(LinkRig, AYoungTrackListIsReusedAndAnOldOneRefreshed) {
  // Stored at time zero, so the list is 1 s old at the first read and is reused; after 2 s more it
  // is 3 s old and is fetched again.
  link_.store_tracks(session_tracks());
  clock_->advance(1s);
  auto got = run(link_.current_and_tracks());
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<0>(*got), "SFX 1");
  EXPECT_EQ(std::get<2>(*got), session_tracks());
  EXPECT_EQ(daw_->calls(), (Calls{"selected"}));

  daw_->clear();
  clock_->advance(2s);
  ASSERT_TRUE(run(link_.current_and_tracks()));
  // Only the number is compared, because the two requests run together and their order is not
  // fixed.
  EXPECT_EQ(daw_->calls().size(), 2u);  // both together
  daw_->clear();
  ASSERT_TRUE(run(link_.current_and_tracks()));  // stored again just now
  EXPECT_EQ(daw_->calls(), (Calls{"selected"}));
}

// The cached list is young enough by age, but an entry that does not match the reported name and
// index shows it is out of date. The list is then fetched after the selection, one call after the
// other.
TEST_F(LinkRig, ACachedListWithoutTheCurrentTrackIsRefreshed) {
  auto stale = session_tracks();
  stale[1].index = 9;  // SFX 1 moved: the workstation reports index 2
  link_.store_tracks(stale);
  ASSERT_TRUE(run(link_.current_and_tracks()));
  EXPECT_EQ(daw_->calls(), (Calls{"selected", "track_list"}));
}

// Both requests fail here, and the selection error is the one returned. Once the selection is
// good, the list's error shows, and a failed fetch is not cached.
TEST_F(LinkRig, CurrentAndTracksAnswersTheSelectionErrorFirst) {
  daw_->set(&ScriptedDaw::selected_, R<std::vector<IndexedTrack>>(std::vector<IndexedTrack>{}));
  daw_->set(&ScriptedDaw::tracks_, R<std::vector<NavTrack>>(std::unexpected(DawError::not_running("x"))));
  EXPECT_EQ(run(link_.current_and_tracks()).error(), DawError::no_track_selected());
  daw_->set(&ScriptedDaw::selected_, R<std::vector<IndexedTrack>>(std::vector<IndexedTrack>{{"SFX 1", 2}}));
  EXPECT_EQ(run(link_.current_and_tracks()).error(), DawError::not_running("x"));
  EXPECT_FALSE(link_.has_track_cache());
}

// The step picks SFX 2 from the cached list, is refused, fetches the list and plans again from it,
// now landing on the renamed SFX 2b.
TEST_F(LinkRig, AFailedSelectionIsRetriedOnceWithAFreshList) {
  auto renamed = session_tracks();
  renamed[2].name = "SFX 2b";
  link_.store_tracks(session_tracks());
  const DawError refused = DawError::command("нет дорожки", "SelectTracksByName", 73);
  // Only the first selection fails; the retry meets the standing success.
  daw_->once(&ScriptedDaw::select_, R<Done>(std::unexpected(refused)));
  daw_->set(&ScriptedDaw::tracks_, R<std::vector<NavTrack>>(renamed));
  const auto got = run(link_.step_track(1, false));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, NavOutcome(ks_daw::Moved{renamed[2], 1}));
  EXPECT_EQ(daw_->calls(), (Calls{"connect", "selected", "select_track SFX 2", "track_list", "select_track SFX 2b"}));

  // A second refusal is the answer; with nothing to choose in the fresh list, the first one.
  daw_->set(&ScriptedDaw::selected_, R<std::vector<IndexedTrack>>(std::vector<IndexedTrack>{{"SFX 1", 2}}));
  daw_->once(&ScriptedDaw::select_, R<Done>(std::unexpected(refused)));
  daw_->once(&ScriptedDaw::select_, R<Done>(std::unexpected(DawError::not_running("y"))));
  EXPECT_EQ(run(link_.step_track(1, false)).error(), DawError::not_running("y"));
  daw_->once(&ScriptedDaw::select_, R<Done>(std::unexpected(refused)));
  // The step still starts from the list cached earlier, which offers a next track, and is refused.
  // The fresh list holds SFX 1 alone, so there is no second try and the first error is returned.
  daw_->set(&ScriptedDaw::tracks_, R<std::vector<NavTrack>>(std::vector<NavTrack>{track(2, "SFX 1", "Audio")}));
  EXPECT_EQ(run(link_.step_track(1, false)).error(), refused);
}

// These steps count every track, folders and buses included, so two down from SFX 1 is Bus. The
// landed track is stored as the target, and the light poll reports it without asking the
// workstation.
TEST_F(LinkRig, ATrackStepRecordsTheLandedTrackAsTheTarget) {
  const auto got = run(link_.step_track(2, false));  // SFX 1 → Bus
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<ks_daw::Moved>(*got).track.name, "Bus");
  EXPECT_EQ(connected(run(link_.poll(false))).target, std::unexpected(wire(DawError::not_audio_track("Bus"))));
  // A step that is too long stops at the first track but still reports the requested -10. From
  // there a further step up has nowhere to go and gives Edge.
  EXPECT_EQ(run(link_.step_track(-10, false)), R<NavOutcome>(ks_daw::Moved{session_tracks()[0], -10}));
  EXPECT_EQ(run(link_.step_track(-1, false)), R<NavOutcome>(ks_daw::Edge{}));
}

// With boundaries at 100, 200 and 300, three steps back from 200 stop at 100, and one step on from
// 300 is an Edge that does not touch the selection.
TEST_F(LinkRig, ABoundaryStepMovesTheCursorAlongTheCurrentTrack) {
  struct Case {
    std::uint64_t cursor;
    std::int32_t steps;
    R<NavOutcome> want;
    Calls tail;  // the calls after the reads of track and cursor
  };
  const Case cases[] = {
      {200, 1, ks_daw::CursorMoved{300, 1}, {"clip_boundaries SFX 1", "restore_selection 300 300"}},
      {200, -3, ks_daw::CursorMoved{100, -3}, {"clip_boundaries SFX 1", "restore_selection 100 100"}},
      {300, 1, ks_daw::Edge{}, {"clip_boundaries SFX 1"}},
  };
  (void)run(link_.session());
  for (const auto& c : cases) {
    // The selection is 10 wide, so the expected targets show that the step starts from its
    // beginning.
    daw_->set(&ScriptedDaw::cursor_, R<TimelineSelection>(TimelineSelection{c.cursor, c.cursor + 10}));
    daw_->clear();
    EXPECT_EQ(run(link_.step_boundary(c.steps)), c.want);
    // The first two calls read the track and the cursor; only what follows them is compared.
    const auto calls = daw_->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(Calls(calls.begin() + 2, calls.end()), c.tail);
  }
  EXPECT_FALSE(link_.nav_recent());  // only track steps count as navigation
}

// Ten audio tracks T1 … T10, T1 selected.
std::vector<NavTrack> ten_tracks() {
  std::vector<NavTrack> out;
  for (std::uint32_t i = 1; i <= 10; ++i) out.push_back(track(i, "T" + std::to_string(i), "Audio"));
  return out;
}

// The first press moves T1 to T2 and takes a second. The three presses made meanwhile return at
// once with nothing, and add up to one step of 3 from T2 to T5.
TEST_F(LinkRig, PressesDuringAStepBecomeOneLargerStep) {
  daw_->set(&ScriptedDaw::tracks_, R<std::vector<NavTrack>>(ten_tracks()));
  daw_->set(&ScriptedDaw::selected_, R<std::vector<IndexedTrack>>(std::vector<IndexedTrack>{{"T1", 1}}));
  daw_->once(&ScriptedDaw::select_, R<Done>(Done{}), 1s);
  Pending<std::optional<R<NavOutcome>>> first(rt_, link_.nudge(nav::Direction::down));
  // The first step must be inside its selection before the others press, so that they join its
  // series.
  wait_sleepers(1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run(link_.nudge(nav::Direction::down)).has_value());
  clock_->advance(1s);
  const auto got = first.get();
  ASSERT_TRUE(got && *got && **got);
  // The first press answers for the whole series with its last step: T5, reached by 3.
  EXPECT_EQ(***got, NavOutcome(ks_daw::Moved{ten_tracks()[4], 3}));
  const auto calls = daw_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "select_track T2"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "select_track T5"), 1);
  EXPECT_EQ(link_.nav_recent(), true);
}

// One down and one up add up to zero, so no second selection is made and the first step stays the
// answer.
TEST_F(LinkRig, PressesThatCancelOutMakeNoFurtherStep) {
  daw_->once(&ScriptedDaw::select_, R<Done>(Done{}), 1s);
  Pending<std::optional<R<NavOutcome>>> first(rt_, link_.nudge(nav::Direction::down));
  wait_sleepers(1);
  EXPECT_FALSE(run(link_.nudge(nav::Direction::down)).has_value());
  EXPECT_FALSE(run(link_.nudge(nav::Direction::up)).has_value());
  clock_->advance(1s);
  const auto got = first.get();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, R<NavOutcome>(ks_daw::Moved{session_tracks()[2], 1}));
  // The series is over: the next press on either axis starts its own.
  EXPECT_TRUE(run(link_.nudge(nav::Direction::down)).has_value());
  EXPECT_TRUE(run(link_.nudge(nav::Direction::right)).has_value());
}

// A press needs the lock that a spot holds. While it waits, further presses on its axis are folded
// into it, and the workstation is not asked, so the cached session survives until the guard is
// released.
TEST_F(LinkRig, APressWaitsForASpotAndAGoneProToolsForgetsTheSession) {
  auto guard = run(link_.busy()->lock());
  (void)run(link_.session());
  daw_->set(&ScriptedDaw::selected_, R<std::vector<IndexedTrack>>(std::unexpected(DawError::not_running("x"))));
  Pending<std::optional<R<NavOutcome>>> press(rt_, link_.nudge(nav::Direction::up));
  EXPECT_FALSE(run(link_.nudge(nav::Direction::up)).has_value());  // folded while waiting
  EXPECT_FALSE(press.ready());
  EXPECT_TRUE(link_.cached());
  guard.release();
  const auto got = press.get();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, R<NavOutcome>(std::unexpected(DawError::not_running("x"))));
  EXPECT_FALSE(link_.cached());
}

// A cancelled series has to give its axis back even though it never got the lock. Otherwise later
// presses would be folded into a series that no longer runs and would return nothing.
TEST_F(LinkRig, ASeriesCancelledWhileWaitingLeavesItsAxisIdle) {
  auto guard = run(link_.busy()->lock());
  auto press = link_.nudge(nav::Direction::down);
  // The race ends the press after 1 s. The timeout is an error in the inner expected, separate
  // from the outer check that the task ended.
  Pending<std::expected<std::optional<R<NavOutcome>>, ks_runtime::RuntimeError>> cut(
      rt_, ks_runtime::race(std::move(press), clock_->sleep_for(1s)));
  wait_sleepers(1);
  clock_->advance(1s);
  const auto got = cut.get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  guard.release();
  // Not folded into the series that is gone: this press makes its own step.
  const auto next = run(link_.nudge(nav::Direction::down));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, R<NavOutcome>(ks_daw::Moved{session_tracks()[2], 1}));
}

// ---- finish

FadeJob two_fades(std::optional<TimelineSelection> restore = TimelineSelection{48000, 96000}) {
  // The fades lie just outside the selection: 960 samples (20 ms at 48000) leading up to its start
  // at 48000, and the same length after its end at 96000.
  return FadeJob{restore,
                 {FadeOp{"KS Lin In", 47040, 48000, FadeKind::in}, FadeOp{"KS Lin Out", 96000, 96960, FadeKind::out}},
                 "SFX 1"};
}

// The fades take 19 s of the 20.5 s allowed, so their warnings are kept. The selection is restored
// afterwards, and its failure adds one more warning at the end without making finish() fail.
TEST_F(LinkRig, FadesWithinTheDeadlineGiveTheirWarningsBeforeTheRestores) {
  daw_->once(&ScriptedDaw::fades_, R<std::vector<std::string>>(std::vector<std::string>{"w1", "w2"}), 19s);
  daw_->once(&ScriptedDaw::restore_, R<Done>(std::unexpected(DawError::not_running("x"))));
  auto guard = run(link_.busy()->lock());
  Pending<ks_daw::Finished> finishing(
      rt_, link_.finish({two_fades(), std::move(guard), 480000}, clock_->sleep_for(20500ms), ks_daw::AfterSpot::none));
  // The two sleepers are the fades and the deadline.
  wait_sleepers(2);
  clock_->advance(19s);
  const auto got = finishing.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->warnings, (std::vector<std::string>{"w1", "w2", UiMessage("spot.cursorNotRestored").wire()}));
  EXPECT_FALSE(got->step);
  EXPECT_EQ(daw_->calls(), (Calls{"fades", "restore_selection 48000 96000"}));
  // The fades never put the selection back themselves.
  ASSERT_EQ(daw_->fade_jobs().size(), 1u);
  // The job reaches the workstation with its selection to restore taken out, as finish() restores
  // that itself after the fades.
  EXPECT_EQ(daw_->fade_jobs()[0], two_fades(std::nullopt));
}

// Fades that do not answer cost one warning and no more: at the deadline the selection is restored
// and the step down still runs. The connect among the calls is there because the step needs a
// session and none was cached.
TEST_F(LinkRig, HangingFadesTimeOutThenTheSelectionAndTheStepFollow) {
  ks_core::log::ScopedCapture log;
  daw_->once(&ScriptedDaw::fades_, R<std::vector<std::string>>(std::vector<std::string>{}), 1h);
  auto guard = run(link_.busy()->lock());
  Pending<ks_daw::Finished> finishing(
      rt_, link_.finish({two_fades(), std::move(guard), 0}, clock_->sleep_for(20500ms), ks_daw::AfterSpot::down));
  wait_sleepers(2);
  clock_->advance(20500ms);
  const auto got = finishing.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->warnings, (std::vector<std::string>{UiMessage("spot.fadesTimeout").wire()}));
  ASSERT_TRUE(got->step);
  EXPECT_EQ(*got->step, R<NavOutcome>(ks_daw::Moved{session_tracks()[2], 1}));
  EXPECT_EQ(daw_->calls(), (Calls{"fades", "restore_selection 48000 96000", "connect", "selected", "track_list",
                                  "select_track SFX 2"}));
  EXPECT_EQ(clock_->sleepers(), 0u);  // the fades stopped waiting
  const auto lines = log->lines();
  // The logged number is the count of fades in the job.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARN ks_daw::link: фейды не подтвердились в срок fades=2"),
            lines.end());
}

// One advance makes both the fades and the deadline due. The fades win, so their warning appears
// and no timeout is reported.
TEST_F(LinkRig, FadesEndingWithTheDeadlineCountAsFinished) {
  daw_->once(&ScriptedDaw::fades_, R<std::vector<std::string>>(std::vector<std::string>{"w1"}), 20500ms);
  auto deadline = clock_->sleep_for(20500ms);
  Pending<ks_daw::Finished> finishing(rt_,
                                      link_.finish({two_fades(), {}, 0}, std::move(deadline), ks_daw::AfterSpot::none));
  wait_sleepers(2);
  clock_->advance(20500ms);
  const auto got = finishing.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->warnings, (std::vector<std::string>{"w1"}));
}

// The warning passes on the code "daw.command" but neither the text nor the number of the error.
// The selection is restored all the same.
TEST_F(LinkRig, FailedFadesNameOnlyTheirCode) {
  daw_->once(
      &ScriptedDaw::fades_,
      R<std::vector<std::string>>(std::unexpected(DawError::command("нет пресета", "CreateFadesBasedOnPreset", 7))));
  const auto got = run(link_.finish({two_fades(), {}, 0}, clock_->sleep_for(20s), ks_daw::AfterSpot::none));
  EXPECT_EQ(got.warnings,
            (std::vector<std::string>{R"({"code":"spot.fadesFailed","params":{"reason":"daw.command"}})"}));
  EXPECT_EQ(daw_->calls(), (Calls{"fades", "restore_selection 48000 96000"}));
}

TEST_F(LinkRig, TheAfterSpotStep) {
  struct Case {
    ks_daw::AfterSpot after;
    std::optional<FadeJob> job;
    std::optional<R<NavOutcome>> want;
    Calls calls;
  };
  // The right step moves to the position handed over from the spot, 480000, and not along the clip
  // boundaries. The empty call list shows that without fades or a step the workstation is left
  // alone.
  const Case cases[] = {
      {ks_daw::AfterSpot::none, std::nullopt, std::nullopt, {}},
      {ks_daw::AfterSpot::none, two_fades(std::nullopt), std::nullopt, {"fades"}},
      {ks_daw::AfterSpot::right,
       two_fades(),
       ks_daw::CursorMoved{480000, 1},
       {"fades", "restore_selection 48000 96000", "restore_selection 480000 480000"}},
      // Down skips the Aux between and lands on the nearest audio track; up finds none (a folder).
      {ks_daw::AfterSpot::down,
       std::nullopt,
       ks_daw::Moved{session_tracks()[4], 1},
       {"selected", "select_track Ambience"}},
      {ks_daw::AfterSpot::up, std::nullopt, ks_daw::Edge{}, {"selected"}},
  };
  (void)run(link_.session());
  // The starting track for the step down. The two rows before it do not read the selection.
  daw_->set(&ScriptedDaw::selected_, R<std::vector<IndexedTrack>>(std::vector<IndexedTrack>{{"SFX 2", 3}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ks_daw::nav::name(c.after)) + (c.job ? " with fades" : ""));
    // The step down has moved the selection to Ambience, so the last row sets it to SFX 1, which
    // has only the folder above it.
    if (c.after == ks_daw::AfterSpot::up)
      daw_->set(&ScriptedDaw::selected_, R<std::vector<IndexedTrack>>(std::vector<IndexedTrack>{{"SFX 1", 2}}));
    // A fresh list for each row keeps "track_list" out of the expected calls.
    link_.store_tracks(session_tracks());
    daw_->clear();
    const auto got = run(link_.finish({c.job, {}, 480000}, clock_->sleep_for(20s), c.after));
    EXPECT_TRUE(got.warnings.empty());
    EXPECT_EQ(got.step, c.want);
    EXPECT_EQ(daw_->calls(), c.calls);
  }
}

// With no fades to wait for, a deadline of 0 ms does no harm. The step's error is reported inside
// the result, and the session is dropped as it is for a press.
TEST_F(LinkRig, AStepThatFindsProToolsGoneLeavesNoSession) {
  (void)run(link_.session());
  daw_->set(&ScriptedDaw::selected_, R<std::vector<IndexedTrack>>(std::unexpected(DawError::not_running("x"))));
  const auto got = run(link_.finish({std::nullopt, {}, 0}, clock_->sleep_for(0ms), ks_daw::AfterSpot::down));
  ASSERT_TRUE(got.step);
  EXPECT_EQ(*got.step, R<NavOutcome>(std::unexpected(DawError::not_running("x"))));
  EXPECT_FALSE(link_.cached());
}

// finish() takes over the guard and keeps it through the fades, so another waiter gets the lock
// only once it has ended.
TEST_F(LinkRig, TheNextSpotGetsTheLockWhenFinishEnds) {
  daw_->once(&ScriptedDaw::fades_, R<std::vector<std::string>>(std::vector<std::string>{}), 5s);
  auto guard = run(link_.busy()->lock());
  Pending<ks_daw::Finished> finishing(
      rt_, link_.finish({two_fades(), std::move(guard), 0}, clock_->sleep_for(20s), ks_daw::AfterSpot::none));
  wait_sleepers(2);
  Pending<ks_runtime::AsyncMutex::Guard> next(rt_, link_.busy()->lock());
  EXPECT_FALSE(next.ready());
  clock_->advance(5s);
  ASSERT_TRUE(finishing.get());
  const auto got = next.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->owns());
}

// The guard belongs to the finish task itself, so destroying the task frees the lock, whether it
// never started or was cut off in the middle.
TEST_F(LinkRig, TheNextSpotGetsTheLockWhenFinishIsDropped) {
  {
    auto guard = run(link_.busy()->lock());
    auto unstarted = link_.finish({two_fades(), std::move(guard), 0}, clock_->sleep_for(20s), ks_daw::AfterSpot::none);
  }
  EXPECT_TRUE(run(link_.busy()->lock()).owns());

  // Cancelled in the middle of its fades: the follow-up task ending early.
  daw_->once(&ScriptedDaw::fades_, R<std::vector<std::string>>(std::vector<std::string>{}), 1h);
  auto guard = run(link_.busy()->lock());
  auto finishing = link_.finish({two_fades(), std::move(guard), 0}, clock_->sleep_for(20s), ks_daw::AfterSpot::down);
  Pending<std::expected<ks_daw::Finished, ks_runtime::RuntimeError>> cut(
      rt_, ks_runtime::race(std::move(finishing), clock_->sleep_for(1s)));
  // Three sleepers: the fades for an hour, the deadline for 20 s and the race's own 1 s, which is
  // the one that ends first.
  wait_sleepers(3);
  clock_->advance(1s);
  const auto got = cut.get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(run(link_.busy()->lock()).owns());
  EXPECT_EQ(daw_->calls(), (Calls{"fades"}));  // nothing after the cut
}

// Polls, steps and forgets from several workers at once: the caches are whole-value swaps.
TEST(LinkThreads, PollsAndStepsShareTheCaches) {
  auto clock = std::make_shared<ManualClock>();
  auto daw = std::make_shared<ScriptedDaw>(*clock);
  daw->set(&ScriptedDaw::tracks_, R<std::vector<NavTrack>>(ten_tracks()));
  daw->set(&ScriptedDaw::selected_, R<std::vector<IndexedTrack>>(std::vector<IndexedTrack>{{"T5", 5}}));
  Link link(daw, clock);
  // Four workers, so that polls, presses and forgets really overlap; the tests above use one.
  ks_runtime::Runtime rt(ks_runtime::testing::workers(4));
  std::vector<Pending<LinkStatus>> polls;
  std::vector<Pending<std::optional<R<NavOutcome>>>> presses;
  for (int i = 0; i < 40; ++i) {
    polls.emplace_back(rt, link.poll(i % 2 == 0));
    presses.emplace_back(rt, link.nudge(i % 2 == 0 ? nav::Direction::down : nav::Direction::up));
    // Drops the caches at rounds 0, 10, 20 and 30, while earlier polls and presses may still be
    // using them.
    if (i % 10 == 0) link.forget();
  }
  // Only the end of each task is checked. The outcomes depend on how the threads interleave, and a
  // press may have been folded into another.
  for (auto& p : polls) EXPECT_TRUE(p.get());
  for (auto& p : presses) EXPECT_TRUE(p.get());
}

}  // namespace
