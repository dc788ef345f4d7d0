#include "start/qos.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <filesystem>
#include <fstream>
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

}  // namespace

void background_thread() { background_thread(set_thread_nice); }

void background_thread(const std::function<int(int nice)>& set_nice) {
  if (const int status = set_nice(kUtilityNice); status != 0)
    ks_core::log::warn(kTarget, "поток фоновой работы остался без системного приоритета", {{"status", status}});
}

namespace {

// Calls `each` with the id of every thread of this process at a higher nice value than the caller.
template <class Each>
void for_lower_priority_threads(Each&& each) {
  const auto own = nice_of(gettid());
  if (!own) return;
  std::error_code ec;
  // A thread's entry goes only after the kernel has released it, its share of the memory too.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    pid_t tid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec != std::errc{}) continue;
    if (const auto nice = nice_of(tid); nice && *nice > *own) each(tid, it->path());
  }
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
