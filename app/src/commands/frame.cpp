/*
 * Holds the shared single-row delete and the two conversions from a work outcome to a command's
 * answer.
 */
#include "commands/frame.hpp"

#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "state/state.hpp"

namespace kestrun::commands {

Outcome<std::string> delete_one(state::AppState& state, std::string_view sql, std::int64_t id) {
  auto index = state.index();
  if (!index) return std::unexpected(std::move(index.error()));
  // The index handle must stay in scope until the statement has run, since the connection is
  // reached through it.
  const auto changed = ks_index::statement::execute((*index)->connection(), sql, id);
  if (!changed) return std::unexpected(messages::coded(changed.error()));
  // These words are already JSON, so answer() sends them as a boolean.
  return std::string(*changed > 0 ? "true" : "false");
}

run::Answer answer(Outcome<std::string> outcome) {
  if (!outcome) return run::Answer::error(std::move(outcome.error()));
  if (outcome->empty()) return run::Answer::null();
  return run::Answer::json(std::move(*outcome));
}

run::Answer answer(Outcome<void> outcome) {
  if (!outcome) return run::Answer::error(std::move(outcome.error()));
  return run::Answer::null();
}

}  // namespace kestrun::commands
