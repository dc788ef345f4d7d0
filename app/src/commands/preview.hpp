// commands/preview.hpp: the preview and cache commands: "get_sketch", "get_preview_window",
// "get_sync_point", "warm_previews", "cache_usage", "cache_info", "clear_cache",
// "clear_cache_gently", "reveal_cache".
//
// No analysis runs on a runtime worker or a pool thread: a preview request's blocking work only
// resolves the file and queues the request with the preview service, whose own threads answer
// later through a one-shot channel (a sketch already stored is answered at once, on the pool
// thread). Sketches and windows are answered as binary frames; partial sketches go out through
// the call's streaming channel while the analysis runs.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "commands/frame.hpp"
#include "contract/command_text.hpp"
#include "ks_audio/error.hpp"
#include "ks_runtime/channel.hpp"
#include "ks_runtime/task.hpp"

namespace kestrun::run {
class Bodies;
}
namespace kestrun::state {
class AppState;
}

namespace kestrun::commands {

// The preview service's one answer to a request, handed over from any thread.
template <class T>
using PreviewResult = std::expected<T, ks_audio::AudioError>;
template <class T>
using PreviewCompletion = std::move_only_function<void(PreviewResult<T>)>;

// Runs `request(state, completion)` on the blocking pool and awaits the completion's one result.
// The request only queues work with the service (or answers at once through the completion) and
// returns nothing or the answer text, which is then the answer, the completion dropped unread.
// Answers T; an AudioError as `audio_text` gives it ("cancelled" for an overtaken request); a
// completion dropped without a result, or a lost pool task, "app.internal" with its WARN line.
template <class T, class Request>
ks_runtime::Task<std::expected<T, std::string>> ask_preview(std::shared_ptr<state::AppState> state, Request request) {
  auto channel = ks_runtime::oneshot<PreviewResult<T>>();
  auto receiver = std::move(channel.second);
  PreviewCompletion<T> completion = [sender = std::move(channel.first)](PreviewResult<T> result) mutable {
    (void)sender.send(std::move(result));  // a caller that stopped waiting drops it
  };
  auto work = [state = std::move(state), request = std::move(request),
               completion = std::move(completion)]() mutable -> Outcome<void> {
    return request(*state, std::move(completion));
  };
  auto queued = co_await off_main(std::move(work));
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  auto got = co_await receiver.receive();
  if (!got) co_return std::unexpected(messages::internal(std::string_view("превью ушло без ответа")));
  if (!*got) co_return std::unexpected(audio_text(got->error()));
  co_return std::move(**got);
}

void register_preview_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
