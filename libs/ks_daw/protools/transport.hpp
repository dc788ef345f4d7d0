// ks_daw/protools/transport.hpp: how a PTSL command reaches Pro Tools and what comes back. The
// adapter is generic over its transport (PtslTransport: chosen at build time, no virtual call);
// the program has one live transport over gRPC, tests a scripted one. Every command the adapter
// sends goes through send_timed, which adds the time limit: a silent Pro Tools must end a spot
// with "not running", not hang it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ks_daw/error.hpp"
#include "ks_daw/host_version.hpp"
#include "ks_daw/protools/commands.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/race.hpp"
#include "ks_runtime/task.hpp"

namespace ks_daw::protools::transport {

// The task status of an answered command.
struct PtslStatus {
  enum class Kind { completed, failed, in_progress, other };
  Kind kind = Kind::other;
  std::string text;  // only for other: the status as received
  friend bool operator==(const PtslStatus&, const PtslStatus&) = default;

  // A status name by its part after the last "_" (all of it without one), in any letter case:
  // "done"/"completed" are completed, "error"/"failed" failed, "pending"/"started"/"inprogress"
  // in progress; anything else is other with the text unchanged ("Queued",
  // "WaitingForUserInput", "CompletedWithBadResponse").
  [[nodiscard]] static PtslStatus parse(std::string_view text);
  // The status of a reply header's number: the task status names 0 "Queued" … 7
  // "FailedWithBadErrorResponse" read by parse; any other number is other with its decimal text.
  [[nodiscard]] static PtslStatus from_number(std::int32_t number);
};

// "Completed", "Failed", "InProgress", or Other("the text") for other: the form the unexpected
// status error shows.
[[nodiscard]] std::string debug_text(const PtslStatus& status);

// One answered command, owned by the caller. The transport does not judge it: callers check
// status and errors before reading `body`.
struct PtslResponse {
  std::string body;    // the reply body JSON text, possibly empty
  std::string errors;  // the error list JSON text, possibly empty
  PtslStatus status;
  std::optional<HostVersion> host;  // when the answer named the host's version
  std::uint32_t command = 0;        // the command that was sent
  friend bool operator==(const PtslResponse&, const PtslResponse&) = default;

  // The one test callers apply before reading `body`; the result views `body`, so it lives as
  // long as this response. Errors, in this order: those of parse::check_errors for `errors` (a
  // refusal or an unreadable list; its warnings are logged there and dropped here); daw.command
  // "команда не выполнена, текста ошибки хост не дал" for failed; daw.badResponse
  // "неожиданный статус ответа: " + debug_text for in progress and other (a reply without a
  // header is Other("Queued")). Every error names the command.
  [[nodiscard]] std::expected<std::string_view, DawError> checked() const;
};

using SendResult = std::expected<PtslResponse, DawError>;

// A transport sends one command (its number and body JSON text) and resolves to the decoded
// response or a DawError. It takes no time limit of its own and may be called from several
// tasks at once. When the awaiting task is cancelled, the send must stop waiting (the kit's
// waits do) and drop whatever arrives later.
template <class T>
concept PtslTransport = requires(T& transport, std::uint32_t command, std::string body) {
  { transport.send(command, std::move(body)) } -> std::same_as<ks_runtime::Task<SendResult>>;
};

// The limit send_timed applies: CreateFadesBasedOnPreset waits at least 15 s (a preset fade can
// take Pro Tools that long), every other command exactly `limit`.
[[nodiscard]] std::chrono::nanoseconds effective_limit(std::uint32_t command, std::chrono::nanoseconds limit) noexcept;

// Seconds as the time-out text writes them: the single-precision value in its shortest decimal
// form, without a fraction when whole ("5", "15", "2.5", "0.25").
[[nodiscard]] std::string seconds_text(std::chrono::nanoseconds limit);

// The detail of a time-out: name + " без ответа дольше " + seconds_text + " с".
[[nodiscard]] std::string timeout_detail(std::uint32_t command, std::chrono::nanoseconds limit);

// Sends through `transport` and waits at most effective_limit(command, limit) on `clock`. An
// answer within the limit (response or error) is returned unchanged. When the limit passes
// first the send is cancelled (its late answer is never looked at) and the result is
// daw.notRunning with timeout_detail(command, effective limit); other sends on the same
// transport are not touched. Transport and clock must outlive the returned task.
template <PtslTransport T>
[[nodiscard]] ks_runtime::Task<SendResult> send_timed(T& transport, const ks_runtime::Clock& clock,
                                                      std::chrono::nanoseconds limit, std::uint32_t command,
                                                      std::string body) {
  const auto wait = effective_limit(command, limit);
  // The manual clock counts milliseconds: round up, so the limit is never cut short.
  auto deadline = clock.sleep_for(std::chrono::ceil<ks_runtime::Clock::duration>(wait));
  auto send = transport.send(command, std::move(body));
  auto answered = co_await ks_runtime::race(std::move(send), std::move(deadline));
  if (!answered) co_return std::unexpected(DawError::not_running(timeout_detail(command, wait)));
  co_return std::move(*answered);
}

}  // namespace ks_daw::protools::transport
