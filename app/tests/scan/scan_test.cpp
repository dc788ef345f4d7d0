/*
 * Runs scans from enqueue to their done events on a pool of one thread and compares the events
 * that come out. WaitingEmitter records those events and is also how a test waits for the pool's
 * thread; FixtureVolumes plays the mounted drives; Gate holds the pool so that targets can pile up
 * behind it. The Scans fixture joins these with a temporary data folder and a temporary tree of
 * sound files, and has to stop the pool before its members go. ScansWithSketches adds the
 * background stage that measures peaks and stores sketches, and the Reporter tests drive the
 * progress throttle on a clock they move by hand.
 */
#include "scan/scan.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include <gtest/gtest.h>

#include "contract/ipc.hpp"
#include "ks_audio/cache.hpp"
#include "ks_audio/service.hpp"
#include "ks_audio/store.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/library/libraries.hpp"
#include "ks_index/library/volume.hpp"
#include "ks_runtime/blocking.hpp"
#include "ks_sqlite/query.hpp"
#include "state/state.hpp"
#include "wave_file.hpp"

namespace kestrun::scan {
namespace {

using ks_core::log::Level;
using ks_core::testing::TempDir;
using Sent = ipc::RecordingEmitter::Sent;
using testing::write_wav;

std::string wire(std::string_view code) { return ks_core::UiMessage(code).wire(); }

// Records every event and lets the test wait for the n-th of a name.
class WaitingEmitter final : public ipc::Emitter {
 public:
  // The empty label marks a broadcast and tells it from a record of emit_to. The record is added
  // under the mutex that wait_for holds while it counts, so an event cannot slip in between the
  // count and the sleep unnoticed.
  std::expected<void, ipc::EmitError> emit_all(std::string_view name, std::string_view payload) override {
    const std::lock_guard lock(mutex_);
    sent_.push_back({"", std::string(name), std::string(payload)});
    changed_.notify_all();
    return {};
  }
  std::expected<void, ipc::EmitError> emit_to(std::string_view label, std::string_view name,
                                              std::string_view payload) override {
    const std::lock_guard lock(mutex_);
    sent_.push_back({std::string(label), std::string(name), std::string(payload)});
    changed_.notify_all();
    return {};
  }
  // Waits (at most a minute, a safety net only) until `count` events named `name` were sent.
  bool wait_for(std::string_view name, std::size_t count) {
    // Counts from the start of the recording, not from this call, so an event sent before the wait
    // satisfies it. A test that waits for a second index_done therefore asks for 2. False means
    // the minute ran out, which is why callers assert the result.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return named_locked(name).size() >= count; });
  }
  // Returns a copy, so a test can walk the events while the pool's thread goes on adding to them.
  std::vector<Sent> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> named(std::string_view name) const {
    const std::lock_guard lock(mutex_);
    return named_locked(name);
  }

 private:
  // The caller must hold mutex_. std::mutex cannot be locked twice by one thread, so wait_for's
  // predicate has to come here and not through named().
  std::vector<std::string> named_locked(std::string_view name) const {
    std::vector<std::string> payloads;
    for (const auto& s : sent_)
      if (s.name == name) payloads.push_back(s.payload);
    return payloads;
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
};

// Volumes over temporary folders: each mount point has an id; volume_of throws for `poison`.
class FixtureVolumes final : public ks_index::volume::Volumes {
 public:
  // Replaces the whole list: set({}) unplugs the drives, and the same id under a new mount point
  // is a drive that came back elsewhere.
  void set(std::vector<ks_index::volume::Volume> mounted) {
    const std::lock_guard lock(mutex_);
    mounted_ = std::move(mounted);
  }
  void poison(std::filesystem::path root) {
    const std::lock_guard lock(mutex_);
    poison_ = std::move(root);
  }
  // Gives the first volume whose mount point contains the path, judged by the text of the paths
  // alone, so it also answers for a folder that is gone. With the mount /r/a, the path /r/a/lib
  // gives "lib" and matches, while /r/b gives "../b" and does not. The mount point itself gives
  // "." and matches; an empty result means that no relative path exists.
  std::optional<ks_index::volume::Volume> volume_of(const std::filesystem::path& path) const override {
    const std::lock_guard lock(mutex_);
    // Compares the whole path, so the poisoned folder throws while its siblings on the same volume
    // still get their answer.
    if (!poison_.empty() && path == poison_) throw std::runtime_error("injected");
    for (const auto& v : mounted_) {
      const auto rel = path.lexically_relative(v.mount);
      if (!rel.empty() && *rel.begin() != "..") return v;
    }
    return std::nullopt;
  }
  std::vector<ks_index::volume::Volume> mounted() const override {
    const std::lock_guard lock(mutex_);
    return mounted_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ks_index::volume::Volume> mounted_;
  std::filesystem::path poison_;
};

// Holds the one thread of a pool until released, so that targets queue behind a worker that has
// not started yet.
class Gate {
 public:
  // Takes the pool's one thread with a task that sleeps while open_ is false. It has to be called
  // before the first enqueue of the test, or that scan would start at once. If open() came first,
  // the task ends without sleeping.
  void close(ks_runtime::BlockingPool& pool) {
    pool.submit([this] { open_.wait(false); });
  }
  void open() {
    open_ = true;
    open_.notify_all();
  }
  // Lets the thread go even when a failed ASSERT leaves the test early; the pool's stop in
  // TearDown would otherwise wait for a task that nobody wakes.
  ~Gate() { open(); }

 private:
  std::atomic<bool> open_{false};
};

class Scans : public ::testing::Test {
 protected:
  // The false opens a state that is not in mock mode; NoLibrariesNoEventAndMockModeChecksNothing
  // opens one with true to compare.
  void SetUp() override {
    state = state::AppState::open(data.path(), false);
    ASSERT_TRUE(state->opened());
    // Held off as if a pass were running: these tests are about the scans; the stage has its own.
    state->derived_running().store(true);
  }
  // app and state are declared after the pool and so destroyed before it. Stopping here ends the
  // running work while both still exist.
  void TearDown() override { pool.stop(); }

  // Makes the folder with small files f0.wav, f1.wav and so on. The returned path is what the done
  // event repeats as rootPath.
  std::filesystem::path folder(std::string_view name, int files = 1) {
    const auto path = roots.path() / name;
    std::filesystem::create_directories(path);
    for (int i = 0; i < files; ++i) write_wav(path / ("f" + std::to_string(i) + ".wav"), 4);
    return path;
  }

  TempDir data;
  TempDir roots;
  WaitingEmitter events;
  FixtureVolumes volumes;
  // One thread makes the scans run one after another, so the order of events can be compared
  // exactly, and lets a single blocked task hold the whole pool.
  ks_runtime::BlockingPool pool{ks_runtime::BlockingOptions{.max_threads = 1}};
  // A test that needs its own clock sets app.clock before it enqueues, since the scan may start on
  // the pool's thread right away.
  App app{&events, &pool, &volumes, nullptr};
  std::shared_ptr<state::AppState> state;
};

TEST(ScanQueue, DropsWaitingDuplicatesAndComparesPathsByComponents) {
  // push returns the target when the caller is to run it now and nullopt otherwise. A queued
  // target and a dropped duplicate look alike in that result, so the table checks the waiting
  // labels as well.
  ScanQueue q;
  EXPECT_EQ(q.push(Target::folder("/a/b"), "first"), Target::folder("/a/b"));  // idle: runs at once
  EXPECT_TRUE(q.running());
  EXPECT_TRUE(q.waiting_labels().empty());
  struct Case {
    Target target;
    const char* label;
    std::vector<std::string> waiting_after;
  };
  // The cases share one queue and build on each other. A duplicate is looked for among the waiting
  // targets, not against the running one: the repeat of /a/b is appended, and /a//b then finds
  // that repeat waiting and is dropped, the first label staying.
  const Case cases[] = {
      {Target::folder("/a/b"), "same as running", {"same as running"}},  // not waiting: appended
      {Target::folder("/a//b"), "duplicate", {"same as running"}},       // equal by components
      {Target::folder("/a/c"), "other", {"same as running", "other"}},
      {Target::library(4), "lib", {"same as running", "other", "lib"}},
      {Target::library(4), "lib again", {"same as running", "other", "lib"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(q.push(c.target, c.label), std::nullopt);
    EXPECT_EQ(q.waiting_labels(), c.waiting_after);
  }
  // The targets come out in the order they were pushed. running() stays true while there was one
  // to take; the call that finds the queue empty returns nullopt and also ends the run.
  EXPECT_EQ(q.take_next(), Target::folder("/a/b"));
  EXPECT_EQ(q.take_next(), Target::folder("/a/c"));
  EXPECT_EQ(q.take_next(), Target::library(4));
  EXPECT_TRUE(q.running());
  EXPECT_EQ(q.take_next(), std::nullopt);
  EXPECT_FALSE(q.running());
}

TEST_F(Scans, ThreeFoldersQueueBehindTheFirstAndAreDoneInOrder) {
  Gate gate;
  gate.close(pool);
  // enqueue returns whether the target has to wait. The first gets false because the queue was
  // idle, although the gate keeps its worker from starting yet.
  EXPECT_FALSE(enqueue(app, state, data.path(), Target::folder(folder("one")), "label1"));
  EXPECT_TRUE(enqueue(app, state, data.path(), Target::folder(folder("two")), "label2"));
  EXPECT_TRUE(enqueue(app, state, data.path(), Target::folder(folder("three")), "label3"));
  gate.open();
  ASSERT_TRUE(events.wait_for(events::index_done, 3));

  std::vector<std::string> order;
  for (const auto& s : events.sent()) {
    if (s.name == events::index_queue) order.push_back("queue " + s.payload);
    if (s.name == events::index_done) {
      // The searched text "rootPath":" is 12 characters long, so root + 12 is the first character
      // of the path and the next quote ends it. This relies on temporary paths that need no JSON
      // escaping.
      const auto root = s.payload.find("\"rootPath\":\"");
      order.push_back("done " + s.payload.substr(root + 12, s.payload.find('"', root + 12) - root - 12));
    }
  }
  const auto root = [&](std::string_view n) { return "done " + (roots.path() / n).string(); };
  // Three queue events come from the three calls of enqueue. After that a finishing scan takes the
  // next target, sends the shortened queue, and then its own done event: "queue [label3]" stands
  // before "done one". The last scan finds nothing waiting and still sends an empty queue.
  EXPECT_EQ(order, (std::vector<std::string>{"queue []", "queue [\"label2\"]", "queue [\"label2\",\"label3\"]",
                                             "queue [\"label3\"]", root("one"), "queue []", root("two"), "queue []",
                                             root("three")}));
  // A failure puts its message, itself a JSON object, into a string, so an error would begin with
  // a quote and a brace.
  for (const auto& done : events.named(events::index_done)) EXPECT_EQ(done.find("\"error\":\"{"), std::string::npos);
  // Can be checked straight after the last done event, because the queue is asked for its next
  // target before that event is sent.
  EXPECT_FALSE(state->scan_queue([](ScanQueue& q) { return q.running(); }));
}

TEST_F(Scans, AShortScanSendsOnlyCoversAndDoneProgress) {
  timed_queue::ManualWaitClock still;  // never moves: no throttle window ever passes
  app.clock = &still;
  EXPECT_FALSE(enqueue(app, state, data.path(), Target::folder(folder("short", 3)), "short"));
  ASSERT_TRUE(events.wait_for(events::index_done, 1));
  const auto progress = events.named(events::index_progress);
  // Without this an empty list would pass the loop below unchecked.
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(p.find("\"phase\":\"covers\"") != std::string::npos ||
                p.find("\"phase\":\"done\"") != std::string::npos);
  }
}

TEST_F(Scans, ALargeScanSendsWalkAndHeaderProgressAtMostEvery100Ms) {
  const auto root = folder("large", 5000);
  // Taken before enqueue, and the end after the done event, so the measured time is not shorter
  // than the scan itself and the bound below holds on a slow machine too.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(enqueue(app, state, data.path(), Target::folder(root), "large"));
  ASSERT_TRUE(events.wait_for(events::index_done, 1));
  const auto took = std::chrono::steady_clock::now() - started;
  std::size_t throttled = 0;
  for (const auto& p : events.named(events::index_progress))
    if (p.find("\"phase\":\"walk\"") != std::string::npos || p.find("\"phase\":\"headers\"") != std::string::npos)
      ++throttled;
  // Dividing two durations gives a whole number rounded down: 750 ms allow 7 events. No extra one
  // is allowed for the start, since the first window has to pass before the first report goes out.
  EXPECT_LE(throttled, static_cast<std::size_t>(took / std::chrono::milliseconds(100)));
  EXPECT_NE(events.named(events::index_done).front().find("\"found\":5000"), std::string::npos);
}

TEST_F(Scans, ALibraryRemovedWhileQueuedEndsWithNoLibraryAndItsClaimReleased) {
  EXPECT_FALSE(enqueue(app, state, data.path(), Target::folder(folder("lib")), "lib"));
  ASSERT_TRUE(events.wait_for(events::index_done, 1));
  // A second connection to the same catalogue, used to learn the id the scan gave the folder and
  // later to remove the library while its target is queued.
  auto index = ks_index::db::Index::open(data.path());
  ASSERT_TRUE(index);
  const auto libraries = index->libraries();
  ASSERT_TRUE(libraries && libraries->size() == 1);
  const auto id = libraries->front().id;

  Gate gate;
  gate.close(pool);
  // The claim is taken by whoever queues a library and given back by the scan when it ends, so the
  // test takes it here before enqueue.
  ASSERT_TRUE(state->claim_scan(id));
  EXPECT_FALSE(state->claim_scan(id)) << "a claimed library is never queued twice";
  EXPECT_FALSE(enqueue(app, state, data.path(), Target::library(id), "again"));
  // Has to happen before the gate opens, or the scan could still find the library. value_or(false)
  // makes a database error and a library that was not there fail alike.
  ASSERT_TRUE(index->remove_library(id).value_or(false));
  gate.open();
  ASSERT_TRUE(events.wait_for(events::index_done, 2));
  // The whole payload is compared, so the fields not set here are pinned to their defaults as
  // well.
  dto::ScanDone want;
  want.library_id = id;
  want.error = wire("app.noLibrary");
  EXPECT_EQ(events.named(events::index_done).back(), want.to_json());
  // The claim has to go even though the scan failed; while it stayed, claim_scan would refuse this
  // library.
  EXPECT_TRUE(state->scanning().empty());
}

TEST_F(Scans, AnExceptionInOneScanFailsOnlyThatScan) {
  const auto bad = folder("bad");
  volumes.set({{"VOL", roots.path()}});
  volumes.poison(bad);
  Gate gate;
  gate.close(pool);
  // Begins before the gate opens, so the warning logged by the failing scan falls inside the
  // capture.
  ks_core::log::ScopedCapture log;
  EXPECT_FALSE(enqueue(app, state, data.path(), Target::folder(bad), "bad"));
  EXPECT_TRUE(enqueue(app, state, data.path(), Target::folder(folder("good")), "good"));
  gate.open();
  ASSERT_TRUE(events.wait_for(events::index_done, 2));
  const auto done = events.named(events::index_done);
  // The message is JSON inside a JSON string, so its own quotes appear in the payload with a
  // backslash before them.
  EXPECT_NE(done[0].find(R"("error":"{\"code\":\"app.internal\")"), std::string::npos) << done[0];
  EXPECT_NE(done[1].find("\"error\":null"), std::string::npos) << done[1];
  EXPECT_TRUE(log->contains(Level::warn, "kestrun::scan", "скан не прошёл"));
  EXPECT_FALSE(state->scan_queue([](ScanQueue& q) { return q.running(); }));
}

TEST_F(Scans, RootCheckReportsUnpluggedAndRelocatedLibraries) {
  const auto mount_a = roots.path() / "a";
  const auto root = mount_a / "lib";
  write_wav(root / "x.wav", 4);
  volumes.set({{"VOL", mount_a}});
  EXPECT_FALSE(enqueue(app, state, data.path(), Target::folder(root), "lib"));
  ASSERT_TRUE(events.wait_for(events::index_done, 1));

  root_check(app, state, data.path());  // everything where it was
  EXPECT_TRUE(events.named(events::library_roots).empty());

  // Unplugged: the volume is gone.
  std::filesystem::rename(mount_a, roots.path() / "away");
  // The folder was moved away and the volume list emptied together, as when a drive is pulled out.
  volumes.set({});
  root_check(app, state, data.path());
  ASSERT_EQ(events.named(events::library_roots).size(), 1u);
  EXPECT_NE(events.named(events::library_roots)[0].find("\"kind\":\"offline\",\"from\":null,\"to\":null"),
            std::string::npos);
  root_check(app, state, data.path());
  EXPECT_EQ(events.named(events::library_roots).size(), 1u) << "already offline: no second change";

  // Plugged in again under another mount path.
  const auto mount_b = roots.path() / "b";
  std::filesystem::rename(roots.path() / "away", mount_b);
  volumes.set({{"VOL", mount_b}});
  ks_core::log::ScopedCapture log;
  // The volume id VOL is the same and only its mount point changed, so the library is found again
  // at the same place within the volume: a/lib becomes b/lib.
  root_check(app, state, data.path());
  ASSERT_EQ(events.named(events::library_roots).size(), 2u);
  const auto relocated = events.named(events::library_roots)[1];
  EXPECT_NE(relocated.find("\"kind\":\"relocated\",\"from\":\"" + root.string() + "\",\"to\":\"" +
                           (mount_b / "lib").string() + "\""),
            std::string::npos)
      << relocated;
  EXPECT_TRUE(log->contains(Level::info, "kestrun::scan", "библиотека переехала, эскизы на месте"));
  ASSERT_TRUE(events.wait_for(events::index_done, 2));  // the rescan it queued
  EXPECT_NE(events.named(events::index_done)[1].find("\"rootPath\":\"" + (mount_b / "lib").string() + "\""),
            std::string::npos);
  // The relocation's rescan has ended, and with it the claim that was held for it.
  EXPECT_TRUE(state->scanning().empty());
}

TEST_F(Scans, ARelocatedLibraryAlreadyClaimedIsNotQueuedAgain) {
  const auto mount_a = roots.path() / "a";
  write_wav(mount_a / "lib" / "x.wav", 4);
  volumes.set({{"VOL", mount_a}});
  EXPECT_FALSE(enqueue(app, state, data.path(), Target::folder(mount_a / "lib"), "lib"));
  ASSERT_TRUE(events.wait_for(events::index_done, 1));
  auto index = ks_index::db::Index::open(data.path());
  ASSERT_TRUE(index);
  const auto id = index->libraries().value().front().id;

  std::filesystem::rename(mount_a, roots.path() / "b");
  volumes.set({{"VOL", roots.path() / "b"}});
  // Stands for a scan of this library that somebody has already queued.
  ASSERT_TRUE(state->claim_scan(id));
  const auto queue_events = events.named(events::index_queue).size();
  root_check(app, state, data.path());
  // The move itself is still recorded and reported; only the rescan is left out, and the claim of
  // the other party stays in place.
  EXPECT_EQ(events.named(events::library_roots).size(), 1u);
  EXPECT_EQ(events.named(events::index_queue).size(), queue_events) << "nothing queued";
  EXPECT_EQ(state->scanning(), std::vector<LibraryId>{id});
}

TEST_F(Scans, NoLibrariesNoEventAndMockModeChecksNothing) {
  root_check(app, state, data.path());
  EXPECT_TRUE(events.sent().empty());

  TempDir mock_dir;
  const auto mock = state::AppState::open(mock_dir.path(), true);
  const App plain{&events, &pool, nullptr, nullptr};
  // typeid of a reference to a polymorphic object gives the type of the object behind it. App
  // brings no volumes of its own here, so the mode of the state decides.
  EXPECT_EQ(typeid(volumes_for(plain, *mock)), typeid(ks_index::volume::NoVolumes));
  EXPECT_NE(typeid(volumes_for(plain, *state)), typeid(ks_index::volume::NoVolumes));
  spawn_root_check(plain, mock, mock_dir.path());
  pool.stop();  // waits for anything it ran
  EXPECT_TRUE(events.sent().empty());
}

// Virtual time that jumps to the end of every sleep after 2 ms of real time.
class JumpClock final : public timed_queue::WaitClock {
 public:
  [[nodiscard]] time_point now() const noexcept override { return time_point(duration(ms_.load())); }
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> real_deadline(
      time_point at) const noexcept override {
    // Moves time forward to the end of the sleep and not back. When two threads sleep at once, the
    // later end wins: a failed exchange reloads seen, and the loop stops as soon as the clock is
    // at or past the wanted time. The caller then waits 2 ms of real time.
    std::int64_t seen = ms_.load();
    while (seen < at.time_since_epoch().count() && !ms_.compare_exchange_weak(seen, at.time_since_epoch().count())) {}
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  }
  std::uint64_t watch(std::function<void()>) override { return 0; }
  void unwatch(std::uint64_t) override {}

 private:
  mutable std::atomic<std::int64_t> ms_{3'600'000};
};

// Scans with the background stage and the state's real preview service.
class ScansWithSketches : public Scans {
 protected:
  void SetUp() override {
    Scans::SetUp();
    // Undoes the hold that Scans::SetUp put on the background stage, so the pass can run after a
    // scan.
    state->derived_running().store(false);
    app.clock = &clock;
  }

  // Waits until every catalogued file has a peak and no pass runs or is asked for.
  bool all_measured() {
    auto index = ks_index::db::Index::open(data.path());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);  // a safety limit only
    while (std::chrono::steady_clock::now() < limit) {
      const auto candidates = index->derived_candidates(0, 1000);
      // An empty list is refused first, because all_of is true for an empty range and would report
      // success before the scan had stored a file.
      const bool measured =
          candidates && !candidates->empty() &&
          std::all_of(candidates->begin(), candidates->end(), [](const auto& c) { return c.has_peak; });
      // Both flags have to be down: a pass that was asked for again may start after the current
      // one has ended.
      if (measured && !state->derived_running().load() && !state->derived_again().load()) return true;
      std::this_thread::yield();
    }
    return false;
  }

  const ks_audio::store::SketchStore& store() { return *(*state->opened())->preview->store(); }

  JumpClock clock;
};

TEST_F(ScansWithSketches, EveryScannedFileGetsASketchAndAPeakThatSurviveARelocation) {
  const auto mount_a = roots.path() / "a";
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("Rain/t" + std::to_string(i) + ".wav");
    write_wav(mount_a / "lib" / names.back(), 4800, [](std::uint32_t frame) {
      // A tone at half of full scale.
      return static_cast<std::int16_t>(16384.0 * std::sin(0.05 * static_cast<double>(frame)));
    });
  }
  volumes.set({{"VOL", mount_a}});
  EXPECT_FALSE(enqueue(app, state, data.path(), Target::folder(mount_a / "lib"), "lib"));
  ASSERT_TRUE(events.wait_for(events::index_done, 1));
  ASSERT_TRUE(all_measured());

  auto index = ks_index::db::Index::open(data.path());
  ASSERT_TRUE(index);
  auto peaks = ks_sqlite::rows<double>(index->connection(), "SELECT peak_db FROM files",
                                       [](const ks_sqlite::Row& row) { return row.get<double>(0); });
  ASSERT_TRUE(peaks);
  ASSERT_EQ(peaks->size(), names.size());
  // The tone reaches 16384 of 32768, which is 0.5 or -6.02 dB. A sine stepped by 0.05 radians
  // passes within 0.025 of its top, a loss of less than 0.01 dB, well inside the tolerance.
  for (const double p : *peaks) EXPECT_NEAR(p, 20.0 * std::log10(0.5), 0.05);
  std::vector<std::uint64_t> hashes;
  for (const auto& name : names) {
    const auto key = ks_audio::cache::Key::of(mount_a / "lib" / name);
    // The key is built from the volume's id and the path within it, without the mount point:
    // a/lib/Rain/t0.wav becomes vol:VOL:/lib/Rain/t0.wav. That is what lets it outlive a new mount
    // path.
    EXPECT_EQ(key.identity, "vol:VOL:/lib/" + name);
    EXPECT_TRUE(store().has(key)) << name;
    hashes.push_back(key.hash);
  }
  EXPECT_FALSE(events.named(events::index_sketches).empty());
  EXPECT_EQ(events.named(events::index_sketches).back(), R"({"count":0,"total":0,"running":false})");

  // The drive comes back under another mount path: same keys, so the sketches are still found.
  const auto mount_b = roots.path() / "b";
  std::filesystem::rename(mount_a, mount_b);
  volumes.set({{"VOL", mount_b}});
  root_check(app, state, data.path());
  ASSERT_EQ(events.named(events::library_roots).size(), 1u);
  // The count includes the first scan, so this waits for the rescan that the relocation queued.
  ASSERT_TRUE(events.wait_for(events::index_done, 2));
  ASSERT_TRUE(all_measured());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto key = ks_audio::cache::Key::of(mount_b / "lib" / names[i]);
    EXPECT_EQ(key.hash, hashes[i]) << names[i];
    EXPECT_TRUE(store().has(key)) << names[i];
  }
}

// Only an upper bound was checked (on the real clock, above): a reporter that dropped every
// update passed.
TEST(Reporter, SendsTheFirstReportOfEachWindowAndNoneInBetween) {
  WaitingEmitter events;
  timed_queue::ManualWaitClock clock;
  Reporter reporter(std::nullopt, "/r", &events, clock);
  clock.advance(kProgressEvery);  // the first window starts with the scan
  for (std::uint64_t window = 0; window < 5; ++window) {
    // Counts run from 0 to 14. The first report of each window is the one sent, so 0, 3, 6, 9 and
    // 12 are expected, and the clock stands still within a window.
    for (std::uint64_t i = 0; i < 3; ++i) reporter.report({ks_index::scan::ScanPhase::Walk, window * 3 + i, 15, "f.wav"});
    clock.advance(kProgressEvery);
  }
  const auto sent = events.named(events::index_progress);
  ASSERT_EQ(sent.size(), 5u);
  for (std::size_t w = 0; w < sent.size(); ++w) {
    SCOPED_TRACE(sent[w]);
    // The comma ends the number, so a longer one with the same first digits does not match.
    EXPECT_NE(sent[w].find("\"count\":" + std::to_string(w * 3) + ","), std::string::npos);
  }
}

TEST(Reporter, TakesReportsFromManyThreadsAtOnce) {
  WaitingEmitter events;
  timed_queue::ManualWaitClock clock;
  Reporter reporter(std::nullopt, "/r", &events, clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::uint64_t i = 0; i < 200; ++i) {
        reporter.report({ks_index::scan::ScanPhase::Headers, i, 200, "f.wav"});
        // True for i = 0, 50, 100 and 150: four moves in each of four threads, 1600 ms in all.
        if (i % 50 == 0) clock.advance(std::chrono::milliseconds(100));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Sent after the threads have joined and without moving the clock, so it shows that the last
  // phase passes whatever the throttle says, and it has to be the last event.
  reporter.report({ks_index::scan::ScanPhase::Done, 200, 200, std::nullopt});
  const auto sent = events.named(events::index_progress);
  EXPECT_LE(sent.size(), 17u);  // one per 100 ms moved (16), plus done
  EXPECT_NE(sent.back().find("\"phase\":\"done\""), std::string::npos);
}

}  // namespace
}  // namespace kestrun::scan
