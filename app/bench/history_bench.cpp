// History::send beside a push of the same mail onto a mutex-guarded deque, in one run: a command
// that records what the user did should pay no more than a plain locked push. The writer thread
// runs meanwhile, writing into a fresh catalogue; the iterations are fixed so that the queue
// behind it stays small in memory.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "history.hpp"
#include "ks_index/history/history.hpp"

namespace {

using kestrun::history::History;
using kestrun::history::Mail;

constexpr int kIterations = 200'000;

Mail listen(std::int64_t i) {
  ks_index::history::SoundRef sound{i % 500 + 1, "/lib", "a.wav", "a"};
  return Mail::record({ks_index::history::HistoryEvent::Listen{sound, i}});
}

std::filesystem::path fresh_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ks-bench-XXXXXX").native();
  return ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
}

void BM_LockedDequePush(benchmark::State& st) {
  std::mutex mutex;
  std::deque<Mail> queue;
  std::int64_t i = 0;
  for (auto _ : st) {
    Mail mail = listen(i++);
    const std::lock_guard lock(mutex);
    queue.push_back(std::move(mail));
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_HistorySend(benchmark::State& st) {
  const auto folder = fresh_folder();
  if (folder.empty()) return st.SkipWithError("no temporary folder");
  {
    History history = History::start(folder, 30);
    if (!history.running()) return st.SkipWithError("the history writer did not start");
    history.wait_idle();
    std::int64_t i = 0;
    for (auto _ : st) history.send(listen(i++));
    st.SetItemsProcessed(st.iterations());
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

BENCHMARK(BM_LockedDequePush)->Iterations(kIterations);
BENCHMARK(BM_HistorySend)->Iterations(kIterations);

}  // namespace
