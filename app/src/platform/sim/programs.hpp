// platform/sim/programs.hpp: a runner that starts nothing. It records every argument vector (and
// the input of run()) and answers with the outcomes a test queued, success when none is queued.
// Any thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "platform/programs.hpp"

namespace kestrun::platform::sim {

class SimPrograms final : public Programs {
 public:
  struct Started {
    std::vector<std::string> argv;
    std::optional<std::string> input;  // run() only
    std::chrono::milliseconds limit{0};
    friend bool operator==(const Started&, const Started&) = default;
  };

  [[nodiscard]] std::expected<void, ProgramError> start(const std::vector<std::string>& argv) override;
  [[nodiscard]] std::expected<void, ProgramError> run(const std::vector<std::string>& argv, std::string_view input,
                                                      std::chrono::milliseconds limit) override;

  // The outcome of the next start() or run(), in order.
  void queue(std::expected<void, ProgramError> outcome);
  [[nodiscard]] std::vector<Started> started() const;

 private:
  std::expected<void, ProgramError> next();
  mutable std::mutex mutex_;
  std::vector<Started> started_;                          // guarded by mutex_
  std::deque<std::expected<void, ProgramError>> queued_;  // guarded by mutex_
};

}  // namespace kestrun::platform::sim
