#include "platform/qos.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ks_core/log.hpp"

namespace kestrun::qos {

namespace {

constexpr std::string_view kTarget = "kestrun::qos";
constexpr int kUtilityNice = 10;

// On Linux a thread id names one thread to setpriority, so only the caller is lowered.
int set_thread_nice(int nice) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0) return 0;
  return errno;
}

// One line of /proc/self/task/<tid>/stat as far as it is needed here.
struct TaskStat {
  std::string name;        // the kernel's name of the thread (15 bytes)
  int nice = 0;
  std::uint64_t start = 0;  // clock ticks after boot: with the id, names the thread for good
};

// The thread's stat line; none when it is gone (or /proc cannot be read: then it is not counted,
// and forgotten, as a thread that is gone).
std::optional<TaskStat> task_stat(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "tid (name) state ppid ...": the name may hold spaces and parentheses, so the fields are
  // counted from the last ')'. nice is field 19 and starttime field 22 of the line.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  TaskStat out;
  out.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int n = 3; n <= 22 && rest >> field; ++n) {
    if (n == 19 && std::from_chars(field.data(), field.data() + field.size(), out.nice).ec != std::errc{})
      return std::nullopt;
    if (n == 22) {
      if (std::from_chars(field.data(), field.data() + field.size(), out.start).ec != std::errc{}) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

// The threads background_thread lowered, by id and start time: an id alone may be taken by a new
// thread once the old one has ended. Only they are this program's to end: libraries lower threads
// of their own (Mesa's shader-cache writer, "disk$0", runs at the lowest priority for the
// process's whole life), and an exit that waited for those warned at every close.
std::mutex lowered_mutex;
std::vector<ThreadIdentity> lowered;  // guarded by lowered_mutex

}  // namespace

std::optional<ThreadIdentity> this_thread_identity() {
  const pid_t tid = gettid();
  const auto stat = task_stat(tid);
  if (!stat) return std::nullopt;
  return ThreadIdentity{tid, stat->start};
}

void background_thread() { background_thread(set_thread_nice); }

void background_thread(const std::function<int(int nice)>& set_nice) {
  if (const int status = set_nice(kUtilityNice); status != 0) {
    ks_core::log::warn(kTarget, "поток фоновой работы остался без системного приоритета", {{"status", status}});
    return;
  }
  // Without /proc the thread cannot be told from a later one of its id: it is not counted.
  if (const auto self = this_thread_identity()) remember_lowered(*self);
}

void remember_lowered(ThreadIdentity thread) {
  const std::lock_guard lock(lowered_mutex);
  lowered.push_back(thread);
}

namespace {

// Calls `each` with the id and stat of every thread background_thread lowered that is still
// there, at a higher nice value than the caller; forgets those that are gone.
template <class Each>
void for_lower_priority_threads(Each&& each) {
  const auto own = task_stat(gettid());
  if (!own) return;
  const std::lock_guard lock(lowered_mutex);
  std::erase_if(lowered, [&](const ThreadIdentity& thread) {
    // A thread's entry goes only after the kernel has released it, its share of the memory too;
    // a thread of the same id started at another time is another thread.
    const auto now = task_stat(thread.tid);
    if (!now || now->start != thread.start) return true;
    if (now->nice > own->nice) each(thread.tid, *now);
    return false;
  });
}

}  // namespace

std::size_t lower_priority_threads() {
  std::size_t n = 0;
  for_lower_priority_threads([&n](pid_t, const TaskStat&) { ++n; });
  return n;
}

std::vector<std::string> lower_priority_thread_names() {
  std::vector<std::pair<pid_t, std::string>> found;
  for_lower_priority_threads([&found](pid_t tid, const TaskStat& stat) { found.emplace_back(tid, stat.name); });
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [tid, name] : found) names.push_back(std::move(name));
  return names;
}

}  // namespace kestrun::qos
