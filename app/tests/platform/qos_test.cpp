#include "platform/qos.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/thread.hpp"
#include "ks_index/history/history.hpp"
#include "state/state.hpp"

namespace kestrun::qos {
namespace {

int nice_of(pid_t tid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// The nice values of this process's threads whose kernel name starts with `prefix`.
std::vector<int> nice_of_threads(std::string_view prefix) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm.starts_with(prefix)) out.push_back(nice_of(static_cast<pid_t>(std::stol(task.path().filename()))));
  }
  return out;
}

TEST(BackgroundThread, LowersOnlyTheCallingThread) {
  const int before = nice_of(gettid());
  int inside = -100;
  std::thread([&] {
    background_thread();
    inside = nice_of(gettid());
  }).join();
  EXPECT_EQ(inside, 10);
  EXPECT_EQ(nice_of(gettid()), before);
}

TEST(BackgroundThread, ARefusalIsLoggedWithItsErrno) {
  ks_core::log::ScopedCapture log;
  background_thread([](int nice) { return nice == 10 ? EACCES : 0; });
  const auto records = log->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, ks_core::log::Level::warn);
  EXPECT_EQ(records[0].message, "поток фоновой работы остался без системного приоритета");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].name, "status");
  EXPECT_EQ(records[0].fields[0].value, std::to_string(EACCES));

  log->clear();
  background_thread([](int) { return 0; });
  EXPECT_TRUE(log->records().empty());
}

TEST(BackgroundThread, ThePreviewIdleWorkersOfTheStateRunAtNice10) {
  ks_core::testing::TempDir dir;
  const auto state = state::AppState::open(dir.path(), false);
  ASSERT_TRUE(state->opened());
  // The hook runs as each worker starts; wait for it (a minute is a safety limit only).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::vector<int> nices;
  for (;;) {
    nices = nice_of_threads("ks-preview-low");
    const bool all = !nices.empty() && std::all_of(nices.begin(), nices.end(), [](int n) { return n == 10; });
    if (all || std::chrono::steady_clock::now() > limit) break;
    std::this_thread::yield();
  }
  ASSERT_FALSE(nices.empty());
  for (const int n : nices) EXPECT_EQ(n, 10);
  EXPECT_TRUE(nice_of_threads("ks-preview-pass").size() <= 1);
  // The pass keeps the process's own priority (the tests may run under `nice`).
  const int own = nice_of(gettid());
  for (const int n : nice_of_threads("ks-preview-pass")) EXPECT_EQ(n, own) << "only the idle workers are lowered";
}

// Waits for something other threads do; gives up after a minute, a safety limit only.
template <class Pred>
bool soon(Pred pred) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred())
    if (std::chrono::steady_clock::now() > limit) return false;
    else std::this_thread::yield();
  return true;
}

TEST(LowerPriorityThreads, CountsTheThreadsNicerThanTheCaller) {
  std::atomic<bool> release{false};
  std::atomic<std::size_t> seen_from_low{99};
  std::thread low([&] {
    background_thread();
    seen_from_low = lower_priority_threads();
    release.wait(false);
  });
  std::thread plain([&] { release.wait(false); });
  EXPECT_TRUE(soon([] { return lower_priority_threads() == 1; }));
  EXPECT_TRUE(soon([&] { return seen_from_low != 99; }));
  EXPECT_EQ(seen_from_low, 0u) << "nothing runs below the nice-10 thread";
  release = true;
  release.notify_all();
  low.join();
  plain.join();
}

// Every close warned "фоновые потоки не закончились при закрытии ... names=kestrun:disk$0": Mesa
// lowers its shader-cache writer itself, and that thread lives as long as the process. Only the
// threads this program lowered are counted.
TEST(LowerPriorityThreads, CountsOnlyTheThreadsThisProgramLowered) {
  std::atomic<bool> release{false};
  std::atomic<int> lowered{0};
  std::thread foreign([&] {
    ks_core::thread::set_name("ks-test-foreign");
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0) ++lowered;
    release.wait(false);
  });
  std::thread ours([&] {
    ks_core::thread::set_name("ks-test-ours");
    background_thread();
    ++lowered;
    release.wait(false);
  });
  EXPECT_TRUE(soon([&] { return lowered == 2; }));
  EXPECT_EQ(lower_priority_threads(), 1u);
  EXPECT_EQ(lower_priority_thread_names(), std::vector<std::string>{"ks-test-ours"});
  release = true;
  release.notify_all();
  foreign.join();
  ours.join();
  EXPECT_TRUE(soon([] { return lower_priority_threads() == 0; }));
}

// Guards a fixed bug: a lowered thread was known by its id alone, and a later thread that got
// the id once the first had ended was counted (and waited for at the exit) in its place.
TEST(LowerPriorityThreads, ALaterThreadWithTheIdOfALoweredOneIsNotIt) {
  std::atomic<bool> release{false};
  std::atomic<bool> ready{false};
  std::optional<ThreadIdentity> later;
  // Stands in for the thread that took the id: lowered by a library, not by this program.
  std::thread successor([&] {
    ks_core::thread::set_name("ks-test-later");
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0) later = this_thread_identity();
    ready = true;
    ready.notify_all();
    release.wait(false);
  });
  ready.wait(false);
  ASSERT_TRUE(later) << "the thread could not be lowered or read";
  const auto before = lower_priority_threads();
  struct Case {
    const char* what;
    std::uint64_t start;
    std::size_t counted;
  };
  const Case cases[] = {
      {"the lowered thread started a tick earlier", later->start - 1, 0},
      {"the lowered thread is this very one", later->start, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remember_lowered(ThreadIdentity{later->tid, c.start});
    EXPECT_EQ(lower_priority_threads(), before + c.counted);
  }
  release = true;
  release.notify_all();
  successor.join();
  EXPECT_TRUE(soon([&] { return lower_priority_threads() == before; }));
}

TEST(ThisThreadIdentity, IsTheCallersIdAndStaysTheSame) {
  const auto first = this_thread_identity();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tid, ::gettid());
  EXPECT_EQ(this_thread_identity()->start, first->start);
  std::optional<ThreadIdentity> other;
  std::thread([&] { other = this_thread_identity(); }).join();
  ASSERT_TRUE(other);
  EXPECT_NE(other->tid, first->tid);
  EXPECT_GE(other->start, first->start);
}

}  // namespace
}  // namespace kestrun::qos
