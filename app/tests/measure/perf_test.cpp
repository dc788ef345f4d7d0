// Measurement mode: the switch, the sandbox check, the start-up guard, the watchdog's rounds on a
// clock where waiting only moves the time, and the records' JSON.
#include "measure/perf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/tools.hpp"
#include "ks_runtime/main_thread.hpp"
#include "scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace perf = kestrun::perf;
using kestrun::testing::ScopedEnv;
using ks_core::testing::TempDir;
using namespace std::chrono_literals;

// The value is compared exactly, with no trimming and no other spelling of true: " 1" and "true"
// leave the mode off. A release build ignores even "1".
TEST(PerfSwitch, OnlyKsPerfOfOneInADevelopmentBuild) {
  using kestrun::release::BuildKind;
  struct Case {
    const char* value;
    BuildKind build;
    bool on;
  };
  const Case cases[] = {
      {"1", BuildKind::development, true},  {"1", BuildKind::release, false}, {"true", BuildKind::development, false},
      {" 1", BuildKind::development, false}, {nullptr, BuildKind::development, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const ScopedEnv env("KS_PERF", c.value);
    EXPECT_EQ(perf::mode_for(c.build), c.on);
  }
}

// A data copy, the live folder, a local sounds folder and a stand-in for a mounted volume.
struct SandboxRig {
  // Must stay the first member: the paths below are initialised from it in declaration order. It
  // is also destroyed last.
  TempDir dir;
  fs::path live = dir.path() / "live";
  fs::path copy = dir.path() / "copy";
  fs::path sounds = dir.path() / "sounds";
  fs::path volumes = dir.path() / "media";
  SandboxRig() {
    for (const auto& p : {live, copy, sounds, volumes / "disk" / "sfx"}) fs::create_directories(p);
    std::ofstream(dir.path() / "note.txt") << "x";
    // The links give the same folders a second spelling, so the tests can tell a comparison of
    // resolved paths from a comparison of strings.
    fs::create_directory_symlink(live, dir.path() / "live-link");
    fs::create_directory_symlink(sounds, dir.path() / "sounds-link");
  }
  [[nodiscard]] perf::Sandbox sandbox(std::optional<std::string> data, std::optional<std::string> folder) const {
    perf::Sandbox s;
    s.data_dir = std::move(data);
    s.live_data_dir = live;
    s.sounds_folder = std::move(folder);
    // Holds the parent of the mounted disks, as a system's mount folder would: "media/disk/sfx"
    // lies on another volume, while "media" itself does not.
    s.other_volumes = {volumes};
    return s;
  }
};

TEST(PerfSandbox, RefusesEachUnsafeSetupWithItsFirstMessage) {
  const SandboxRig rig;
  const std::string root = rig.dir.path().string();
  const std::string live_refused = "KS_DATA_DIR = живая папка данных (" + rig.live.string() + "): замер идёт только на копии";
  struct Case {
    std::string name;
    std::optional<std::string> data, folder;
    std::string message;
  };
  // Each case breaks one condition and leaves the other folder valid, so the message can be pinned
  // to that condition. Blank values count as unset. The three spellings of the live folder share
  // one message, which names the live path and not the spelling that was given.
  const Case cases[] = {
      {"no data folder", std::nullopt, rig.sounds.string(),
       "KS_PERF=1 без KS_DATA_DIR: замер идёт только на копии папки данных"},
      {"a data folder of blanks", " \t ", rig.sounds.string(),
       "KS_PERF=1 без KS_DATA_DIR: замер идёт только на копии папки данных"},
      {"the live folder", rig.live.string(), rig.sounds.string(), live_refused},
      {"the live folder through a link", root + "/live-link", rig.sounds.string(), live_refused},
      {"the live folder with a trailing slash", root + "/live/", rig.sounds.string(), live_refused},
      {"no sounds folder", rig.copy.string(), std::nullopt, "KS_PERF=1 без KS_PERF_FOLDER: нужна локальная папка звуков"},
      {"blank sounds folder", rig.copy.string(), "  ", "KS_PERF=1 без KS_PERF_FOLDER: нужна локальная папка звуков"},
      {"a missing sounds folder", rig.copy.string(), root + "/gone",
       "KS_PERF_FOLDER = " + root + "/gone: No such file or directory"},
      {"a file for the sounds folder", rig.copy.string(), root + "/note.txt",
       "KS_PERF_FOLDER = " + root + "/note.txt: не папка"},
      {"a folder on another volume", rig.copy.string(), root + "/media/disk/sfx",
       "KS_PERF_FOLDER = " + root + "/media/disk/sfx: внешний том, замер идёт только на локальных звуках"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = perf::check_sandbox(rig.sandbox(c.data, c.folder));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.message);
  }
}

TEST(PerfSandbox, AGoodSandboxGivesTheSoundsFoldersRealPath) {
  const SandboxRig rig;
  // A copy that does not exist yet is still a copy; the mount folder itself is not another volume.
  for (const auto& data : {rig.copy.string(), (rig.dir.path() / "new-copy").string()}) {
    // The sounds folder is given with blanks around it and through a link. The result must be
    // trimmed and resolved, so it equals the canonical path of the real folder.
    const auto got = perf::check_sandbox(rig.sandbox(data, "  " + (rig.dir.path() / "sounds-link").string() + " "));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, fs::canonical(rig.sounds));
  }
  const auto mount = perf::check_sandbox(rig.sandbox(rig.copy.string(), rig.volumes.string()));
  ASSERT_TRUE(mount) << mount.error();
}

TEST(PerfGuard, ABadSandboxStopsStartUpWithStatusTwoAndTheLine) {
  // In this style the child process runs the test binary again from the start and does not
  // continue from a fork, so threads left by other tests cannot disturb it. The child therefore
  // builds its own rig under a different temporary path, and the expected line must not contain
  // one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SandboxRig rig;
  const ScopedEnv data("KS_DATA_DIR", "   ");
  const ScopedEnv folder("KS_PERF_FOLDER", rig.sounds.string());
  EXPECT_EXIT(perf::guard_startup(true, rig.live), ::testing::ExitedWithCode(2),
              "Kestrun: замер не начат — KS_PERF=1 без KS_DATA_DIR: замер идёт только на копии папки данных\n");
  // Outside the mode the same environment changes nothing.
  perf::guard_startup(false, rig.live);
  // This overload takes the mode from the environment, whereas the calls above pass it in.
  perf::guard_startup(rig.live);  // the test process runs without KS_PERF
  SUCCEED();
}

// Time that moves only while the watchdog waits or pauses, and a main thread that follows a script.
class SteppedClock final : public perf::WatchClock {
 public:
  std::chrono::nanoseconds now() override { return now_; }
  // A fixed base plus the stepped time in milliseconds, so the stamps depend only on the script
  // and not on the machine's clock.
  double wall_ms() override { return 1'700'000'000'000.0 + static_cast<double>(now_.count()) / 1e6; }
  // Never blocks. An answer that is already there costs no time, a closed one fails at once, and
  // an open one uses up the whole limit, as a real wait that timed out would.
  bool wait(Answer& answer, std::chrono::nanoseconds limit) override {
    if (answer.answered) return true;
    if (!answer.closed) now_ += limit;
    return false;
  }
  void pause(std::chrono::nanoseconds d) override { now_ += d; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  std::chrono::nanoseconds now_{5s};
};

struct AnswerAfter {
  std::chrono::nanoseconds took;
};
struct Hold {};   // kept, never run
struct Drop {};   // destroyed unrun
struct Refuse {};  // the loop has gone
using Round = std::variant<AnswerAfter, Hold, Drop, Refuse>;

class ScriptedMain final : public ks_runtime::MainThread {
 public:
  ScriptedMain(SteppedClock& clock, std::vector<Round> script) : clock_(clock), script_(script.begin(), script.end()) {}
  // Plays one round of the script for each posted task. The return value says whether the task was
  // accepted, not whether it ran.
  bool post(std::move_only_function<void()> fn) override {
    ++posts;
    // A script that has run out refuses like a stopped loop, so the watchdog ends and the test
    // cannot spin forever.
    if (script_.empty()) return false;
    // Copied, not referenced: pop_front destroys the element, and the round is still read below.
    const Round round = script_.front();
    script_.pop_front();
    if (const auto* a = std::get_if<AnswerAfter>(&round)) {
      // Time moves before the task runs, so the answer is stamped late. As fn runs inside post,
      // the answer is ready when the watchdog starts waiting, and the measured delay is exactly
      // the scripted one.
      clock_.advance(a->took);
      fn();
      return true;
    }
    if (std::holds_alternative<Hold>(round)) {
      // Keeping the task alive leaves its answer open, so the wait runs to its limit. Destroying
      // it here would act out the Drop round instead.
      held_.push_back(std::move(fn));
      return true;
    }
    if (std::holds_alternative<Drop>(round)) return true;  // fn goes here, unrun
    return false;
  }
  [[nodiscard]] bool on_main_thread() const override { return false; }
  int posts = 0;

 private:
  // A reference, so the clock must be declared before this object and outlive it.
  SteppedClock& clock_;
  std::deque<Round> script_;
  std::vector<std::move_only_function<void()>> held_;
};

// The store is shared by the whole process and may hold records from earlier tests. Callers note
// its size first and look only at what was added after that; the min keeps the start within the
// list if it has become shorter.
std::vector<perf::NativeStall> stalls_after(std::size_t before) {
  const auto all = perf::NATIVE_STALLS().copy();
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
}

TEST(PerfWatchdog, RecordsAnswersOfFiftyMillisecondsAndMore) {
  struct Case {
    std::string name;
    std::vector<Round> script;
    std::vector<double> stall_ms;
    int posts;
  };
  // The bound is inclusive: 50 ms is recorded and one nanosecond less is not. The post count
  // includes the round that ends the watch, so one answer followed by a refusal makes 2, while
  // rounds after the end are never posted.
  const Case cases[] = {
      {"a 120 ms answer", {AnswerAfter{120ms}, Refuse{}}, {120.0}, 2},
      {"just under 50 ms", {AnswerAfter{49'999'999ns}, Refuse{}}, {}, 2},
      {"exactly 50 ms", {AnswerAfter{50ms}, Refuse{}}, {50.0}, 2},
      {"quick rounds, then one stall", {AnswerAfter{1ms}, AnswerAfter{2ms}, AnswerAfter{300ms}, Refuse{}}, {300.0}, 4},
      // No answer within 30 s, or a task dropped unrun: the watch ends and the rest of the
      // script is never asked for.
      {"no answer", {AnswerAfter{60ms}, Hold{}, AnswerAfter{90ms}}, {60.0}, 2},
      {"the task dropped", {Drop{}, AnswerAfter{90ms}}, {}, 1},
      {"a poster that refuses", {Refuse{}, AnswerAfter{90ms}}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SteppedClock clock;
    ScriptedMain main(clock, c.script);
    const auto before = perf::NATIVE_STALLS().copy().size();
    // Runs on the test's own thread and returns when the script ends the watch, so the records can
    // be read without waiting.
    perf::watch_main_thread(main, clock);
    EXPECT_EQ(main.posts, c.posts);
    const auto got = stalls_after(before);
    // Must be an ASSERT: the loop below indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.stall_ms.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i].duration_ms, c.stall_ms[i]);
  }
}

TEST(PerfWatchdog, WaitsThirtySecondsThenPausesTenMillisecondsBetweenRounds) {
  SteppedClock clock;
  ScriptedMain main(clock, {AnswerAfter{1ms}, Hold{}});
  const auto start = clock.now();
  perf::watch_main_thread(main, clock);
  // The answered round takes 1 ms, then comes a 10 ms pause, then the held round uses the full 30
  // s: 30.011 s in total. No pause follows the round that got no answer.
  EXPECT_EQ(clock.now() - start, 1ms + perf::kBetweenRounds + perf::kAnswerLimit);
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and this read. Its name then cannot be read and is left
    // out, which is not an error.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

bool has_watch_thread() {
  const auto names = thread_names();
  // Linux keeps at most 15 characters of a thread name. This one has 13, so it can be compared
  // whole.
  return std::ranges::find(names, "ks-perf-watch") != names.end();
}

TEST(PerfWatchdog, TheThreadRunsOnlyInTheMode) {
  ks_runtime::MainQueue main;
  perf::start_watching_main_thread(main);  // the test process runs without KS_PERF
  perf::start_watching_main_thread(false, main);
  // Checked once, without waiting, since neither call above should have started a thread.
  EXPECT_FALSE(has_watch_thread());

  // In the mode the thread appears; its first task waits in the queue, and once the loop stops
  // and drops it the thread ends.
  perf::start_watching_main_thread(true, main);
  // The new thread sets its name some time after the call returns, so the test polls for it.
  EXPECT_TRUE(ks_test::wait_until([] { return has_watch_thread(); }));
  main.stop();
  // Also keeps the queue in scope while the thread, which was given a reference to it, comes to
  // its end.
  EXPECT_TRUE(ks_test::wait_until([] { return !has_watch_thread(); }));
}

TEST(PerfStores, JoystickStepsAreKeptOnlyInTheModeAndRecordsWriteTheirJson) {
  // Compared with a starting size and not with zero, because the store belongs to the process.
  const auto before = perf::JOYSTICK().copy().size();
  perf::record_joystick(kestrun::dto::JoyDirection::down, 12);
  EXPECT_EQ(perf::JOYSTICK().copy().size(), before);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ((perf::AudioStart{7, 1.5, 2.0, 3.25, 10.0}.to_json()),
            R"({"fileId":7,"receivedMs":1.5,"startedMs":2.0,"firstOutputMs":3.25,"outputLatencyMs":10.0})");
  // JSON has no form for NaN or infinity, so both become null and the record stays parseable. The
  // key is still written, and whole doubles keep their ".0".
  EXPECT_EQ((perf::AudioStart{-1, nan, 2.0, INFINITY, 0.0}.to_json()),
            R"({"fileId":-1,"receivedMs":null,"startedMs":2.0,"firstOutputMs":null,"outputLatencyMs":0.0})");
  EXPECT_EQ((perf::JoystickStep{kestrun::dto::JoyDirection::down, 12}.to_json()), R"({"direction":"down","tookMs":12})");
  // A wall time of this size must be written out in full, with its fraction and without an
  // exponent.
  EXPECT_EQ((perf::NativeStall{1700000000000.5, 120.0}.to_json()), R"({"atMs":1700000000000.5,"durationMs":120.0})");
  EXPECT_EQ((perf::NativeStall{nan, 120.0}.to_json()), R"({"atMs":null,"durationMs":120.0})");
}

}  // namespace
