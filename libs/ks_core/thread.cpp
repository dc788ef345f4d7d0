#include "ks_core/thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace ks_core::thread {
namespace {
thread_local std::string t_name;

// The signal stack this thread made, released at its end: first disabled, so that no signal
// lands on freed memory.
struct SignalStack {
  void* mapping = nullptr;
  std::size_t mapped = 0;
  ~SignalStack() {
    if (mapping == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    (void)::sigaltstack(&off, nullptr);
    (void)::munmap(mapping, mapped);
  }
};
thread_local SignalStack t_signal_stack;
}  // namespace

std::string kernel_name(std::string_view name) {
  std::size_t n = std::min<std::size_t>(name.size(), 15);
  // Step back over continuation bytes so the cut never splits a character.
  if (n < name.size())
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

void set_name(std::string_view name) {
  t_name = std::string(name);
  const auto short_name = kernel_name(name);
  pthread_setname_np(pthread_self(), short_name.c_str());
}

std::string_view current_name() noexcept { return t_name; }

void install_signal_stack() noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const long minimum = ::sysconf(_SC_SIGSTKSZ);
  // The crash handler formats its line and walks the stack for a backtrace: 64 KiB is ample, and
  // untouched pages cost nothing.
  std::size_t size = std::max<std::size_t>(64 * 1024, minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
  size = (size + page - 1) / page * page;
  // One guard page below, so that a handler overflowing this stack faults instead of writing
  // over whatever is mapped there.
  void* mapping = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  (void)::mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    (void)::munmap(mapping, size + page);
    return;
  }
  t_signal_stack.mapping = mapping;
  t_signal_stack.mapped = size + page;
}

}  // namespace ks_core::thread
