// The process's own counters from /proc, for the benchmarks' read and memory figures.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace ks_bench {

// Bytes this process has read through system calls so far ("rchar"), so every reader counts.
inline std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// A value in KiB from /proc/self/status ("VmHWM:", "VmRSS:"), or -1.
inline double status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr);
  return -1;
}

// Resets VmHWM to the current resident size; false when the kernel refuses.
inline bool reset_peak_rss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool reset = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return reset;
}

}  // namespace ks_bench
