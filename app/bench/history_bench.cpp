// History::send beside a push of the same mail onto a mutex-guarded deque, in one run: a command
// that records what the user did should pay no more than a plain locked push. A third case times
// the plain push while a writer works beside it, to tell the queue's cost from the machine's. The writer thread
// runs meanwhile, writing into a fresh catalogue; the iterations are fixed so that the backlog
// it drains after each repetition stays short. Both take mails built beforehand, so that only the hand-over
// is timed, not the making of the event.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "state/history.hpp"
#include "ks_index/history/history.hpp"

namespace {

using kestrun::history::History;
using kestrun::history::Mail;

constexpr int kIterations = 20'000;

std::vector<Mail> mails() {
  std::vector<Mail> made;
  made.reserve(kIterations);
  for (std::int64_t i = 0; i < kIterations; ++i) {
    ks_index::history::SoundRef sound{i % 500 + 1, "/lib", "a.wav", "a"};
    made.push_back(Mail::record({ks_index::history::HistoryEvent::Listen{sound, i}}));
  }
  return made;
}

std::filesystem::path fresh_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ks-bench-XXXXXX").native();
  return ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
}

void BM_LockedDequePush(benchmark::State& st) {
  auto ready = mails();
  std::mutex mutex;
  std::deque<Mail> queue;
  std::size_t i = 0;
  for (auto _ : st) {
    const std::lock_guard lock(mutex);
    queue.push_back(std::move(ready[i++]));
  }
  st.SetItemsProcessed(st.iterations());
}

// The plain push again while a writer drains a backlog beside it, which shows what the writer's
// own work costs a producer on the same machine.
void BM_LockedDequePushBesideBusyWriter(benchmark::State& st) {
  const auto folder = fresh_folder();
  if (folder.empty()) return st.SkipWithError("no temporary folder");
  {
    History history = History::start(folder, 30);
    if (!history.running()) return st.SkipWithError("the history writer did not start");
    history.wait_idle();
    for (auto& mail : mails()) history.send(std::move(mail));
    auto ready = mails();
    std::mutex mutex;
    std::deque<Mail> queue;
    std::size_t i = 0;
    for (auto _ : st) {
      const std::lock_guard lock(mutex);
      queue.push_back(std::move(ready[i++]));
    }
    st.SetItemsProcessed(st.iterations());
    history.wait_idle();
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

void BM_HistorySend(benchmark::State& st) {
  const auto folder = fresh_folder();
  if (folder.empty()) return st.SkipWithError("no temporary folder");
  {
    History history = History::start(folder, 30);
    if (!history.running()) return st.SkipWithError("the history writer did not start");
    history.wait_idle();
    auto ready = mails();
    std::size_t i = 0;
    for (auto _ : st) history.send(std::move(ready[i++]));
    st.SetItemsProcessed(st.iterations());
    // Untimed: a writer still draining would compete with the next repetition for the processor
    // and the allocator.
    history.wait_idle();
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

BENCHMARK(BM_LockedDequePush)->Iterations(kIterations);
BENCHMARK(BM_LockedDequePushBesideBusyWriter)->Iterations(kIterations);
BENCHMARK(BM_HistorySend)->Iterations(kIterations);

}  // namespace
