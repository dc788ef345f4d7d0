/*
 * Connects nine page commands to the preview service and its cache on disk. The three analysis
 * commands share one path: the arguments are copied out of the call, a request closure turns the
 * file id into a path and then fetches the service, and ask_preview runs that closure and awaits
 * the completion it was given. The other commands do their whole job inside a closure passed to
 * off_main, and answer() turns its outcome into the reply. Errors travel as text in the unexpected
 * side of an Outcome, and the first one ends the command.
 */
#include "commands/preview.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "commands/files.hpp"
#include "contract/dispatch.hpp"
#include "contract/dto_results.hpp"
#include "contract/messages.hpp"
#include "contract/requests.hpp"
#include "ks_audio/cache_file.hpp"
#include "ks_audio/details_cache.hpp"
#include "ks_audio/service.hpp"
#include "ks_audio/sketch.hpp"
#include "ks_audio/syncpoint.hpp"
#include "ks_audio/window.hpp"
#include "ks_core/json_write.hpp"
#include "ks_index/history/history.hpp"
#include "platform/services.hpp"
#include "state/library.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

using ks_audio::service::PreviewService;

// The running preview service, or the catalogue's open error (the service exists only with it).
Outcome<PreviewService*> preview_of(state::AppState& state) {
  // The open error is passed on unchanged, so a preview command reports the same reason as any
  // other use of a catalogue that did not open.
  auto opened = state.opened();
  if (!opened) return std::unexpected(std::move(opened.error()));
  // An opened state can still hold a null preview pointer; it is turned into an internal error
  // here, so callers that get a value may dereference it without a check.
  if (!(*opened)->preview) return std::unexpected(messages::internal(std::string_view("служба превью не запущена")));
  // The pointer is borrowed: the opened state keeps ownership, so callers fetch it afresh inside
  // each closure and do not store it.
  return (*opened)->preview.get();
}

// The call is taken by value, here and in the other handlers, so that its arguments and state live
// in the coroutine frame across the co_await.
ks_runtime::Task<run::Answer> get_sketch(run::Call call) {
  const auto id = call.args.get<std::int64_t>("fileId");
  // The watcher holds the page's channel for as long as the service keeps it; once the call is
  // answered the channel is closed and a late partial goes nowhere.
  auto watcher = std::make_shared<const std::function<void(const ks_audio::sketch::Sketch&)>>(
      [channel = call.channel](const ks_audio::sketch::Sketch& partial) {
        // A call made without a channel still gets the finished sketch as its answer; only the
        // partial ones are skipped.
        if (!channel) return;
        // The span only views the bytes, so the frame needs a named local that lives until send
        // returns.
        const auto frame = partial.to_frame();
        (void)channel->send(std::span<const std::uint8_t>(frame));  // a page that went away is no failure
      });
  // The closure is not mutable, so the call below copies the watcher's shared pointer instead of
  // moving it, and the service gets an owner of its own that does not depend on this closure's
  // lifetime.
  auto request = [id, watcher = std::move(watcher)](state::AppState& state,
                                                    PreviewCompletion<ks_audio::sketch::Sketch> done) -> Outcome<void> {
    // The file is looked up before the service is fetched, so a failed lookup is the error
    // reported even when the service is missing too.
    auto located = state.file_path_and_len(id);
    if (!located) return std::unexpected(std::move(located.error()));
    auto preview = preview_of(state);
    if (!preview) return std::unexpected(std::move(preview.error()));
    (*preview)->sketch_watched(located->first, watcher, std::move(done));
    // Success here means only that the request was handed over; the sketch itself arrives through
    // done.
    return {};
  };
  auto sketch = co_await ask_preview<ks_audio::sketch::Sketch>(call.state, std::move(request));
  if (!sketch) co_return run::Answer::error(std::move(sketch.error()));
  co_return run::Answer::raw(sketch->to_frame());
}

ks_runtime::Task<run::Answer> get_preview_window(run::Call call) {
  const auto& asked = call.args.get<dto::PreviewRequest>("request");
  // The request is a reference into the call's arguments, so the range is copied into a value the
  // closure can own on the pool thread.
  const ks_audio::window::WindowRequest range{asked.from_sample, asked.to_sample, asked.columns, asked.spectro};
  auto request = [id = asked.file_id, range](state::AppState& state,
                                             PreviewCompletion<ks_audio::window::PreviewWindow> done) -> Outcome<void> {
    auto located = state.file_path_and_len(id);
    if (!located) return std::unexpected(std::move(located.error()));
    auto preview = preview_of(state);
    if (!preview) return std::unexpected(std::move(preview.error()));
    (*preview)->window(located->first, range, std::move(done));
    return {};
  };
  auto window = co_await ask_preview<ks_audio::window::PreviewWindow>(call.state, std::move(request));
  if (!window) co_return run::Answer::error(std::move(window.error()));
  co_return run::Answer::raw(window->to_frame());
}

ks_runtime::Task<run::Answer> get_sync_point(run::Call call) {
  const auto id = call.args.get<std::int64_t>("fileId");
  const auto from = call.args.get<std::uint64_t>("fromSample");
  const auto to = call.args.get<std::uint64_t>("toSample");
  auto request = [id, from, to](state::AppState& state,
                                PreviewCompletion<ks_audio::syncpoint::SmartSync> done) -> Outcome<void> {
    // This lookup also brings the file's markers, which are moved into the request so that the
    // service can weigh them without going back to the catalogue.
    auto located = state.file_path_and_markers(id);
    if (!located) return std::unexpected(std::move(located.error()));
    auto preview = preview_of(state);
    if (!preview) return std::unexpected(std::move(preview.error()));
    (*preview)->sync_point(located->first, from, to, std::move(located->second), std::move(done));
    return {};
  };
  auto found = co_await ask_preview<ks_audio::syncpoint::SmartSync>(call.state, std::move(request));
  if (!found) co_return run::Answer::error(std::move(found.error()));
  dto::SyncPoint point;
  point.sample = found->frame;
  point.kind = std::string(ks_audio::syncpoint::name(found->kind));
  // The marker is copied only when the point found is one; for the other kinds the field keeps its
  // default, whatever the result holds there.
  if (found->kind == ks_audio::syncpoint::SyncKind::marker) point.marker = std::move(found->marker);
  co_return run::Answer::json(point.to_json());
}

// Goes through off_main and not ask_preview because warming has no result to wait for: the answer
// comes once the paths are handed over, not once the previews exist.
ks_runtime::Task<run::Answer> warm_previews(run::Call call) {
  std::vector<std::int64_t> ids = call.args.get<std::vector<std::int64_t>>("fileIds");
  auto work = [state = call.state, ids = std::move(ids)]() -> Outcome<void> {
    auto paths = state->warmable_paths(ids);
    if (!paths) return std::unexpected(std::move(paths.error()));
    auto preview = preview_of(*state);
    if (!preview) return std::unexpected(std::move(preview.error()));
    (*preview)->warm(std::move(*paths));  // an empty list empties the queue of visible files
    return {};
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> cache_usage(run::Call call) {
  auto work = [state = call.state]() -> Outcome<std::string> {
    auto opened = state->opened();
    if (!opened) return std::unexpected(std::move(opened.error()));
    const auto& cache = *(*opened)->cache;
    std::uint64_t used = 0;
    // The usage is summed from the directory entries on each call, not kept as a running counter.
    // Entries of 300 and 700 bytes give 1000, and an empty cache gives 0.
    for (const auto& entry : ks_audio::cache::entries(cache.dir())) used += entry.size;
    ks_core::json::Writer w;
    // The reader tells the two numbers apart by position alone: bytes used first, the limit
    // second.
    w.begin_array();
    w.integer(used);
    w.integer(cache.limit());
    w.end_array();
    return std::move(w).take();
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> cache_info(run::Call call) {
  auto work = [state = call.state]() -> Outcome<std::string> {
    auto info = library::cache_info(*state);
    if (!info) return std::unexpected(std::move(info.error()));
    return info->to_json();
  };
  co_return answer(co_await library::off_main(std::move(work)));
}

// The bytes freed, as a JSON number.
template <class Clear>
Outcome<std::string> freed(Clear clear) {
  // The clearing runs here, inside the pool closure that called this template, so its error can be
  // returned in the same Outcome.
  auto bytes = clear();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Plain decimal digits are already valid JSON, so no writer is needed: 4096 bytes freed answers
  // 4096, without quotes.
  return std::to_string(*bytes);
}

ks_runtime::Task<run::Answer> clear_cache(run::Call call) {
  // The inner lambda may capture by reference because freed calls it before returning; the outer
  // one runs later on another thread and so owns its copy of the state pointer.
  auto work = [state = call.state]() { return freed([&] { return library::clear_cache(*state); }); };
  co_return answer(co_await library::off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> clear_cache_gently(run::Call call) {
  auto work = [state = call.state]() { return freed([&] { return library::clear_cache_gently(*state); }); };
  co_return answer(co_await library::off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> reveal_cache(run::Call call) {
  // Checked before anything is queued, so a missing services object is answered at once. The
  // closure then carries the raw pointer, and the services must outlive the pool task.
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  auto work = [state = call.state, services]() -> Outcome<void> {
    return library::reveal_cache(*state, services->desktop());
  };
  co_return answer(co_await library::off_main(std::move(work)));
}

}  // namespace

// The strings are the names the page calls, so renaming a handler is harmless while changing a
// string breaks its callers.
void register_preview_commands(run::Bodies& bodies) {
  (void)bodies.register_async("get_sketch", get_sketch);
  (void)bodies.register_async("get_preview_window", get_preview_window);
  (void)bodies.register_async("get_sync_point", get_sync_point);
  (void)bodies.register_async("warm_previews", warm_previews);
  (void)bodies.register_async("cache_usage", cache_usage);
  (void)bodies.register_async("cache_info", cache_info);
  (void)bodies.register_async("clear_cache", clear_cache);
  (void)bodies.register_async("clear_cache_gently", clear_cache_gently);
  (void)bodies.register_async("reveal_cache", reveal_cache);
}

}  // namespace kestrun::commands
