/*
 * Checks the scan stage that fills in missing peak levels and sketches, first as a plain function
 * and then as a background task. The stage tests run it over a fixture catalogue with a fake
 * preview service, and one virtual clock is shared by the stage, the fake and the log sink. A
 * sleep of the stage moves that clock, the fake finishes jobs according to the time passed, and
 * the sink stamps log lines with it, so pacing over minutes is checked without waiting. The task
 * tests pass their own pass function to spawn_derived and watch the running and again flags of the
 * state. They wait for both flags to clear and then stop the pool before reading their counters.
 */
#include "scan/scan_derived.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "contract/ipc.hpp"
#include "ks_audio/cache.hpp"
#include "ks_audio/identity.hpp"
#include "ks_audio/store.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_index/library/libraries.hpp"
#include "ks_index/tests/catalogue_fixture.hpp"
#include "ks_runtime/blocking.hpp"
#include "ks_sqlite/query.hpp"
#include "state/state.hpp"

namespace kestrun::scan {
namespace {

using ks_core::log::Level;
using ks_core::testing::TempDir;
using ks_index::library::DerivedCandidate;
using ks_index::testing::exec;
using namespace std::chrono_literals;

// The store key of a file as the catalogue fixture records it (size 10, time 20), without volumes.
ks_audio::cache::Key catalogued_key(const std::filesystem::path& path) {
  // The 10 and 20 must stay equal to the size and time of the catalogue's files, since they are
  // part of the key: with other values the stage would look up a different key and take stored
  // sketches for missing.
  const std::string text = path.string();
  return ks_audio::cache::Key{text, text, 10, 20, ks_audio::cache::fnv1a64(text)};
}

// Virtual time that jumps to the end of every sleep at once, after `step` of real time (0: none).
class JumpClock final : public timed_queue::WaitClock {
 public:
  explicit JumpClock(std::chrono::milliseconds step = 0ms) : step_(step) {}
  [[nodiscard]] time_point now() const noexcept override { return time_point(duration(ms_.load())); }
  // Asking for the real deadline of a sleep is what moves virtual time, which is why ms_ is
  // mutable. With a step of 0 the deadline returned is already due.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> real_deadline(
      time_point at) const noexcept override {
    std::int64_t seen = ms_.load();
    const std::int64_t want = at.time_since_epoch().count();
    // Raises the time to `want` but never lowers it. A failed exchange reloads `seen`, so the loop
    // ends once another thread has gone further: sleeps until 500 and 250 leave 500 in either
    // order.
    while (seen < want && !ms_.compare_exchange_weak(seen, want)) {}
    return std::chrono::steady_clock::now() + step_;
  }
  // The callback is dropped, so code that runs on this clock cannot count on being told of a time
  // change.
  std::uint64_t watch(std::function<void()>) override { return 0; }
  void unwatch(std::uint64_t) override {}

 private:
  const std::chrono::milliseconds step_;
  mutable std::atomic<std::int64_t> ms_{3'600'000};
};

// The preview service as the stage sees it: `rate` jobs finish per 250 ms of virtual time, each
// storing a sketch with peak 0.5 for its file (as the idle workers do).
class FakePreview final : public DerivedPreview {
 public:
  FakePreview(const std::filesystem::path& folder, const timed_queue::WaitClock& clock, std::uint64_t rate)
      : store_(ks_audio::store::SketchStore::open(folder / "sketches.db").value()),
        clock_(clock),
        rate_(rate),
        last_(clock.now()) {}

  [[nodiscard]] const ks_audio::store::SketchStore* store() const override { return &store_; }
  [[nodiscard]] ks_audio::service::PreviewStats stats() const override {
    ks_audio::service::PreviewStats s;
    s.low_finished = finished_;
    s.low_audio_seconds = finished_ * 36;
    return s;
  }
  [[nodiscard]] unsigned idle_workers() const override { return 2; }
  // Paths are only queued here; they finish in background_pending(). The maximum is taken after
  // the append, so it includes the whole new batch.
  void background(std::vector<std::filesystem::path> paths) override {
    queued_ += paths.size();
    pending_.insert(pending_.end(), paths.begin(), paths.end());
    max_pending_ = std::max<std::uint64_t>(max_pending_, pending_.size());
  }
  // The fake has no threads: jobs are finished when the stage polls this count. That makes a const
  // query change the queue, hence the mutable members.
  [[nodiscard]] std::uint64_t background_pending() const override {
    const auto steps = static_cast<std::uint64_t>((clock_.now() - last_) / kDerivedSleep);
    // Advances by whole sleeps instead of to the present, so a remainder counts towards the next
    // poll. With 600 ms passed and a 250 ms sleep, two steps are taken and 100 ms carry over; at
    // rate 10 up to 20 files finish. Time spent with an empty queue is used up, not saved.
    last_ += steps * kDerivedSleep;
    for (std::uint64_t n = std::min<std::uint64_t>(steps * rate_, pending_.size()); n > 0; --n) {
      store_.put(catalogued_key(pending_.front()), sketch_with_peak(0.5f));
      pending_.pop_front();
      ++finished_;
    }
    return pending_.size();
  }

  // Without a peak, the level has to be worked out from the columns. `mins` and `maxs` must have
  // the same length, as the column count is taken from `mins` alone.
  static ks_audio::sketch::Sketch sketch_with_peak(std::optional<float> peak, std::vector<std::int8_t> mins = {-3},
                                                   std::vector<std::int8_t> maxs = {5}) {
    ks_audio::sketch::Sketch s;
    // The size has to be read before the vector is moved from in the next line.
    s.columns = static_cast<std::uint32_t>(mins.size());
    s.mins = std::move(mins);
    s.maxs = std::move(maxs);
    s.frames = 64ull * s.columns;
    s.channels = 1;
    s.ready_columns = s.columns;
    s.sample_rate = 48000;
    s.peak = peak;
    return s;
  }

  ks_audio::store::SketchStore store_;
  const timed_queue::WaitClock& clock_;
  const std::uint64_t rate_;
  mutable timed_queue::WaitClock::time_point last_;
  mutable std::deque<std::filesystem::path> pending_;
  mutable std::uint64_t finished_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t max_pending_ = 0;
};

// Log lines of the stage with the virtual time they were written at.
class StampSink final : public ks_core::log::Sink {
 public:
  explicit StampSink(const timed_queue::WaitClock& clock) : clock_(clock) {}
  void write(const ks_core::log::Record& record) override {
    // Other parts of the program log through the same sinks; their lines would disturb the exact
    // counts the tests expect.
    if (record.target != "kestrun::scan") return;
    const std::lock_guard lock(mutex_);
    lines.push_back({record.message, clock_.now(), record.fields});
  }
  struct Line {
    std::string message;
    timed_queue::WaitClock::time_point at;
    std::vector<ks_core::log::Field> fields;
    [[nodiscard]] std::string field(std::string_view name) const {
      for (const auto& f : fields)
        if (f.name == name) return f.value;
      // A visible marker keeps a missing field from passing for one with an empty value.
      return "<none>";
    }
  };
  // Returns copies made under the lock, in the order written, so a caller can go through them
  // while other threads still log.
  std::vector<Line> named(std::string_view message) const {
    const std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (const auto& l : lines)
      if (l.message == message) out.push_back(l);
    return out;
  }

 private:
  const timed_queue::WaitClock& clock_;
  mutable std::mutex mutex_;
  std::vector<Line> lines;
};

class Stage : public ks_index::testing::Catalogue {
 protected:
  void SetUp() override {
    Catalogue::SetUp();
    ks_core::log::add_sink(sink);
  }
  // The sink refers to the fixture's clock. Left registered, it would read a destroyed clock at
  // the next matching log line.
  void TearDown() override { ks_core::log::remove_sink(sink.get()); }

  // `n` readable files in one library at /lib, inserted in one transaction.
  void add_files(std::int64_t n) {
    const auto lib = add_library("/lib");
    exec(conn(), "BEGIN");
    for (std::int64_t i = 0; i < n; ++i) add_file(lib, "f" + std::to_string(i) + ".wav");
    exec(conn(), "UPDATE files SET header_read = 1, sample_rate = 48000");
    exec(conn(), "COMMIT");
  }

  struct Run {
    std::expected<std::uint64_t, std::string> result;
    std::vector<std::pair<timed_queue::WaitClock::time_point, std::uint64_t>> progress;  // (when, count)
  };
  Run run(FakePreview& preview) {
    Run r{0, {}};
    // Each report is stamped with virtual time as it arrives, which lets a test compare the gaps
    // between reports with the stage's own interval.
    r.result = run_derived(
        *index, preview, [&](std::uint64_t count, std::uint64_t) { r.progress.emplace_back(clock.now(), count); },
        clock);
    return r;
  }

  // Must be declared before the sink, whose initialiser takes a reference to it.
  JumpClock clock;
  std::shared_ptr<StampSink> sink = std::make_shared<StampSink>(clock);
};

TEST_F(Stage, AnEmptyCatalogueStartsWithTotalZeroAndSendsNothingElse) {
  FakePreview preview(dir.path(), clock, 10);
  const auto r = run(preview);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(*r.result, 0u);
  const auto started = sink->named("этап 3: начат");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("total"), "0");
  EXPECT_EQ(started[0].field("workers"), "2");
  EXPECT_EQ(started[0].field("qos"), "utility");
  EXPECT_TRUE(r.progress.empty());
  EXPECT_TRUE(sink->named("этап 3: волны").empty());
}

TEST_F(Stage, EverythingPresentQueuesNothing) {
  add_files(3);
  exec(conn(), "UPDATE files SET peak_db = -6.0");
  FakePreview preview(dir.path(), clock, 10);
  const auto candidates = index->derived_candidates(0, 10);
  ASSERT_TRUE(candidates);
  for (const auto& c : *candidates) preview.store_.put(catalogued_key(c.path), FakePreview::sketch_with_peak(0.5f));
  const auto r = run(preview);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(*r.result, 0u) << "nothing missing, so no second sweep either";
  EXPECT_EQ(preview.queued_, 0u);
  EXPECT_TRUE(r.progress.empty());
  // The total counts the files looked at, not those lacking something: it is 3 although none was
  // queued.
  EXPECT_EQ(sink->named("этап 3: начат").front().field("total"), "3");
}

// Ten files per 250 ms are 40 a second, so 5000 files take about 125 s of virtual time.
TEST_F(Stage, PacesFiveThousandFilesAndStoresTheWorkersPeaks) {
  add_files(5000);
  FakePreview preview(dir.path(), clock, 10);
  const auto r = run(preview);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(*r.result, 5000u);
  EXPECT_EQ(preview.queued_, 5000u);
  EXPECT_LE(preview.max_pending_, 564u) << "64 pending plus one batch";
  // More than 500 at once shows that a new batch is handed over while older files are still
  // pending. A stage that let the queue run empty first would never pass 500.
  EXPECT_GT(preview.max_pending_, 500u);

  ASSERT_FALSE(r.progress.empty());
  for (std::size_t i = 1; i < r.progress.size(); ++i) {
    EXPECT_GE(r.progress[i].first - r.progress[i - 1].first, kDerivedProgressEvery) << i;
    EXPECT_GE(r.progress[i].second, r.progress[i - 1].second) << i;
  }
  EXPECT_EQ(r.progress.back().second, 5000u);

  const auto periodic = sink->named("этап 3: волны");
  ASSERT_GE(periodic.size(), 2u);  // 5000 files at 40 a second of virtual time: over two minutes
  // The last line is left out of the comparison: it is the closing one, written when the stage
  // ends and not when the interval is up.
  for (std::size_t i = 1; i + 1 < periodic.size(); ++i)
    EXPECT_GE(periodic[i].at - periodic[i - 1].at, kDerivedLogEvery) << i;
  EXPECT_EQ(periodic.back().field("end"), "true");
  EXPECT_EQ(periodic.back().field("files"), "5000");
  EXPECT_EQ(periodic.front().field("end"), "false");
  EXPECT_EQ(periodic.front().field("qos"), "utility");

  // The second sweep took the peaks of the sketches the workers stored.
  auto peaks = ks_sqlite::rows<double>(conn(), "SELECT peak_db FROM files",
                                       [](const ks_sqlite::Row& row) { return row.get<double>(0); });
  ASSERT_TRUE(peaks) << peaks.error().message;
  ASSERT_EQ(peaks->size(), 5000u);
  // The fake's peak of 0.5 becomes 20 * log10(0.5), about -6.02 dB.
  for (const double p : *peaks) ASSERT_NEAR(p, 20.0 * std::log10(0.5), 1e-6);
}

// Calls the per-batch step directly, with candidates made by hand that are not in the catalogue. A
// stored peak is used as it is; otherwise the largest magnitude in the columns counts, so mins
// {-126, 3} with maxs {100, 20} give 126/127. Silence gives the floor of -200.
TEST_F(Stage, PeaksFromStoredSketchesAndClippedColumnsMeasuredAgain) {
  struct Case {
    const char* what;
    bool has_peak;                                   // the catalogue holds a peak
    std::optional<ks_audio::sketch::Sketch> stored;  // the sketch in the store
    std::optional<double> peak;                      // the level taken; none: no level
    bool missing;                                    // handed to the workers
    bool kept;                                       // the sketch is still stored afterwards
  };
  using S = FakePreview;
  const Case cases[] = {
      {"no sketch", false, std::nullopt, std::nullopt, true, false},
      {"stored peak 0.5", false, S::sketch_with_peak(0.5f), 20.0 * std::log10(0.5), false, true},
      {"stored peak 0", false, S::sketch_with_peak(0.0f), -200.0, false, true},
      {"columns up to 126", false, S::sketch_with_peak(std::nullopt, {-126, 3}, {100, 20}),
       20.0 * std::log10(126.0 / 127.0), false, true},
      {"columns reach 127", false, S::sketch_with_peak(std::nullopt, {-3}, {127}), std::nullopt, true, false},
      {"columns reach -128", false, S::sketch_with_peak(std::nullopt, {-128}, {3}), std::nullopt, true, false},
      {"silent columns", false, S::sketch_with_peak(std::nullopt, {0}, {0}), -200.0, false, true},
      {"peak stored, sketch too", true, S::sketch_with_peak(0.5f), std::nullopt, false, true},
      {"peak stored, no sketch", true, std::nullopt, std::nullopt, true, false},
  };
  // At rate 0 the fake finishes nothing, so a sketch found or gone afterwards is the doing of the
  // step under test.
  FakePreview preview(dir.path(), clock, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DerivedCandidate candidate{7, std::filesystem::path("/lib") / c.what, 10, 20, c.has_peak};
    const auto key = catalogued_key(candidate.path);
    (void)preview.store_.remove_paths(std::span(&candidate.path, 1));
    if (c.stored) preview.store_.put(key, *c.stored);
    const auto got = peaks_and_missing(preview.store_, std::span(&candidate, 1));
    if (c.peak) {
      ASSERT_EQ(got.peaks.size(), 1u);
      EXPECT_EQ(got.peaks[0].first, 7);
      EXPECT_NEAR(got.peaks[0].second, *c.peak, 1e-5);
    } else {
      EXPECT_TRUE(got.peaks.empty());
    }
    EXPECT_EQ(got.missing.size(), c.missing ? 1u : 0u);
    // Columns that reach 127 or -128 are at the end of their range, so the real peak may lie
    // higher. Such a sketch is removed from the store and its file reported missing, to be
    // measured anew.
    EXPECT_EQ(preview.store_.has(key), c.kept);
  }
  // The figure the level of a 126 column is known by.
  EXPECT_NEAR(20.0 * std::log10(126.0f / 127.0f), -0.0687, 1e-4);
}

TEST_F(Stage, WithoutASketchStoreNothingRuns) {
  class NoStore final : public DerivedPreview {
   public:
    const ks_audio::store::SketchStore* store() const override { return nullptr; }
    ks_audio::service::PreviewStats stats() const override { return {}; }
    unsigned idle_workers() const override { return 1; }
    void background(std::vector<std::filesystem::path>) override { ADD_FAILURE(); }
    std::uint64_t background_pending() const override { return 0; }
  } none;
  add_files(2);
  const auto got = run_derived(
      *index, none, [](std::uint64_t, std::uint64_t) { ADD_FAILURE(); }, clock);
  // This compares the whole result, so an error fails here as well: having no store counts as a
  // normal end with nothing done.
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(sink->named("этап 3: начат").empty());
}

// ---- the stage task and its two flags ----

class StageTask : public ::testing::Test {
 protected:
  void SetUp() override {
    state = state::AppState::open(data.path(), false);
    ASSERT_TRUE(state->opened());
  }
  // The pool has to stop before the members go: `state` and `app` are destroyed ahead of it, and a
  // running task may still use them. Tests that stopped it already make this a second call.
  void TearDown() override { pool.stop(); }

  // Waits until no pass runs and none is asked for (a safety limit of a minute, never reached).
  bool settled() {
    const auto limit = std::chrono::steady_clock::now() + 1min;
    // Both flags are needed, because a request made during a pass shows in the second one until
    // another pass takes it up.
    while (state->derived_running().load() || state->derived_again().load()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  TempDir data;
  ipc::RecordingEmitter events;
  ks_runtime::BlockingPool pool{ks_runtime::BlockingOptions{.max_threads = 4}};
  JumpClock clock;
  // Holds plain pointers to the members above, so it has to be declared after them.
  App app{&events, &pool, nullptr, &clock};
  std::shared_ptr<state::AppState> state;
};

TEST_F(StageTask, TwoRequestsDuringAPassGiveExactlyOneMorePass) {
  std::atomic<int> passes{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  spawn_derived(app, state, data.path(), [&](ks_index::db::Index&, const DerivedProgress& progress) {
    if (passes.fetch_add(1) == 0) {
      progress(1, 2);
      entered = true;
      entered.notify_all();
      // Holds the first pass open until both further requests are in. If it could end earlier,
      // they might start passes of their own and the count would vary.
      release.wait(false);
    }
    return std::expected<std::uint64_t, std::string>(0);
  });
  entered.wait(false);
  // No pass function is given, yet the count below reaches 2: the running task repeats the
  // function it was started with.
  spawn_derived(app, state, data.path());  // the task is running: these only ask for more
  spawn_derived(app, state, data.path());
  release = true;
  release.notify_all();
  ASSERT_TRUE(settled());
  pool.stop();
  EXPECT_EQ(passes.load(), 2);

  // The first pass sent progress, so it ended with a closing event; the second sent none.
  std::vector<std::string> sketches;
  for (const auto& s : events.sent())
    if (s.name == events::index_sketches) sketches.push_back(s.payload);
  // The closing event resets count and total to 0 instead of repeating the last figures.
  EXPECT_EQ(sketches, (std::vector<std::string>{R"({"count":1,"total":2,"running":true})",
                                                R"({"count":0,"total":0,"running":false})"}));
}

TEST_F(StageTask, RacingRequestsAreAllAnsweredByAPassThatBeganAfterThem) {
  std::atomic<int> requests{0};
  std::atomic<int> inside{0};
  std::atomic<int> overlapped{0};
  std::atomic<int> last_seen{-1};
  const DerivedPass pass = [&](ks_index::db::Index&, const DerivedProgress&) {
    if (inside.fetch_add(1) != 0) ++overlapped;
    // Each request is counted before it is made, so a pass that begins after a request sees it in
    // this number. Four threads with 50 requests each make 200; a lost last request would leave a
    // smaller number here.
    last_seen = requests.load();
    std::this_thread::yield();
    inside.fetch_sub(1);
    return std::expected<std::uint64_t, std::string>(0);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        requests.fetch_add(1);
        spawn_derived(app, state, data.path(), pass);
      }
    });
  }
  // Joining comes before settled(), since the flags can be clear for a moment between two
  // requests.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(settled());
  pool.stop();
  EXPECT_EQ(overlapped.load(), 0) << "never two passes at once";
  EXPECT_EQ(last_seen.load(), 200) << "the last request was not left without a pass";
}

TEST_F(StageTask, MockModeNeverRunsIt) {
  TempDir mock_dir;
  const auto mock = state::AppState::open(mock_dir.path(), true);
  std::atomic<int> passes{0};
  spawn_derived(app, mock, mock_dir.path(), [&](ks_index::db::Index&, const DerivedProgress&) {
    ++passes;
    return std::expected<std::uint64_t, std::string>(0);
  });
  // The second call leaves out the pass function, so the stage's own pass is covered by the mock
  // check too.
  spawn_derived(app, mock, mock_dir.path());
  pool.stop();
  EXPECT_EQ(passes.load(), 0);
  EXPECT_FALSE(mock->derived_running().load());
}

TEST_F(StageTask, AFailedPassIsLoggedAndAPendingRequestStillRuns) {
  ks_core::log::ScopedCapture log;
  std::atomic<int> passes{0};
  spawn_derived(app, state, data.path(), [&](ks_index::db::Index&, const DerivedProgress&) {
    // The request comes from inside the running pass, so it can only ask for another one. The
    // second pass fails too but asks for nothing, which ends the task at two.
    if (passes.fetch_add(1) == 0) spawn_derived(app, state, data.path());
    return std::expected<std::uint64_t, std::string>(std::unexpected(std::string("broken")));
  });
  ASSERT_TRUE(settled());
  pool.stop();
  EXPECT_EQ(passes.load(), 2);
  EXPECT_TRUE(log->contains(Level::warn, "kestrun::scan", "этап 3 не прошёл"));
}

}  // namespace
}  // namespace kestrun::scan
