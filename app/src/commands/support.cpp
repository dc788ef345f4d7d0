/*
 * Carries out the page's requests for the log report, the logs folder and outside addresses, using
 * the services pointer that hooked() gives and answering not_hooked() when there is none. The two
 * log commands gather what they need into a lambda and await it on the blocking pool. Opening an
 * address runs in the task itself, and only after the text has passed is_openable_url.
 */
#include "commands/support.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "commands/files.hpp"
#include "commands/frame.hpp"
#include "contract/command_text.hpp"
#include "contract/dispatch.hpp"
#include "ks_core/message.hpp"
#include "ks_daw/link.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "ks_runtime/task.hpp"
#include "logs/support.hpp"
#include "platform/services.hpp"
#include "contract/build_info.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

// Folds 'A' to 'Z' only and returns other bytes as they are, so neither the locale nor a
// multi-byte character can affect the result.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_folded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower_ascii(text[i]) != prefix[i]) return false;
  return true;
}

// No white space, no control character, and well-formed UTF-8 throughout.
bool plain_text(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  // U8_NEXT moves `i` past one whole code point and sets `c` negative for an ill-formed sequence,
  // so the test below covers bad UTF-8 too. The macro works on signed 32-bit offsets, hence the
  // cast of the length.
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || u_isUWhiteSpace(c) || u_charType(c) == U_CONTROL_CHAR) return false;
  }
  return true;
}

bool mail_part(std::string_view part) {
  if (part.empty()) return false;
  for (const char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path logs_of(const state::AppState& state) { return state::logs_dir(state.data_dir(), state.mock()); }

ks_runtime::Task<run::Answer> copy_log(run::Call call) {
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  const std::shared_ptr<state::AppState> state = std::move(call.state);
  // A link that is down or has no session is described in the line, never an error.
  const ks_daw::LinkStatus status = co_await state->daw().poll(false);
  // The link's line and the folder are worked out before the job is handed over, so the lambda
  // owns its values and does not touch the state from the pool.
  auto work = [services, pro_tools = support::pro_tools_line(status), logs = logs_of(*state)]() -> Outcome<std::size_t> {
    const std::string version = std::string(build::kAppVersion) + " (" + std::string(build::kBuildCommit) + ")";
    return support::copy_log(services->desktop(), version, pro_tools, std::string(build::kPtslSdk), logs);
  };
  auto lines = co_await support::blocking(std::move(work));
  if (!lines) co_return run::Answer::error(std::move(lines.error()));
  // A bare number is already valid JSON text, so the count needs no further encoding.
  co_return run::Answer::json(std::to_string(*lines));
}

ks_runtime::Task<run::Answer> open_logs_folder(run::Call call) {
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  auto work = [services, logs = logs_of(*call.state)]() -> Outcome<void> {
    return support::open_logs_folder(services->desktop(), logs);
  };
  co_return answer(co_await support::blocking(std::move(work)));
}

ks_runtime::Task<run::Answer> open_url(run::Call call) {
  // The reference points into call.args, which lives in the coroutine frame until the answer is
  // given.
  const auto& url = call.args.get<std::string>("url");
  // A refusal is the page's own mistake or a hostile text: answered, not logged.
  if (!is_openable_url(url)) co_return run::Answer::error(ks_core::UiMessage("app.badUrl").with("url", url).wire());
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  std::string failed = system_open(services->desktop(), url);
  if (!failed.empty()) co_return run::Answer::error(std::move(failed));
  co_return run::Answer::null();
}

}  // namespace

bool is_openable_url(std::string_view url) {
  if (url.size() < 7) return false;
  if (starts_with_folded(url, "https://") || starts_with_folded(url, "http://")) return plain_text(url);
  if (!starts_with_folded(url, "mailto:")) return false;
  const std::string_view address = url.substr(7);
  const auto at = address.find('@');
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return false;
  return mail_part(address.substr(0, at)) && mail_part(address.substr(at + 1));
}

void register_support_commands(run::Bodies& bodies) {
  (void)bodies.register_async("copy_log", copy_log);
  (void)bodies.register_async("open_logs_folder", open_logs_folder);
  (void)bodies.register_async("open_url", open_url);
}

}  // namespace kestrun::commands
