/*
 * Answers the page commands that open loose sound files, star sounds, and locate or show sounds
 * and library folders on disk. A body reads its arguments and any services first, then works
 * inside a named closure that owns a copy of the state pointer, and answer() turns the outcome
 * into the reply. Both ways of opening files meet in open_paths_answer, one with paths from a
 * dialog, the other with paths from the call's arguments. reveal_library does its own catalogue
 * lookup and hands the folder to system_open.
 */
#include "commands/files.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/dialog.hpp"
#include "commands/frame.hpp"
// Not "library.hpp": beside this file that names the library commands' own header.
#include "state/library.hpp"

#include "contract/dispatch.hpp"
#include "contract/dto_results.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/library/external.hpp"
#include "platform/services.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

constexpr std::string_view kTarget = "kestrun::commands";

// The sound filter of the file picker: nine extensions ("aifc" is opened, never offered).
platform::FileFilter sound_filter(state::AppState& state) {
  return language_filter(&state.settings(), "Звук", "Sound",
                         {"wav", "bwf", "aif", "aiff", "flac", "mp3", "ogg", "oga", "m4a"});
}

std::string sound_files_json(const std::vector<ks_core::model::SoundFile>& files) {
  return json_list(files, [](ks_core::json::Writer& w, const auto& f) { ks_core::model::write(w, f); });
}

// Takes both parameters by value: they live in the coroutine's frame and are then moved into the
// closure, so nothing refers back to the caller's objects once the work is on the pool.
ks_runtime::Task<run::Answer> open_paths_answer(std::shared_ptr<state::AppState> state,
                                                std::vector<std::filesystem::path> paths) {
  auto work = [state = std::move(state), paths = std::move(paths)]() -> Outcome<std::string> {
    auto opened = kestrun::library::open_paths(*state, paths);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return opened->to_json();
  };
  co_return answer(co_await kestrun::library::off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> choose_external(run::Call call) {
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  auto picked = co_await ask(call.app->main_thread(), services->dialogs(),
                             titled(open_files(dialog_language(&call.state->settings()), sound_filter(*call.state)),
                                    "Открыть файл", "Open a file"));
  if (!picked) co_return run::Answer::error(std::move(picked.error()));
  // Entries without a local path are dropped silently; nothing chosen opens nothing.
  if (picked->outcome == platform::DialogResult::Outcome::cancelled) picked->paths.clear();
  // A cancelled dialog still goes through the open routine, with an empty list, so the page gets
  // that routine's answer for no paths rather than the null that choose_export_folder gives on
  // cancel.
  co_return co_await open_paths_answer(call.state, std::move(picked->paths));
}

ks_runtime::Task<run::Answer> open_external(run::Call call) {
  std::vector<std::string> given = call.args.get<std::vector<std::string>>("paths");
  // Each string becomes a path as it stands; nothing is checked here, so refusing a bad path is
  // left to the open routine.
  std::vector<std::filesystem::path> paths(given.begin(), given.end());
  co_return co_await open_paths_answer(call.state, std::move(paths));
}

ks_runtime::Task<run::Answer> list_external(run::Call call) {
  auto work = [state = call.state]() -> Outcome<std::string> {
    auto files = kestrun::library::list_external(*state);
    if (!files) return std::unexpected(std::move(files.error()));
    return sound_files_json(*files);
  };
  co_return answer(co_await kestrun::library::off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> set_starred(run::Call call) {
  const auto id = call.args.get<std::int64_t>("fileId");
  const bool on = call.args.get<bool>("on");
  // Negative ids are refused before any work is queued: -1 answers "app.starExternal", while 0 and
  // above go on to the library routine.
  if (id < 0) co_return run::Answer::error(messages::msg("app.starExternal").wire());
  auto work = [state = call.state, id, on]() -> Outcome<void> { return kestrun::library::set_starred(*state, id, on); };
  co_return answer(co_await kestrun::library::off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> file_location(run::Call call) {
  const auto id = call.args.get<std::int64_t>("fileId");
  auto work = [state = call.state, id]() -> Outcome<std::string> {
    auto path = kestrun::library::file_location(*state, id);
    if (!path) return std::unexpected(std::move(path.error()));
    ks_core::json::Writer w;
    // The path is written as a JSON string because answer() sends the text on unchanged.
    w.string(*path);
    return std::move(w).take();
  };
  co_return answer(co_await kestrun::library::off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> reveal_file(run::Call call) {
  const auto id = call.args.get<std::int64_t>("fileId");
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  // The closure shares ownership of the state but holds only a plain pointer to the services, so
  // the services must stay alive until the pool has run it.
  auto work = [state = call.state, services, id]() -> Outcome<void> {
    return kestrun::library::reveal_file(*state, services->desktop(), id);
  };
  co_return answer(co_await kestrun::library::off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> reveal_library(run::Call call) {
  const auto id = call.args.get<std::int64_t>("id");
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  auto work = [state = call.state, services, id]() -> Outcome<void> {
    // Declared outside the block so that the copied path outlives the catalogue handle, which is
    // released at the closing brace.
    std::string root;
    {
      auto index = state->index();
      if (!index) return std::unexpected(std::move(index.error()));
      // The lookup has two layers: the outer result fails when the read itself fails, and the
      // inner optional is empty when no library has this id. They get different errors, so both
      // must be tested before the row is used.
      auto found = (*index)->library(id);
      if (!found) return std::unexpected(messages::coded(found.error()));
      if (!*found) return std::unexpected(messages::msg("app.noLibrary").wire());
      root = (*found)->root_path;
    }
    // The connection is free now: a disk that does not answer holds up no catalogue command.
    std::error_code ec;
    // With the error_code overload a failing disk gives false instead of an exception. A missing
    // folder, an unreachable one and a path that is not a directory therefore all answer
    // "app.diskOffline" with the path.
    if (!std::filesystem::is_directory(std::filesystem::path(root), ec))
      return std::unexpected(ks_core::UiMessage("app.diskOffline").with("path", root).wire());
    // Here an empty text means success, so a non-empty one is the finished error text and is
    // returned as it is.
    std::string failed = system_open(services->desktop(), root);
    if (!failed.empty()) return std::unexpected(std::move(failed));
    return {};
  };
  co_return answer(co_await off_main(std::move(work)));
}

}  // namespace

// The log line gets the full error text, while the returned message names only the program that
// did not start.
std::string system_open(platform::Desktop& desktop, std::string_view target) {
  auto opened = desktop.open_target(target);
  if (opened) return {};
  const std::string& program = opened.error().program;
  ks_core::log::warn(kTarget, "не запустился", {{"error", opened.error().display()}, {"program", program}});
  return ks_core::UiMessage("app.openFailed").with("program", program).wire();
}

void register_files_commands(run::Bodies& bodies) {
  (void)bodies.register_async("choose_external", choose_external);
  (void)bodies.register_async("open_external", open_external);
  (void)bodies.register_async("list_external", list_external);
  (void)bodies.register_async("set_starred", set_starred);
  (void)bodies.register_async("file_location", file_location);
  (void)bodies.register_async("reveal_file", reveal_file);
  (void)bodies.register_async("reveal_library", reveal_library);
}

}  // namespace kestrun::commands
