// commands/frame.hpp: how a command body moves its blocking work off the runtime's workers and
// turns the outcome into its answer. The work is a closure that owns what it uses (a clone of the
// state pointer, copies of the arguments) and returns a value or an error text; it runs on the
// runtime's blocking pool while the awaiting task is suspended.
//
//   auto work = [state = call.state, ids]() -> Outcome<std::string> {
//     auto index = state->index();
//     if (!index) return std::unexpected(index.error());
//     ...
//   };
//   co_return commands::answer(co_await commands::off_main(std::move(work)));
//
// Keep the closure a named local: GCC 12 destroys the captures of a lambda temporary written
// inside a co_await expression twice.
//
// A closure that throws, or that the pool drops unrun (shutdown), answers "app.internal" for that
// call only, with the WARN line of messages::internal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "contract/dispatch.hpp"
#include "contract/messages.hpp"
#include "contract/off_main.hpp"

namespace kestrun::commands {

// A view of an optional text, for the catalogue calls that take one.
[[nodiscard]] inline std::optional<std::string_view> text_view(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::nullopt;
}

// A row just created, read back under the same lock: its JSON, the read's coded error, or
// "app.notSaved" when the row is not there.
template <class Row, class E, class ToJson>
[[nodiscard]] Outcome<std::string> read_back(const std::expected<std::optional<Row>, E>& made, ToJson to_json) {
  if (!made) return std::unexpected(messages::coded(made.error()));
  if (!*made) return std::unexpected(messages::msg("app.notSaved").wire());
  return to_json(**made);
}

// Runs one of the commands' own single-row deletes: "true" when a row went, "false" when none
// had the id.
[[nodiscard]] Outcome<std::string> delete_one(state::AppState& state, std::string_view sql, std::int64_t id);

// The answer of a JSON outcome: the text itself (an empty text answers null, never ""), or the
// error text unchanged.
[[nodiscard]] run::Answer answer(Outcome<std::string> outcome);
// The answer of an outcome without a value: null, or the error text unchanged.
[[nodiscard]] run::Answer answer(Outcome<void> outcome);

}  // namespace kestrun::commands

namespace kestrun::library {
// The library routines' name for the same runner.
inline constexpr const commands::detail::OffMain& off_main = commands::off_main;
}  // namespace kestrun::library

namespace kestrun::support {
// The support commands' name for the same runner.
inline constexpr const commands::detail::OffMain& blocking = commands::off_main;
}  // namespace kestrun::support
