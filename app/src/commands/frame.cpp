#include "commands/frame.hpp"

namespace kestrun::commands {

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
