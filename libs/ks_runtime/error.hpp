// ks_runtime/error.hpp: the kit's error values.
#pragma once

#include <string>
#include <string_view>

namespace ks_core::message {
struct UiMessage;  // ks_core/message.hpp: callers of ui() include it
}

namespace ks_runtime {

struct RuntimeError {
  enum class Kind {
    lost_worker,  // the task or job ended with an exception: a bug, logged; answer "app.internal"
    closed,       // the other end went away without a value (a dropped sender or completer)
    deadline,     // race: the deadline ended first and the operation was cancelled
    stopped,      // the loop that should run the work has stopped; the work did not run
  };
  Kind kind;
  std::string detail;  // for the log only

  [[nodiscard]] std::string display() const;  // the Russian log text
  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// Every runtime failure that reaches the page is an internal one: "app.internal".
[[nodiscard]] ks_core::message::UiMessage ui(const RuntimeError& e);

namespace detail {
// Logs the "lost worker" warning for the exception being handled (call inside a catch block) and
// returns its error value. `what` names the task or job.
RuntimeError lost_worker(std::string_view what);
}  // namespace detail

}  // namespace ks_runtime
