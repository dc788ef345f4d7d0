// The drain at the program's end: the history writer's backlog and a running export.
#include "start/drain.hpp"

#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clock_pusher.hpp"
#include "ks_audio/service.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/tools.hpp"
#include "ks_core/thread.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/history/history.hpp"
#include "ks_spot/export.hpp"
#include "platform/qos.hpp"
#include "state/state.hpp"

namespace {

namespace fs = std::filesystem;
namespace run = kestrun::run;
using kestrun::state::AppState;
using kestrun::testing::ClockPusher;
using kestrun::timed_queue::ManualWaitClock;
using ks_core::log::Level;
using ks_core::testing::TempDir;

constexpr std::int64_t kNow = 1'700'000'000'000;

// Outlives every writer thread of this file, which may still be ending after its test.
ManualWaitClock& writer_clock() {
  static auto* clock = new ManualWaitClock;
  return *clock;
}

std::int64_t listens_in(const fs::path& data) {
  auto index = ks_index::db::Index::open(data);
  EXPECT_TRUE(index);
  if (!index) return -1;
  auto st = index->connection().prepare("SELECT count(*) FROM history_listens");
  EXPECT_TRUE(st);
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  return st->row().get<std::int64_t>(0).value_or(-1);
}

std::optional<std::string> field(const ks_core::log::Record& r, std::string_view name) {
  for (const auto& f : r.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

TEST(DrainAtExit, WritesTheHistoryBacklogOrWarnsWithWhatIsLost) {
  struct Case {
    const char* name;
    bool writer_blocked;
    int rows;
    run::DrainReport want;
  };
  const Case cases[] = {
      {"a free writer writes every queued row", false, 5, {true, 0, 0, 0}},
      {"nothing queued", false, 0, {true, 0, 0, 0}},
      {"a blocked writer loses its rows", true, 3, {false, 3, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    ks_core::log::ScopedCapture log;
    auto gate = std::make_shared<std::latch>(c.writer_blocked ? 1 : 0);
    auto state = AppState::open(dir.path(), false, {&writer_clock(), [gate] {
                                                      gate->wait();  // the writer's first purge
                                                      return kNow;
                                                    }});
    ASSERT_TRUE(state->history().running());
    for (int i = 0; i < c.rows; ++i) {
      ks_index::history::SoundRef sound{i + 1, "/lib", "s" + std::to_string(i) + ".wav", "s"};
      state->history().send(kestrun::history::Mail::record({ks_index::history::HistoryEvent::Listen{sound, kNow}}));
    }

    ManualWaitClock clock;
    run::DrainReport report;
    if (c.writer_blocked) {
      const ClockPusher pusher(clock);
      report = run::drain_at_exit(*state, clock);
    } else {
      report = run::drain_at_exit(*state, clock);  // the clock stands still: only the writer's end returns
    }
    EXPECT_EQ(report, c.want);

    std::optional<std::string> dropped;
    for (const auto& r : log.sink().records())
      if (r.level == Level::warn && r.message == "история не дописана") dropped = field(r, "dropped");
    if (c.writer_blocked) EXPECT_EQ(dropped, std::to_string(c.rows));
    else EXPECT_FALSE(dropped.has_value()) << *dropped;

    if (c.writer_blocked) {
      gate->count_down();
      (void)state->history().close_and_wait(clock, clock.now() + std::chrono::hours(1));  // let it end first
    } else {
      EXPECT_EQ(listens_in(dir.path()), c.rows);
    }
  }
}

// Holds its read until the exports are cancelled, as a long decode would, and says when the read
// has begun.
class HeldSource final : public ks_core::SampleSource {
 public:
  explicit HeldSource(const kestrun::state::ExportJobs& jobs) : jobs_(jobs) {}
  [[nodiscard]] ks_core::SourceProps props() const override { return {4800, 48000, 1}; }
  [[nodiscard]] std::expected<ks_core::source::Block, ks_core::SourceError> read_frames(
      std::uint64_t from, std::uint64_t to) const override {
    reading.store(true);
    reading.notify_all();
    jobs_.cancel_flag().wait(false);
    return ks_core::source::Block(static_cast<std::size_t>(to - from), 0.25f);
  }
  mutable std::atomic<bool> reading{false};

 private:
  const kestrun::state::ExportJobs& jobs_;
};

std::size_t reservations(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".ks-export-")) ++n;
  return n;
}

TEST(DrainAtExit, CancelsARunningExportWhoseTemporaryFolderThenGoes) {
  const TempDir dir;
  ks_core::log::ScopedCapture log;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  fs::create_directories(dir.path() / "data");
  auto state = AppState::open(dir.path() / "data", false);
  const HeldSource source(state->exports());

  std::expected<fs::path, ks_spot::SpotError> rendered = fs::path();
  ks_spot::ExportRender whole;
  whole.sel_end = 4800;
  std::thread exporter([&] {
    const kestrun::state::ExportJobs::Ticket job(state->exports());
    const kestrun::state::CancellableSource guarded(source, state->exports());
    rendered = ks_spot::export_::render_to(guarded, "door", 16, whole, out);
  });
  source.reading.wait(false);
  ASSERT_EQ(reservations(out), 1u);  // the render's temporary folder, while it reads

  ManualWaitClock clock;  // stands still: only the export's end returns the drain
  const run::DrainReport report = run::drain_at_exit(*state, clock);
  const bool empty_at_return = fs::is_empty(out);
  state->exports().cancel_all();  // lets a stuck export go, so the test ends either way
  exporter.join();

  EXPECT_EQ(report, (run::DrainReport{true, 0, 1, 0}));
  EXPECT_TRUE(empty_at_return);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().kind, ks_spot::SpotError::Kind::io);
  EXPECT_TRUE(log.sink().contains(Level::info, "kestrun", "выгрузка прервана при закрытии"));
}

TEST(DrainAtExit, AnExportThatDoesNotStopInTimeIsWarnedAbout) {
  const TempDir dir;
  ks_core::log::ScopedCapture log;
  auto state = AppState::open(dir.path(), false);
  ManualWaitClock clock;
  // The writer ends first, so only the export is left for the drain to give up on.
  ASSERT_TRUE(state->history().close_and_wait(clock, clock.now() + std::chrono::hours(1)).ended);
  std::optional<kestrun::state::ExportJobs::Ticket> stuck(std::in_place, state->exports());
  run::DrainReport report;
  {
    const ClockPusher pusher(clock);
    report = run::drain_at_exit(*state, clock);
  }
  stuck.reset();
  EXPECT_EQ(report, (run::DrainReport{true, 0, 1, 1}));
  bool warned = false;
  for (const auto& r : log.sink().records())
    if (r.level == Level::warn && r.message == "выгрузка не закончилась при закрытии")
      warned = field(r, "exports") == "1";
  EXPECT_TRUE(warned);
}

// The state's idle workers at nice 10 end and are gone from the kernel when the call returns; a
// low thread that stays is counted once the wait is up.
TEST(EndBackgroundThreads, WaitsForTheIdleWorkersAndWarnsAboutALowThreadThatStays) {
  const TempDir dir;
  ks_core::log::ScopedCapture log;
  auto state = AppState::open(dir.path(), false);
  ASSERT_TRUE(state->opened());
  const std::size_t workers = (*state->opened())->preview->idle_workers();
  ASSERT_TRUE(ks_test::wait_until([&] { return kestrun::qos::lower_priority_threads() >= workers; }));
  ASSERT_EQ(kestrun::qos::lower_priority_threads(), workers);

  ManualWaitClock still;  // stands still: only the workers' end returns the call
  EXPECT_EQ(run::end_background_threads(*state, still), 0u);
  EXPECT_EQ(kestrun::qos::lower_priority_threads(), 0u);
  EXPECT_FALSE(log.sink().contains(Level::warn, "kestrun", "фоновые потоки не закончились при закрытии"));

  std::atomic<bool> lowered{false};
  std::atomic<bool> release{false};
  std::thread stays([&] {
    ks_core::thread::set_name("ks-test-stays");
    kestrun::qos::background_thread();
    lowered = true;
    release.wait(false);
  });
  while (!lowered) std::this_thread::yield();
  std::size_t left = 0;
  {
    ManualWaitClock clock;
    const ClockPusher pusher(clock);
    left = run::end_background_threads(*state, clock);
  }
  release = true;
  release.notify_all();
  stays.join();
  EXPECT_EQ(left, 1u);
  std::optional<std::string> warned, names;
  for (const auto& r : log.sink().records())
    if (r.level == Level::warn && r.message == "фоновые потоки не закончились при закрытии") {
      warned = field(r, "threads");
      names = field(r, "names");
    }
  EXPECT_EQ(warned, "1");
  EXPECT_EQ(names, "ks-test-stays") << "the warning names the thread that stays";
}

// Every close warned that a background thread had not ended: the idle workers were told to end only
// after the history drain, and at nice 10 on a loaded machine 200 ms was too short for one to
// finish its block. The drain now tells them first, so they end during it.
TEST(DrainAtExit, EndsTheIdleWorkersWhileTheHistoryDrains) {
  const TempDir dir;
  auto state = AppState::open(dir.path(), false);
  ASSERT_TRUE(state->opened());
  const std::size_t workers = (*state->opened())->preview->idle_workers();
  ASSERT_TRUE(ks_test::wait_until([&] { return kestrun::qos::lower_priority_threads() >= workers; }));
  ASSERT_EQ(kestrun::qos::lower_priority_threads(), workers);
  {
    ManualWaitClock clock;
    const ClockPusher pusher(clock);
    (void)run::drain_at_exit(*state, clock);
  }
  EXPECT_TRUE(ks_test::wait_until([] { return kestrun::qos::lower_priority_threads() == 0; }));
}

}  // namespace
