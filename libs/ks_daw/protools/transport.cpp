/*
 * Turns the reply to a PTSL command into a body or a DawError, and works out how long to wait and
 * how a time-out is worded. A status comes as a word or as a number; from_number turns the number
 * into a word and hands it to parse, so one set of rules sorts both. PtslResponse::checked then
 * judges the error list before the status, and debug_text supplies the wording when the status is
 * neither completed nor failed. Nothing here keeps state between calls.
 */
#include "ks_daw/protools/transport.hpp"

#include <array>
#include <charconv>
#include <system_error>

#include "ks_core/text.hpp"
#include "ks_daw/protools/parse.hpp"

namespace ks_daw::protools::transport {

PtslStatus PtslStatus::parse(std::string_view text) {
  // The whole remaining word is compared, so "X_Completed" gives "completed" and matches, while
  // "CompletedWithBadResponse" does not count as completed. The fallback keeps the text as
  // received, prefix and case included, because it ends up in the error message.
  const auto word = ks_core::text::ascii_lower(parse::after_last_underscore(text));
  if (word == "done" || word == "completed") return {Kind::completed, {}};
  if (word == "error" || word == "failed") return {Kind::failed, {}};
  if (word == "pending" || word == "started" || word == "inprogress") return {Kind::in_progress, {}};
  return {Kind::other, std::string(text)};
}

PtslStatus PtslStatus::from_number(std::int32_t number) {
  // The position is the header's number, so the order must not change: 3 reads "Completed", 4
  // "Failed", and both 1 and 2 come out of parse as in progress.
  static constexpr std::array<std::string_view, 8> names{"Queued",
                                                         "Pending",
                                                         "InProgress",
                                                         "Completed",
                                                         "Failed",
                                                         "WaitingForUserInput",
                                                         "CompletedWithBadResponse",
                                                         "FailedWithBadErrorResponse"};
  if (number >= 0 && static_cast<std::size_t>(number) < names.size())
    return parse(names[static_cast<std::size_t>(number)]);
  return {Kind::other, std::to_string(number)};
}

std::string debug_text(const PtslStatus& status) {
  switch (status.kind) {
    case PtslStatus::Kind::completed: return "Completed";
    case PtslStatus::Kind::failed: return "Failed";
    case PtslStatus::Kind::in_progress: return "InProgress";
    case PtslStatus::Kind::other: break;
  }
  // Quoted as a debug form: quotation marks and reverse solidi inside are escaped.
  std::string out = "Other(\"";
  // A status a"b becomes Other("a\"b"). Going byte by byte is fine for UTF-8, since neither
  // escaped character occurs inside a multi-byte sequence.
  for (const char c : status.text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::expected<std::string_view, DawError> PtslResponse::checked() const {
  // The list outranks the status: a reply marked completed still fails here when check_errors
  // refuses its errors.
  if (auto warnings = parse::check_errors(command, errors); !warnings) return std::unexpected(warnings.error());
  switch (status.kind) {
    case PtslStatus::Kind::completed: return std::string_view(body);
    case PtslStatus::Kind::failed:
      return std::unexpected(
          DawError::command("команда не выполнена, текста ошибки хост не дал", commands::name(command), command));
    case PtslStatus::Kind::in_progress:
    case PtslStatus::Kind::other: break;
  }
  return std::unexpected(
      DawError::bad_response("неожиданный статус ответа: " + debug_text(status), commands::name(command), command));
}

std::chrono::nanoseconds effective_limit(std::uint32_t command, std::chrono::nanoseconds limit) noexcept {
  constexpr std::chrono::nanoseconds fades_floor = std::chrono::seconds(15);
  // This is a floor, not a replacement: 5 s becomes 15 s for this command, while 20 s stays 20 s.
  if (command == commands::create_fades_based_on_preset && limit < fades_floor) return fades_floor;
  return limit;
}

std::string seconds_text(std::chrono::nanoseconds limit) {
  // Whole seconds and the nanoseconds beyond them, each made single precision before adding,
  // so that 15.5 s reads 15.5 and not a neighbour of it.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const auto nanos = (limit - whole).count();
  const float seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos) / 1e9F;
  // Fixed notation without a precision is the shortest text that reads back as the same float.
  char buf[128];
  // The buffer has ample room: a 64-bit nanosecond count is at most about 9.2 billion seconds, ten
  // digits before the point.
  const auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (r.ec != std::errc()) return "?";
  return std::string(buf, r.ptr);
}

std::string timeout_detail(std::uint32_t command, std::chrono::nanoseconds limit) {
  return std::string(commands::name(command)) + " без ответа дольше " + seconds_text(limit) + " с";
}

}  // namespace ks_daw::protools::transport
