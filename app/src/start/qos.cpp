#include "start/qos.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

void background_thread() { background_thread(set_thread_nice); }

void background_thread(const std::function<int(int nice)>& set_nice) {
  if (const int status = set_nice(kUtilityNice); status != 0)
    ks_core::log::warn(kTarget, "поток фоновой работы остался без системного приоритета", {{"status", status}});
}

}  // namespace kestrun::qos
