// contract/messages.hpp: how a command body turns a failure into its answer text. Every error that means
// something to the user answers its coded message (`coded`); a failure that is not the user's (a
// lost worker, a closed channel) answers "app.internal" whatever its cause (`internal`). Both log
// the failure (target kestrun::messages): a coded error at DEBUG "ошибка команды" with `error`,
// an internal one at WARN "внутренняя ошибка команды" with `detail`. Safe from any thread.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "ks_core/message.hpp"

namespace kestrun::messages {

// A coded message with no parameters.
[[nodiscard]] ks_core::UiMessage msg(std::string_view code);

template <class E>
concept Displayed = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
};

void log_coded_error(std::string_view display);

// Logs `error.display()` at DEBUG and answers the wire text of `ui(error)`.
template <class E>
requires ks_core::message::Coded<E> && Displayed<E>
[[nodiscard]] std::string coded(const E& error) {
  log_coded_error(error.display());
  return ui(error).wire();
}

// Logs `detail` at WARN and answers {"code":"app.internal","params":{}}.
[[nodiscard]] std::string internal(std::string_view detail);
template <Displayed E>
[[nodiscard]] std::string internal(const E& error) {
  const std::string detail = error.display();
  return internal(std::string_view(detail));
}

}  // namespace kestrun::messages
