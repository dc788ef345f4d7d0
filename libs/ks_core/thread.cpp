#include "ks_core/thread.hpp"

#include <pthread.h>

namespace ks_core::thread {
namespace {
thread_local std::string t_name;
}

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

}  // namespace ks_core::thread
