// platform/programs.hpp: the one way the application starts another program. Every start takes
// an argument vector (the program is looked up on PATH, nothing goes through a shell), and every
// started child is reaped, also one whose time limit cut it off, so no zombie is left behind.
//
//   programs.start({"xdg-open", folder.string()});                   // not awaited
//   programs.run({"xclip", "-selection", "clipboard"}, text, 5s);    // piped input, exit status
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::platform {

struct ProgramError {
  enum class Kind {
    not_started,   // no such program, no arguments, a NUL in one, or the system refused the start
    no_input,      // the child's input pipe could not be made ("нет stdin")
    write_failed,  // the child did not take the whole input (closed it, or a write failed)
    wait_failed,   // its end could not be awaited
    timed_out,     // the limit passed first: the child was killed and reaped
    exit_status,   // it ended with a non-zero status or by a signal; `status` says which
  };
  Kind kind = Kind::not_started;
  int status = 0;                             // exit_status: the exit code, or 128 + the signal number
  std::string detail;                         // the system's error text, or the status as text: for the log
  [[nodiscard]] std::string display() const;  // the Russian log text
};

class Programs {
 public:
  virtual ~Programs() = default;

  // Starts argv[0] with the arguments and returns once it runs; its end is not awaited (it is
  // reaped in the background). Its input is /dev/null, output and errors are ours.
  [[nodiscard]] virtual std::expected<void, ProgramError> start(const std::vector<std::string>& argv) = 0;

  // Starts argv[0] with `input` on a pipe as its standard input, writes all of it, closes the
  // pipe and waits for the end; success only for exit status 0. Writing and waiting together
  // take at most `limit`: then the child is killed (and reaped) and the result is timed_out.
  // Blocks the calling thread: run it off the main thread.
  [[nodiscard]] virtual std::expected<void, ProgramError> run(const std::vector<std::string>& argv,
                                                              std::string_view input,
                                                              std::chrono::milliseconds limit) = 0;
};

}  // namespace kestrun::platform
