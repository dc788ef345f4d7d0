/*
 * Builds the application state at start and answers the commands that read or change it.
 * AppState::open loads the settings, opens three catalogue connections (index, lookup, search),
 * all or none, and may start a loader thread that builds the user's glossary and installs it in
 * all three. Catalogue accessors get the connections through opened(), lock the one they need and
 * turn errors into text for the page. Negative file ids name loose files kept outside the
 * catalogue. Where the glossary changes hands, glossary_mutex_ is taken first, then one
 * connection's mutex at a time.
 */
#include "state/state.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <exception>

#include "state/cache_keys.hpp"
#include "state/daw_adapter.hpp"
#include "ks_audio/details_cache.hpp"
#include "ks_audio/service.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_core/thread.hpp"
#include "ks_daw/link.hpp"
#include "ks_glossary/glossary.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/text/fts.hpp"
#include "ks_index/text/glossary.hpp"
#include "ks_index/history/history.hpp"
#include "ks_index/library/external.hpp"
#include "ks_index/search/search_sql.hpp"
#include "contract/messages.hpp"
#include "platform/qos.hpp"
#include "contract/requests.hpp"

namespace kestrun::state {

namespace {

constexpr std::string_view kTarget = "kestrun::state";

using ks_core::model::SoundFile;
using ks_index::db::Index;

// Runs an accessor body that answers a command: an unexpected exception answers "app.internal".
template <class F>
auto answered(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(messages::internal(std::string_view(e.what())));
  } catch (...) {
    return std::unexpected(messages::internal(std::string_view("unknown exception")));
  }
}

// For the first connection, opened deferred: when the search rows were built with another
// program's built-in glossary, the user's glossary is built and the rows rebuilt now, as an open
// with GlossaryLoad::now does (a slow start once per upgrade). Left to the loader, the rebuild's
// long write overlapped the scans and the derived stage, whose own connections found the same
// stale rows: one of them waited out the other and failed. Whether the glossary was built here.
std::expected<bool, ks_index::IndexError> rebuild_stale_rows(Index& index) {
  const auto stored = ks_index::fts::stored_fingerprint(index.connection());
  if (!stored) return std::unexpected(stored.error());
  // Rows without a stored fingerprint count as stale, like rows with a different one; false leaves
  // the user's glossary to the loader thread.
  if (*stored && **stored == ks_index::fts::builtin_fingerprint_text()) return false;
  if (auto r = index.reload_glossary(); !r) return std::unexpected(r.error());
  if (auto r = index.refresh_translations_if_stale(); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace

std::filesystem::path data_dir(const std::filesystem::path& application_folder, bool mock) {
  std::filesystem::path dir = application_folder;
  // The variable replaces the application folder when it is valid UTF-8 and not blank, and is
  // ignored otherwise. The trim serves the blank test alone: the path takes the value as given.
  if (const char* value = std::getenv("KS_DATA_DIR")) {
    const std::string_view text(value);
    if (ks_core::text::is_valid_utf8(text) && !ks_core::text::trim(text).empty()) dir = std::filesystem::path(text);
  }
  // Applies to the overridden folder too: KS_DATA_DIR=/tmp/ks in mock mode gives /tmp/ks/mock,
  // which keeps mock data apart from the real catalogue.
  if (mock) dir /= "mock";
  return dir;
}

std::filesystem::path logs_dir(const std::filesystem::path& data_folder, bool mock) {
  // Takes off the "mock" that data_dir appended, so both modes log to one folder: /data/mock gives
  // /data/logs, as /data does. Expects a folder made by data_dir with the same flag.
  return (mock ? data_folder.parent_path() : data_folder) / "logs";
}

std::uint32_t click_guard_ms(settings::ClickGuard guard) noexcept {
  switch (guard) {
    case settings::ClickGuard::off: return 0;
    case settings::ClickGuard::ms2: return 2;
    case settings::ClickGuard::ms5: return 5;
    case settings::ClickGuard::ms10: return 10;
  }
  // Reached by a value outside the four enumerators; 5 is also what a new playback handle starts
  // with.
  return 5;
}

std::uint64_t cache_limit_bytes(double gigabytes) noexcept {
  // Written as a negated comparison so that NaN, which compares false with everything, gives 0
  // together with zero and negative sizes.
  if (!(gigabytes > 0.0)) return 0;
  // 2.0 gives 2147483648. A size too large for 64 bits is limited by saturating_cast, where a
  // plain cast would be undefined behaviour.
  return ks_core::saturating_cast<std::uint64_t>(static_cast<long double>(gigabytes) * 1024.0L * 1024.0L * 1024.0L);
}

// A loose file has no library, so its parent folder stands in for the root: /a/b/kick.wav gives
// /a/b. reopen_external later joins the recorded root and relative path to find the file again.
std::string loose_library_root(const std::filesystem::path& path) {
  return ks_core::text::path_text(path.parent_path());
}

// Defaulted here and not in the class, because destroying the unique_ptr members needs the
// complete types that this file includes.
Opened::Opened() = default;
Opened::~Opened() = default;

// settings_ is built from the member data_dir_, since the parameter has been moved from by then.
// This relies on data_dir_ being declared before settings_ in the class.
AppState::AppState(std::filesystem::path data_dir, settings::Settings settings, bool mock)
    : data_dir_(std::move(data_dir)),
      settings_(data_dir_, std::move(settings)),
      mock_(mock),
      external_(std::make_unique<ks_index::external::ExternalFiles>()) {}

namespace {
// The test seam: loaders wait while the hold is on, or until their own state closes.
std::mutex hold_mutex;
// Signalled when the hold changes and when a state begins to close. The hold is shared by all
// states of the process, so every waiter is woken and tests its own closing_.
std::condition_variable hold_changed;
bool loads_held = false;  // under hold_mutex
}  // namespace

// The settings' writer calls back into the state: it ends while every member is still there.
AppState::~AppState() {
  {
    // closing_ is set under the mutex the loader waits with; otherwise the loader could test its
    // condition, miss the notification and sleep on while the join below waits for it.
    const std::lock_guard lock(hold_mutex);
    closing_.store(true);
  }
  hold_changed.notify_all();
  // The loader works on this object through a raw pointer, so it must end before any member goes.
  // A build already under way is waited out, because closing_ is looked at only before the load
  // begins.
  if (glossary_loader_.joinable()) glossary_loader_.join();
  settings_.close();
}

// Answers a state even when parts fail: unreadable settings are replaced by the defaults, and a
// catalogue that does not open leaves opened_ null. Both leave a message in open_error_.
std::shared_ptr<AppState> AppState::open(const std::filesystem::path& data_folder, bool mock,
                                         history::Clocks history_clocks,
                                         std::shared_ptr<const ks_daw::adapter::DawAdapter> daw_adapter,
                                         playback::Playback playback,
                                         std::shared_ptr<const ks_runtime::Clock> daw_clock) {
  std::vector<std::string> errors;

  settings::Settings current = settings::Settings::defaults();
  std::vector<std::string> notices;
  if (auto loaded = settings::Settings::load_migrated(data_folder); !loaded) {
    ks_core::log::warn(kTarget, "настройки не прочитаны — взяты обычные", {{"error", loaded.error()}});
    errors.push_back(messages::msg("app.settingsDefaults").wire());
  } else {
    current = std::move(loaded->first);
    notices = std::move(loaded->second.notices);
    if (loaded->second.changed) {
      // A failed write is only logged, because the migrated values are already in `current` and
      // serve this run all the same.
      if (auto saved = current.save(data_folder); !saved)
        ks_core::log::warn(kTarget, "переведённые настройки не записаны", {{"error", saved.error()}});
    }
  }

  // Three connections in order; the first failure drops the ones already opened.
  std::unique_ptr<Opened> opened = std::make_unique<Opened>();
  std::unique_ptr<Index>* const slots[] = {&opened->index.index, &opened->lookup.index, &opened->search.index};
  bool built = false;  // the user's glossary in use on the first connection already
  // The order matters: the rebuild of stale rows runs on the index connection, and the lookup and
  // search connections are opened only after it has been tried.
  for (auto* slot : slots) {
    // The user's glossary may take a minute to build: the loader below does it once, without
    // holding up the start, for all three.
    auto index = Index::open(data_folder, ks_index::db::GlossaryLoad::deferred);
    if (index && slot == slots[0]) {
      // A rebuild that fails (a full disk, a busy catalogue) costs only the fresh rows: the
      // catalogue opens all the same, and the loader tries once more.
      if (auto rebuilt = rebuild_stale_rows(*index); !rebuilt)
        ks_core::log::warn(kTarget, "поиск не пересчитан по новому словарю", {{"error", rebuilt.error().display()}});
      else
        built = *rebuilt;
    }
    if (!index) {
      ks_core::log::warn(kTarget, "индекс не открылся", {{"error", index.error().display()}, {"dir", data_folder}});
      errors.push_back(
          ks_core::UiMessage("app.indexOpenFailed").with("path", ks_core::text::path_text(data_folder)).wire());
      // The slots point into *opened, so none of them may be touched after the reset; the loop has
      // to end here.
      opened.reset();
      break;
    }
    *slot = std::make_unique<Index>(std::move(*index));
  }
  // When the first connection built the user's glossary, no loader is started below, so the other
  // two connections must get it here.
  if (opened && built) {
    opened->lookup.index->set_glossary(opened->index.index->glossary());
    opened->search.index->set_glossary(opened->index.index->glossary());
  }

  // Both values are read now because `current` is moved into the state before they are used.
  const std::uint32_t days = current.history_days;
  const std::uint32_t guard = click_guard_ms(current.click_guard);
  if (opened) {
    opened->cache = std::make_shared<ks_audio::cache::Cache>(data_folder / "cache");
    opened->cache->set_limit(cache_limit_bytes(current.cache_limit_gb));
    ks_audio::service::PreviewOptions options;
    options.partial_interval = std::chrono::milliseconds(100);
    options.on_thread_start = std::make_shared<const std::function<void()>>([] {
      ks_core::thread::install_signal_stack();
      qos::background_thread();
    });
    opened->preview = ks_audio::service::PreviewService::start_with(opened->cache, std::move(options));
    // The index connection is used without its mutex: no state holds it yet, and the loader thread
    // starts further down.
    cache_keys::sync(*opened->index.index);
  }
  std::shared_ptr<AppState> state(new AppState(data_folder, std::move(current), mock));
  state->notices_ = std::move(notices);
  if (opened) {
    // Kept beside the connection so that a new search can interrupt the running one without
    // waiting for the mutex which that one holds.
    opened->search.interrupt = opened->search.index->interrupter();
    // Repeated small searches read the same full-text pages; a smaller cache only costs speed.
    if (auto r = opened->search.index->set_page_cache_kib(ks_index::db::kSearchPageCacheKib); !r)
      ks_core::log::warn(kTarget, "кэш страниц поиска не увеличен", {{"error", r.error().display()}});
    state->history_ = history::History::start(data_folder, days, std::move(history_clocks));
  } else {
    state->history_ = history::History(30);
  }
  state->opened_ = std::move(opened);
  // The click guard is set after the move, on the handle the state keeps. set_click_guard stores
  // the value even when the send fails, so a handle without a thread is no reason to stop here.
  state->playback_ = std::move(playback);
  (void)state->playback_.set_click_guard(guard);
  // Up to two messages can be present, the settings one before the catalogue one, joined with a
  // line break into a single text.
  if (!errors.empty()) {
    std::string joined = errors.front();
    for (std::size_t i = 1; i < errors.size(); ++i) joined += "\n" + errors[i];
    state->open_error_ = std::move(joined);
  }
  if (state->opened_ && !built) {
    // Set before the thread exists, so that a wait_for_glossary right after open cannot return
    // before the load has begun.
    state->glossary_loading_ = true;
    try {
      // A raw pointer is enough because ~AppState joins the thread. A shared_ptr held here could
      // make the loader drop the last reference and then try to join itself.
      state->glossary_loader_ = std::thread([raw = state.get()] {
        ks_core::thread::set_name("ks-glossary-load");
        raw->load_user_glossary();
      });
    } catch (const std::exception& e) {
      // No thread will call done(), so the flag is cleared here; left set, it would block
      // wait_for_glossary for good.
      state->glossary_loading_ = false;
      ks_core::log::warn(kTarget, "словарь пользователя не загружен", {{"error", e.what()}});
    }
  }
  if (!daw_adapter) daw_adapter = daw::adapter(mock, data_folder);
  state->daw_ = daw_clock ? std::make_unique<const ks_daw::link::Link>(std::move(daw_adapter), std::move(daw_clock))
                          : std::make_unique<const ks_daw::link::Link>(std::move(daw_adapter));
  return state;
}

std::vector<std::filesystem::path> AppState::asset_dirs() const {
  return {data_dir_ / "cache" / "covers", data_dir_ / "cache" / "pack-covers"};
}

void AppState::apply_settings(const settings::Settings& settings) {
  if (opened_) opened_->cache->set_limit(cache_limit_bytes(settings.cache_limit_gb));
  // swap_days gives back the former number of days, so going from 30 to 90 sends a retention
  // message, while applying 90 again sends none.
  if (history_.swap_days(settings.history_days) != settings.history_days) history_.send(history::Mail::retention());
  (void)playback_.set_click_guard(click_guard_ms(settings.click_guard));
}

// ---- the catalogue ----

std::expected<Opened*, std::string> AppState::opened() const {
  // The connections are tested before the error: open_error_ may hold just the settings message
  // while the catalogue works, and that must not refuse commands.
  if (opened_) return opened_.get();
  if (open_error_) return std::unexpected(*open_error_);
  return std::unexpected(messages::msg("app.indexNotOpen").wire());
}

std::expected<IndexGuard, std::string> AppState::index() const {
  const auto services = opened();
  if (!services) return std::unexpected(services.error());
  Connection& conn = (*services)->index;
  // The guard keeps the index mutex for as long as the caller holds it. remove_library,
  // reload_search_glossary and the glossary loader wait for the same mutex, so it should be
  // dropped soon.
  return IndexGuard(std::unique_lock(conn.mutex), *conn.index);
}

std::expected<ks_index::search::SearchResult, std::string> AppState::search(const dto::SearchRequest& request) {
  return answered([&]() -> std::expected<ks_index::search::SearchResult, std::string> {
    const auto services = opened();
    if (!services) return std::unexpected(services.error());
    SearchSlot& slot = (*services)->search;
    // The number is taken before the interrupt; the other way round, an interrupted search could
    // still find itself the newest and answer an error. If searches 6 and 7 arrive while 5 runs, 5
    // is interrupted, 6 finds number 7 once it has the mutex and answers "cancelled" without a
    // query, and 7 runs.
    const std::uint64_t mine = slot.generation.fetch_add(1, std::memory_order_seq_cst) + 1;
    slot.interrupt.interrupt();
    std::unique_lock lock(slot.mutex);
    if (slot.generation.load(std::memory_order_seq_cst) != mine) return std::unexpected(std::string("cancelled"));
    auto result = slot.index->search_sorted(request.filter, request.sort, request.dir, request.limit, request.offset);
    if (!result) {
      // A failure with a newer search already counted is put down to the interrupt and answered
      // "cancelled", so the page shows no error for it. A query that finished before the interrupt
      // took hold still returns its result.
      const bool newest = slot.generation.load(std::memory_order_seq_cst) == mine;
      return std::unexpected(newest ? messages::coded(result.error()) : std::string("cancelled"));
    }
    // Released before the history message, so that a waiting search can start at once.
    lock.unlock();
    // Further pages of one search come with an offset above 0; recording them would add a history
    // entry per page.
    if (request.offset == 0) {
      history_.send(history::Mail::record(ks_index::history::HistoryEvent{ks_index::history::HistoryEvent::Search{
          request.filter, history::now_unix_ms(), result->total, result->total_capped}}));
    }
    return std::move(*result);
  });
}

std::expected<void, std::string> AppState::reload_search_glossary() {
  return answered([&]() -> std::expected<void, std::string> {
    const auto services = opened();
    if (!services) return std::unexpected(services.error());
    const std::lock_guard order(glossary_mutex_);
    // Tells a loader still building that its pairs are out of date: it noted the count before
    // reading them and drops its glossary when the count differs.
    ++glossary_changes_;
    ks_glossary::Glossary changed;
    {
      const std::lock_guard lock((*services)->index.mutex);
      // The index connection is the source, so the changed glossary must be in place there before
      // this is called.
      changed = (*services)->index.index->glossary();
    }
    SearchSlot& slot = (*services)->search;
    // Taken after the index mutex is released: this lock may have to wait for a running search,
    // and users of the index connection should not wait with it.
    const std::lock_guard lock(slot.mutex);
    slot.index->set_glossary(std::move(changed));
    return {};
  });
}

void AppState::wait_for_glossary() {
  std::unique_lock lock(glossary_mutex_);
  // Returns at once when no loader was started, and also after a load that failed: the flag tells
  // that the load is over, not that the user's glossary is in use.
  glossary_loaded_.wait(lock, [this] { return !glossary_loading_; });
}

void AppState::hold_glossary_loads(bool held) noexcept {
  {
    const std::lock_guard lock(hold_mutex);
    // Affects loaders that are still waiting at the top of load_user_glossary; one that has passed
    // that point carries on.
    loads_held = held;
  }
  hold_changed.notify_all();
}

void AppState::load_user_glossary() {
  {
    std::unique_lock lock(hold_mutex);
    hold_changed.wait(lock, [this] { return !loads_held || closing_.load(); });
  }
  const auto started = std::chrono::steady_clock::now();
  // Called on every return path, failures included, because wait_for_glossary waits for the flag
  // and not for success.
  const auto done = [this] {
    {
      const std::lock_guard lock(glossary_mutex_);
      glossary_loading_ = false;
    }
    glossary_loaded_.notify_all();
  };
  if (closing_.load()) return done();  // closed while held: nothing is read or built
  try {
    // Not null here: open starts this thread only when the connections are there.
    Opened& o = *opened_;
    std::uint64_t seen = 0;
    {
      const std::lock_guard lock(glossary_mutex_);
      // Noted before the pairs are read. A change made after this point raises the count, and the
      // check below then discards the outdated glossary; noting it after the read could miss such
      // a change.
      seen = glossary_changes_;
    }
    std::expected<std::vector<ks_glossary::Pair>, ks_index::IndexError> pairs;
    {
      const std::lock_guard lock(o.index.mutex);
      // The pairs are copied out under the lock, so the build that follows needs no connection.
      pairs = ks_index::glossary::load_user_pairs(o.index.index->connection());
    }
    if (!pairs) {
      ks_core::log::warn(kTarget, "словарь пользователя не загружен", {{"error", pairs.error().display()}});
      done();
      return;
    }
    // The long part, with no connection held: searches meanwhile use the built-in glossary.
    const ks_glossary::Glossary glossary = ks_glossary::Glossary::with_user(*pairs);
    {
      const std::lock_guard order(glossary_mutex_);
      // Compared under the mutex that reload_search_glossary holds for its whole run, so no reload
      // can fall between this check and the three installs. With seen at 0 and one reload since, 1
      // differs from 0 and nothing is installed.
      if (glossary_changes_ == seen) {
        {
          const std::lock_guard lock(o.index.mutex);
          o.index.index->set_glossary(glossary);
          // Runs with the index mutex held, so index() callers wait for the rows to be rewritten.
          // A failure is only logged, and the other two connections still get the glossary.
          if (auto r = o.index.index->refresh_translations_if_stale(); !r)
            ks_core::log::warn(kTarget, "поиск не пересчитан по новому словарю", {{"error", r.error().display()}});
        }
        {
          const std::lock_guard lock(o.lookup.mutex);
          o.lookup.index->set_glossary(glossary);
        }
        const std::lock_guard lock(o.search.mutex);
        o.search.index->set_glossary(glossary);
      }
    }
    ks_core::log::info(kTarget, "словарь пользователя загружен",
                       {{"pairs", pairs->size()},
                        {"took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count()}});
  } catch (const std::exception& e) {
    ks_core::log::warn(kTarget, "словарь пользователя не загружен", {{"error", e.what()}});
  }
  done();
}

// ---- single sounds ----

ExternalLookup AppState::external_file(FileId id) const {
  // Ids from 0 up belong to the catalogue. NotLoose sends look_up on to it, while a negative id
  // ends here, with the loose file or with an error text.
  if (id >= 0) return NotLoose{};
  try {
    for (auto& entry : external_->files()) {
      if (entry.file.id == id) return LooseFile{std::move(entry.canonical), std::move(entry.file)};
    }
    // A negative id that is not in the list is answered as closed, and the catalogue is not asked
    // about it.
    return messages::msg("app.externalClosed").wire();
  } catch (const std::exception& e) {
    return messages::internal(std::string_view(e.what()));
  }
}

template <class R, class Step>
std::expected<R, std::string> AppState::with_catalogued_file(FileId id, Step&& step) const {
  const auto services = opened();
  if (!services) return std::unexpected(services.error());
  Connection& conn = (*services)->lookup;
  // Held while `step` runs, so `step` must not call another accessor that locks the lookup
  // connection, and should return values it owns. Having its own connection, a lookup does not
  // wait for a running search or for a holder of the index mutex.
  const std::lock_guard lock(conn.mutex);
  auto file = conn.index->file(id);
  if (!file) return std::unexpected(messages::coded(file.error()));
  // Kept apart from the failed query above: the query worked, but the catalogue has no file with
  // this id.
  if (!*file) return std::unexpected(messages::msg("app.noFile").wire());
  return step(*conn.index, std::move(**file));
}

namespace {

// The loose branch and the catalogue branch of one lookup, with exceptions answered.
template <class R, class Loose, class Catalogued>
std::expected<R, std::string> look_up(const AppState& state, FileId id, Loose&& loose, Catalogued&& catalogued) {
  // The catalogue branch runs for NotLoose alone, so a loose file that was closed answers its own
  // error.
  return answered([&]() -> std::expected<R, std::string> {
    auto found = state.external_file(id);
    if (auto* error = std::get_if<std::string>(&found)) return std::unexpected(std::move(*error));
    if (auto* file = std::get_if<LooseFile>(&found)) return loose(std::move(*file));
    return catalogued();
  });
}

}  // namespace

std::expected<SoundFile, std::string> AppState::sound_file(FileId id) const {
  // A file recorded with a read error is still answered here, unlike in file_path_and_len and
  // file_path_and_markers, which refuse it.
  return look_up<SoundFile>(
      *this, id, [](LooseFile loose) { return std::move(loose.file); },
      [&] {
        return with_catalogued_file<SoundFile>(
            id, [](Index&, SoundFile file) -> std::expected<SoundFile, std::string> { return file; });
      });
}

namespace {

// The plain "<name>: <error>" of a file recorded as unreadable.
std::optional<std::string> read_failure(const SoundFile& file) {
  if (!file.error) return std::nullopt;
  return file.name + ": " + *file.error;
}

}  // namespace

std::expected<std::pair<std::filesystem::path, std::optional<std::uint64_t>>, std::string> AppState::file_path_and_len(
    FileId id) const {
  using R = std::pair<std::filesystem::path, std::optional<std::uint64_t>>;
  // A file without props gives no length at all, which the caller can tell from a length of 0.
  const auto length = [](const SoundFile& f) -> std::optional<std::uint64_t> {
    if (f.props) return f.props->duration;
    return std::nullopt;
  };
  return look_up<R>(
      *this, id,
      [&](LooseFile loose) {
        return R{std::move(loose.path), length(loose.file)};
      },
      [&] {
        return with_catalogued_file<R>(id, [&](Index& index, SoundFile file) -> std::expected<R, std::string> {
          // Checked before the path is worked out, so the caller gets the recorded reason and not
          // a path to a file already known to be unreadable.
          if (auto failure = read_failure(file)) return std::unexpected(std::move(*failure));
          auto path = index.absolute_path(file);
          if (!path) return std::unexpected(messages::coded(path.error()));
          return R{std::move(*path), length(file)};
        });
      });
}

std::expected<std::pair<std::filesystem::path, std::vector<ks_core::model::FileMarker>>, std::string>
AppState::file_path_and_markers(FileId id) const {
  using R = std::pair<std::filesystem::path, std::vector<ks_core::model::FileMarker>>;
  return look_up<R>(
      *this, id,
      [](LooseFile loose) {
        return R{std::move(loose.path), std::move(loose.file.markers)};
      },
      [&] {
        // The file arrives by value, so its markers can be moved into the answer without a copy.
        return with_catalogued_file<R>(id, [](Index& index, SoundFile file) -> std::expected<R, std::string> {
          if (auto failure = read_failure(file)) return std::unexpected(std::move(*failure));
          auto path = index.absolute_path(file);
          if (!path) return std::unexpected(messages::coded(path.error()));
          return R{std::move(*path), std::move(file.markers)};
        });
      });
}

std::expected<ks_index::history::SoundRef, std::string> AppState::sound_ref(FileId id) const {
  using ks_index::history::SoundRef;
  return look_up<SoundRef>(
      *this, id, [](LooseFile loose) { return SoundRef::of(loose.file, loose_library_root(loose.path)); },
      [&] {
        return with_catalogued_file<SoundRef>(id,
                                              [](Index& index, SoundFile file) -> std::expected<SoundRef, std::string> {
                                                // Asked on the connection that found the file and
                                                // under the same lock, so the file and its root are
                                                // read together.
                                                auto root = index.library_root(file.library_id);
                                                if (!root) return std::unexpected(messages::coded(root.error()));
                                                if (!*root) return std::unexpected(messages::msg("app.noLibrary").wire());
                                                return SoundRef::of(file, **root);
                                              });
      });
}

std::expected<std::vector<std::filesystem::path>, std::string> AppState::warmable_paths(
    std::span<const FileId> ids) const {
  return answered([&]() -> std::expected<std::vector<std::filesystem::path>, std::string> {
    const auto services = opened();
    if (!services) return std::unexpected(services.error());
    Connection& conn = (*services)->lookup;
    // One lock covers the whole list, so other lookups wait until a long batch is done.
    const std::lock_guard lock(conn.mutex);
    std::vector<std::filesystem::path> paths;
    for (const FileId id : ids) {
      auto file = conn.index->file(id);
      // Best effort: an id that fails, is unknown, offline, unreadable or without props is left
      // out silently. The answer can be shorter than `ids` and does not match it by position.
      if (!file || !*file) continue;
      const SoundFile& f = **file;
      if (!f.props || f.offline || f.error) continue;
      auto path = conn.index->absolute_path(f);
      if (path) paths.push_back(std::move(*path));
    }
    return paths;
  });
}

void AppState::reopen_external(ks_index::history::HistoryPage& page) {
  // An exception ends the reopening but keeps the entries filled so far; the page can be shown
  // without the rest, so no error is returned.
  try {
    const auto reopen = [this](auto& entries, auto sound_of) {
      for (auto& entry : entries) {
        const auto& sound = sound_of(entry);
        // Tries only sounds recorded with a negative id that have no file yet; catalogued sounds
        // are left as the history gave them.
        if (entry.file || sound.file_id >= 0) continue;
        // With root /a/b and relative path kick.wav this opens /a/b/kick.wav. When that fails, the
        // entry stays without a file.
        auto file = external_->open(std::filesystem::path(sound.library_root) / sound.rel_path);
        if (file) entry.file = std::move(*file);
      }
    };
    if (auto* listens = std::get_if<std::vector<ks_index::history::ListenEntry>>(&page.entries)) {
      reopen(
          *listens, [](const ks_index::history::ListenEntry& e) -> const auto& { return e.sound; });
    } else if (auto* spots = std::get_if<std::vector<ks_index::history::SpotEntry>>(&page.entries)) {
      reopen(
          *spots, [](const ks_index::history::SpotEntry& e) -> const auto& { return e.spot.sound; });
    }
  } catch (const std::exception& e) {
    (void)messages::internal(std::string_view(e.what()));
  }
}

// ---- scan bookkeeping ----

bool AppState::claim_scan(LibraryId id) {
  const std::lock_guard lock(scanning_mutex_);
  // The test and the insertion share one lock, so two callers claiming the same library cannot
  // both get true. The one that does must call release_scan, or later claims of that library are
  // refused.
  if (std::find(scanning_.begin(), scanning_.end(), id) != scanning_.end()) return false;
  scanning_.push_back(id);
  return true;
}

void AppState::release_scan(LibraryId id) {
  const std::lock_guard lock(scanning_mutex_);
  // Releasing an id that is not claimed changes nothing.
  std::erase(scanning_, id);
}

std::vector<LibraryId> AppState::scanning() const {
  const std::lock_guard lock(scanning_mutex_);
  return scanning_;
}

// ---- cache keys and library removal ----

void AppState::adopt_cache_keys(Index& index) {
  // Lets one adoption run at a time, whichever connection the caller brings. Locking `index`
  // itself is left to the caller.
  const std::lock_guard lock(adopt_mutex_);
  if (!opened_) return;
  if (const auto* store = opened_->preview->store()) (void)cache_keys::adopt_once(index, *store);
}

std::expected<bool, std::string> AppState::remove_library(LibraryId id) {
  return answered([&]() -> std::expected<bool, std::string> {
    const auto services = opened();
    if (!services) return std::unexpected(services.error());
    std::vector<std::filesystem::path> paths;
    bool existed = false;
    {
      Connection& conn = (*services)->index;
      const std::lock_guard lock(conn.mutex);
      // Listed before the removal, which takes away the rows the paths come from, and under the
      // same lock, so no other user of this connection can change the library between the two
      // steps.
      auto listed = conn.index->library_file_paths(id);
      if (!listed) return std::unexpected(messages::coded(listed.error()));
      auto removed = conn.index->remove_library(id);
      if (!removed) return std::unexpected(messages::coded(removed.error()));
      paths = std::move(*listed);
      existed = *removed;
    }
    if (existed) {
      // Done after the index mutex is released, so clearing the previews of a large library does
      // not hold up other commands. Skipped when no library was removed.
      const std::uint64_t forgotten = (*services)->preview->forget(paths);
      ks_core::log::debug(kTarget, "эскизы библиотеки удалены", {{"forgotten", forgotten}});
    }
    return existed;
  });
}

// ---- spot guard, DAW state and global keys ----

SpotBusy::SpotBusy(std::atomic<std::uint32_t>& count) noexcept : count_(&count) {
  count_->fetch_add(1, std::memory_order_acq_rel);
}

SpotBusy& SpotBusy::operator=(SpotBusy&& other) noexcept {
  // Without this test, a guard assigned to itself would release its count and then take back null,
  // ending the busy state while the guard is still alive.
  if (this != &other) {
    release();
    count_ = std::exchange(other.count_, nullptr);
  }
  return *this;
}

void SpotBusy::release() noexcept {
  // Swapping in null first makes a second release, or the release of a moved-from guard, do
  // nothing, so one increment is matched by one decrement.
  if (auto* count = std::exchange(count_, nullptr)) count->fetch_sub(1, std::memory_order_acq_rel);
}

dto::DawState AppState::last_daw_state() const {
  const std::lock_guard lock(daw_mutex_);
  return daw_state_;
}

bool AppState::remember_daw_state(const dto::DawState& state) {
  const std::lock_guard lock(daw_mutex_);
  // False tells the caller that nothing changed since the last remembered state.
  if (state == daw_state_) return false;
  daw_state_ = state;
  return true;
}

std::optional<dto::DawState> AppState::update_daw_state(
    const std::expected<ks_daw::NavOutcome, ks_daw::DawError>& outcome) {
  // A failed move tells nothing new, so the last known state stays.
  if (!outcome) return std::nullopt;
  const std::lock_guard lock(daw_mutex_);
  // Changed as a copy, so that it can be compared with the stored state at the end; an outcome
  // that alters nothing answers none.
  dto::DawState next = daw_state_;
  if (const auto* moved = std::get_if<ks_daw::Moved>(&*outcome)) {
    // The track's name and colour exclude its error: a known target clears the error, and a failed
    // one clears both name and colour, so no old track is shown beside a new error.
    if (auto target = moved->track.target()) {
      next.target_track = std::move(target->name);
      next.track_color = std::move(target->color);
      next.track_error.reset();
    } else {
      next.target_track.reset();
      next.track_color.reset();
      next.track_error = ui(target.error()).wire();
    }
  } else if (const auto* cursor = std::get_if<ks_daw::CursorMoved>(&*outcome)) {
    // Moving the cursor collapses the selection: its end is set to the same position.
    next.cursor = cursor->position;
    next.selection_end = cursor->position;
  }
  if (next == daw_state_) return std::nullopt;
  daw_state_ = next;
  return next;
}

std::optional<dto::JoyDirection> AppState::global_key(std::uint32_t shortcut) const {
  const std::lock_guard lock(keys_mutex_);
  for (const auto& [id, direction] : global_keys_)
    if (id == shortcut) return direction;
  // An id that is not registered, for instance one replaced by a later set_global_keys, has no
  // direction.
  return std::nullopt;
}

void AppState::set_global_keys(std::vector<std::pair<std::uint32_t, dto::JoyDirection>> keys,
                               dto::GlobalJoystickStatus status) {
  {
    // The keys and the status have separate locks, never held together here, so a reader may
    // briefly see the new keys with the old status.
    const std::lock_guard lock(keys_mutex_);
    global_keys_ = std::move(keys);
  }
  const std::lock_guard lock(status_mutex_);
  global_status_ = std::move(status);
}

dto::GlobalJoystickStatus AppState::global_status() const {
  const std::lock_guard lock(status_mutex_);
  return global_status_;
}

}  // namespace kestrun::state
