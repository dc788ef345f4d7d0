#include "commands/glossary.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames, seen in the tsan build).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/dialog.hpp"
#include "commands/files.hpp"
#include "commands/frame.hpp"
#include "contract/command_text.hpp"
#include "contract/dispatch.hpp"
#include "ks_core/durable_file.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_glossary/pair.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/text/glossary.hpp"
#include "platform/services.hpp"
#include "scan/voice_vocabulary.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestrun::commands";

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// Closes the descriptor when the read ends, however it ends.
struct Fd {
  int fd;
  explicit Fd(int opened) : fd(opened) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) (void)::close(fd);
  }
};

// The milliseconds since 1970 now, 0 before; the clock's nanoseconds always fit as milliseconds.
std::int64_t wall_ms() {
  using namespace std::chrono;
  const std::int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// The glossary files' one filter, named alike in both languages.
platform::FileFilter tsv_filter(std::vector<std::string> extensions) { return {"TSV", std::move(extensions)}; }

std::string unreadable_path() {
  ks_core::log::warn(kTarget, "путь файла не читается", {{"error", "не локальный путь"}});
  return messages::msg("app.pathUnreadable").wire();
}

// The dialog's one local path; the answer's error text otherwise. Nothing when cancelled.
std::expected<std::optional<fs::path>, std::string> chosen_file(
    const std::expected<platform::DialogResult, std::string>& picked) {
  if (!picked) return std::unexpected(picked.error());
  if (picked->outcome == platform::DialogResult::Outcome::cancelled) return std::nullopt;
  if (picked->paths.empty()) return std::unexpected(unreadable_path());
  return picked->paths.front();
}

// Every command but the export (which reads the stored rows only) first waits for the start's
// load of the user's glossary: before it ends the command connection knows the built-in pairs
// only, and a change made meanwhile could be overwritten by the older pairs the load read.
//
// The end of every change: the command connection is released by now; the search connection
// takes the stored pairs after a running search ends, and voice input the new English forms.
Outcome<void> reload(state::AppState& state) {
  scan::voice_vocabulary::request(state.data_dir());
  return state.reload_search_glossary();
}

ks_runtime::Task<run::Answer> glossary_find(run::Call call) {
  std::string query = call.args.get<std::string>("query");
  const auto limit = call.args.get<std::uint32_t>("limit");
  auto work = [state = call.state, query = std::move(query), limit]() -> Outcome<std::string> {
    state->wait_for_glossary();
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto page = (*index)->glossary_find(query, limit);
    ks_core::json::Writer w;
    ks_index::glossary::write(w, page);
    return std::move(w).take();
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> glossary_set(run::Call call) {
  const std::string ru = call.args.get<std::string>("ru");
  const std::string en = call.args.get<std::string>("en");
  std::optional<std::string> previous = call.args.maybe<std::string>("previous");
  // A refused pair never reaches the catalogue, so it answers even without one.
  auto pair = ks_glossary::Pair::parse(ru, en);
  if (!pair) {
    ks_core::log::debug(kTarget, "пара словаря не принята", {{"error", pair.error().display()}});
    co_return run::Answer::error(ks_glossary::ui(pair.error()).wire());
  }
  auto work = [state = call.state, pair = std::move(*pair), previous = std::move(previous)]() -> Outcome<void> {
    state->wait_for_glossary();
    {
      auto index = state->index();
      if (!index) return std::unexpected(std::move(index.error()));
      const auto stored = (*index)->set_glossary_pair(pair, text_view(previous));
      if (!stored) return std::unexpected(messages::coded(stored.error()));
    }
    return reload(*state);
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> glossary_remove(run::Call call) {
  std::string key = call.args.get<std::string>("key");
  auto work = [state = call.state, key = std::move(key)]() -> Outcome<std::string> {
    state->wait_for_glossary();
    bool removed = false;
    {
      auto index = state->index();
      if (!index) return std::unexpected(std::move(index.error()));
      const auto deleted = (*index)->remove_glossary_pair(key);
      if (!deleted) return std::unexpected(messages::coded(deleted.error()));
      removed = *deleted;
    }
    // Reloaded also when nothing went: cheap, and it mends a search glossary left behind by a
    // failed earlier reload.
    if (auto reloaded = reload(*state); !reloaded) return std::unexpected(std::move(reloaded.error()));
    return std::string(removed ? "true" : "false");
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> glossary_import(run::Call call) {
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  const auto language = dialog_language(&call.state->settings());
  platform::DialogRequest request =
      titled(open_file(language, tsv_filter({"tsv", "txt"})), "Загрузить пары в глоссарий", "Import pairs into the glossary");
  auto picked = co_await ask(call.app->main_thread(), services->dialogs(), std::move(request));
  auto file = chosen_file(picked);
  if (!file) co_return run::Answer::error(std::move(file.error()));
  if (!*file) co_return run::Answer::null();
  auto work = [state = call.state, path = std::move(**file)]() -> Outcome<std::string> {
    state->wait_for_glossary();
    auto text = read_glossary_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    ks_index::glossary::ImportReport report;
    {
      auto index = state->index();
      if (!index) return std::unexpected(std::move(index.error()));
      auto imported = (*index)->import_glossary(*text);
      if (!imported) return std::unexpected(messages::coded(imported.error()));
      report = std::move(*imported);
    }
    if (auto reloaded = reload(*state); !reloaded) return std::unexpected(std::move(reloaded.error()));
    ks_core::json::Writer w;
    ks_index::glossary::write(w, report);
    return std::move(w).take();
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> glossary_export(run::Call call) {
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  // The text first: a catalogue that cannot give it answers before any dialog opens.
  auto read = [state = call.state]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    auto text = (*index)->export_glossary();
    if (!text) return std::unexpected(messages::coded(text.error()));
    return std::move(*text);
  };
  auto text = co_await off_main(std::move(read));
  if (!text) co_return run::Answer::error(std::move(text.error()));

  const auto language = dialog_language(&call.state->settings());
  const std::string_view word = language == platform::DialogRequest::Language::ru ? "словарь" : "glossary";
  platform::DialogRequest request = titled(save_file(language, glossary_export_name(wall_ms(), word), tsv_filter({"tsv"})),
                                          "Выгрузить свои пары глоссария", "Export your glossary pairs");
  auto picked = co_await ask(call.app->main_thread(), services->dialogs(), std::move(request));
  auto file = chosen_file(picked);
  if (!file) co_return run::Answer::error(std::move(file.error()));
  if (!*file) co_return run::Answer::null();

  auto write = [path = std::move(**file), text = std::move(*text)]() -> Outcome<std::string> {
    if (auto saved = save_export(path, text); !saved) return std::unexpected(std::move(saved.error()));
    ks_core::json::Writer w;
    w.string(ks_core::text::path_text(path));
    return std::move(w).take();
  };
  co_return answer(co_await off_main(std::move(write)));
}

}  // namespace

std::expected<std::string, std::string> read_glossary_file(const fs::path& path) {
  // Non-blocking, so that opening a FIFO without a writer returns at once; the mode check
  // below refuses it before anything is read.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return std::unexpected(io_text(path, errno_code(errno)));
  struct ::stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(io_text(path, errno_code(errno)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        io_text(path, std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument)));
  if (static_cast<std::uintmax_t>(st.st_size) > kGlossaryFileLimit)
    return std::unexpected(io_text(path, std::make_error_code(std::errc::file_too_large)));

  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (true) {
    // A file that grew since the check is read up to one byte past the limit, then refused.
    if (done == text.size()) {
      if (text.size() > kGlossaryFileLimit)
        return std::unexpected(io_text(path, std::make_error_code(std::errc::file_too_large)));
      text.resize(std::min<std::size_t>(text.size() + 4096, kGlossaryFileLimit + 1));
    }
    const ::ssize_t n = ::read(file.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_text(path, errno_code(errno)));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  if (!ks_core::text::is_valid_utf8(text))
    return std::unexpected(io_text(path, std::make_error_code(std::errc::illegal_byte_sequence)));
  return text;
}

std::expected<void, std::string> save_export(const fs::path& path, std::string_view text) {
  return save_export(path, text, ks_core::durable_file::system_calls());
}

std::expected<void, std::string> save_export(const fs::path& path, std::string_view text,
                                             const ks_core::durable_file::Calls& calls) {
  // Exports go where the user chose, so they keep the user's umask.
  const auto saved = ks_core::durable_file::replace(path, text, 0666, calls);
  if (!saved) return std::unexpected(io_text(saved.error().path, saved.error().error));
  return {};
}

void register_glossary_commands(run::Bodies& bodies) {
  (void)bodies.register_async("glossary_find", glossary_find);
  (void)bodies.register_async("glossary_set", glossary_set);
  (void)bodies.register_async("glossary_remove", glossary_remove);
  (void)bodies.register_async("glossary_import", glossary_import);
  (void)bodies.register_async("glossary_export", glossary_export);
}

}  // namespace kestrun::commands

#pragma GCC diagnostic pop
