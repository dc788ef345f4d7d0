/*
 * Keeps one process-wide hook-up under a mutex. hook_up passes the services to the platform before
 * it replaces the stored value, and hooked returns a copy, so callers hold no lock.
 */
#include "state/hookup.hpp"

#include <mutex>

#include "contract/messages.hpp"
#include "platform/services.hpp"

namespace kestrun::commands {
namespace {

std::mutex hookup_mutex;
Hookup hookup_value;  // under hookup_mutex

}  // namespace

void hook_up(Hookup hookup) {
  platform::hand_over(hookup.services);
  const std::lock_guard lock(hookup_mutex);
  hookup_value = hookup;
}

Hookup hooked() {
  const std::lock_guard lock(hookup_mutex);
  return hookup_value;
}

std::string not_hooked() { return messages::internal("службы рабочего стола не подключены"); }

}  // namespace kestrun::commands
