/*
 * Writes the log lines for failed commands and, for an internal failure, builds the answer from
 * the fixed code alone, so the detail reaches only the log.
 */
#include "contract/messages.hpp"

#include "ks_core/log.hpp"

namespace kestrun::messages {

ks_core::UiMessage msg(std::string_view code) { return ks_core::UiMessage(code); }

void log_coded_error(std::string_view display) {
  ks_core::log::debug("kestrun::messages", "ошибка команды", {{"error", display}});
}

std::string internal(std::string_view detail) {
  ks_core::log::warn("kestrun::messages", "внутренняя ошибка команды", {{"detail", detail}});
  return msg("app.internal").wire();
}

}  // namespace kestrun::messages
