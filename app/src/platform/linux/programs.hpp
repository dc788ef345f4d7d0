// platform/linux/programs.hpp: the runner over posix_spawnp. Children that start() leaves running
// are reaped by one process-wide thread, which waits on a process descriptor per child; it
// outlives every runner, so a child is reaped even when its runner is gone.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>

#include "platform/programs.hpp"

namespace kestrun::platform::linux_os {

// The reaper thread starts with the first start() of any runner and runs until the process
// ends. All members may be called from any thread.
class LinuxPrograms final : public Programs {
 public:
  [[nodiscard]] std::expected<void, ProgramError> start(const std::vector<std::string>& argv) override;
  [[nodiscard]] std::expected<void, ProgramError> run(const std::vector<std::string>& argv, std::string_view input,
                                                      std::chrono::milliseconds limit) override;

  // Children of start() (of every runner) not reaped yet.
  [[nodiscard]] static std::size_t unreaped();
};

// Sets spawn attributes being made so that the child starts with no signal blocked and every
// signal at its default: a thread of ours that blocks a signal does not hand that mask on.
void reset_child_signals(posix_spawnattr_t& attr);

}  // namespace kestrun::platform::linux_os
