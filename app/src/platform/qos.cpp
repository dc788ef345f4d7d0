#include "platform/qos.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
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

// The thread's nice value; none when it is gone.
std::optional<int> nice_of(pid_t tid) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) return std::nullopt;
  return nice;
}

// The threads background_thread lowered. Only they are this program's to end: libraries lower
// threads of their own (Mesa's shader-cache writer, "disk$0", runs at the lowest priority for the
// process's whole life), and an exit that waited for those warned at every close.
std::mutex lowered_mutex;
std::vector<pid_t> lowered;  // guarded by lowered_mutex

}  // namespace

void background_thread() { background_thread(set_thread_nice); }

void background_thread(const std::function<int(int nice)>& set_nice) {
  if (const int status = set_nice(kUtilityNice); status != 0) {
    ks_core::log::warn(kTarget, "поток фоновой работы остался без системного приоритета", {{"status", status}});
    return;
  }
  const std::lock_guard lock(lowered_mutex);
  lowered.push_back(gettid());
}

namespace {

// Calls `each` with the id of every thread background_thread lowered that is still there, at a
// higher nice value than the caller; forgets those that are gone.
template <class Each>
void for_lower_priority_threads(Each&& each) {
  const auto own = nice_of(gettid());
  if (!own) return;
  const std::lock_guard lock(lowered_mutex);
  std::erase_if(lowered, [&](pid_t tid) {
    // A thread's entry goes only after the kernel has released it, its share of the memory too.
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(tid);
    std::error_code ec;
    if (!std::filesystem::exists(task, ec)) return !ec;
    if (const auto nice = nice_of(tid); nice && *nice > *own) each(tid, task);
    return false;
  });
}

}  // namespace

std::size_t lower_priority_threads() {
  std::size_t n = 0;
  for_lower_priority_threads([&n](pid_t, const std::filesystem::path&) { ++n; });
  return n;
}

std::vector<std::string> lower_priority_thread_names() {
  std::vector<std::pair<pid_t, std::string>> found;
  for_lower_priority_threads([&found](pid_t tid, const std::filesystem::path& task) {
    std::string name;
    std::getline(std::ifstream(task / "comm"), name);
    found.emplace_back(tid, std::move(name));
  });
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [tid, name] : found) names.push_back(std::move(name));
  return names;
}

}  // namespace kestrun::qos
