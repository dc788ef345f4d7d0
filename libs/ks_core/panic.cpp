#include "ks_core/panic.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace ks_core {
namespace {

void write_all(int fd, std::string_view s) noexcept {
  while (!s.empty()) {
    const auto n = ::write(fd, s.data(), s.size());
    if (n < 0) return;  // nothing to report to: this is the report
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Prints with write(2) only, so it also works when the heap is what broke.
void print_panic(std::string_view message, const std::source_location& where) noexcept {
  char line[24];
  const auto end = std::to_chars(line, line + sizeof line, where.line()).ptr;
  write_all(STDERR_FILENO, "ПАНИКА на ");
  write_all(STDERR_FILENO, where.file_name());
  write_all(STDERR_FILENO, ":");
  write_all(STDERR_FILENO, std::string_view(line, static_cast<std::size_t>(end - line)));
  write_all(STDERR_FILENO, ": ");
  write_all(STDERR_FILENO, message);
  write_all(STDERR_FILENO, "\n");
}

std::atomic<PanicHook> g_hook{&print_panic};
std::atomic<bool> g_panicking{false};

}  // namespace

PanicHook set_panic_hook(PanicHook hook) noexcept { return g_hook.exchange(hook); }

void panic(std::string_view message, const std::source_location& where) noexcept {
  thread_local bool t_in_hook = false;
  if (!t_in_hook) {
    // A second thread that panics meanwhile waits for the first to end the process, so the log
    // gets the first panic's line whole.
    while (g_panicking.exchange(true)) ::pause();
    t_in_hook = true;
    if (const auto hook = g_hook.load()) hook(message, where);
  }
  std::abort();
}

}  // namespace ks_core
