/*
 * Records each program it is asked to start and answers with the oldest queued outcome; the record
 * and the queue share one mutex.
 */
#include "platform/sim/programs.hpp"

namespace kestrun::platform::sim {

// The caller must hold mutex_. Queued successes count too: with a success and then an error
// queued, the first call passes and the second fails.
std::expected<void, ProgramError> SimPrograms::next() {
  if (queued_.empty()) return {};
  auto outcome = std::move(queued_.front());
  queued_.pop_front();
  return outcome;
}

std::expected<void, ProgramError> SimPrograms::start(const std::vector<std::string>& argv) {
  std::lock_guard lock(mutex_);
  // The missing input marks a start(); a run() with no text records an empty string instead, so
  // the two stay distinct.
  started_.push_back({argv, std::nullopt, std::chrono::milliseconds(0)});
  return next();
}

std::expected<void, ProgramError> SimPrograms::run(const std::vector<std::string>& argv, std::string_view input,
                                                   std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  started_.push_back({argv, std::string(input), limit});
  return next();
}

void SimPrograms::queue(std::expected<void, ProgramError> outcome) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(outcome));
}

std::vector<SimPrograms::Started> SimPrograms::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace kestrun::platform::sim
