// Area state/: the application state and what it owns: history writer, library file work, volumes, cache keys, DAW
// handles, adapter choice. It includes the libraries, contract/, settings/ and platform/; the areas
// fill the handles it holds (playback_handle.hpp, scan_handles.hpp).
// state/state.hpp: the one application state. Set-up opens it once with `AppState::open` and shares it
// (std::shared_ptr) with every command, task and worker thread for the rest of the process.
// Opening never fails: what does not open is kept as the open error, which every catalogue
// accessor then answers, while the settings and the loose files go on working.
//
// Catalogue access is split over three connections, each under its own mutex, so that lookups
// for playback and export never wait behind a long catalogue command, and a search on every
// keystroke stops the older one at once (`search`). No accessor holds two of the state's mutexes
// at once, and none holds one across a wait for another thread. Every accessor may be called
// from any thread. Errors are final texts for the page: wire texts of coded messages, or, for
// the search only, plain texts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "contract/dto_results.hpp"
#include "ks_core/model.hpp"
#include "ks_daw/error.hpp"
#include "ks_daw/types.hpp"
#include "ks_sqlite/sqlite.hpp"
#include "settings/settings.hpp"
#include "state/export_jobs.hpp"
#include "state/history.hpp"
#include "state/playback_handle.hpp"
#include "state/scan_handles.hpp"

namespace ks_index::db {
class Index;
}
namespace ks_index::external {
class ExternalFiles;
}
namespace ks_index::search {
struct SearchResult;
}
namespace ks_index::history {
struct SoundRef;
struct HistoryPage;
}  // namespace ks_index::history
namespace kestrun::dto {
struct SearchRequest;
}
namespace ks_audio::cache {
class Cache;
}
namespace ks_audio::service {
class PreviewService;
}
namespace ks_daw::adapter {
class DawAdapter;
}
namespace ks_daw::link {
class Link;
}
namespace ks_runtime {
class Clock;
}

namespace kestrun::state {

using ks_core::model::FileId;
using ks_core::model::LibraryId;

// The data folder: `KS_DATA_DIR` when it is set, valid UTF-8 and not blank (used as given),
// else `application_folder`; with `mock`, its sub-folder "mock".
[[nodiscard]] std::filesystem::path data_dir(const std::filesystem::path& application_folder, bool mock);
// Where the log is written: the "logs" of the data folder without `mock`, so in mock mode the
// parent of `data_folder` (its "mock" sub-folder) holds it.
[[nodiscard]] std::filesystem::path logs_dir(const std::filesystem::path& data_folder, bool mock);

// The cache's byte limit for the "cacheLimitGb" setting: GiB as bytes, limited to 0 … 2^64 − 1;
// a negative value or NaN gives 0.
[[nodiscard]] std::uint64_t cache_limit_bytes(double gigabytes) noexcept;

// The click guard of the "clickGuard" setting in milliseconds: off 0, ms2 2, ms5 5, ms10 10.
[[nodiscard]] std::uint32_t click_guard_ms(settings::ClickGuard guard) noexcept;

// The history's library root of a loose file: the folder holding it ("/" itself for a file
// directly in the root folder), as lossy UTF-8; empty when the path has no folder part.
[[nodiscard]] std::string loose_library_root(const std::filesystem::path& path);

// One catalogue connection and the mutex every use of it holds.
struct Connection {
  std::mutex mutex;
  std::unique_ptr<ks_index::db::Index> index;
};

// The search connection. A search advances `generation`, interrupts whatever older search runs
// on the connection and then takes the mutex; a search whose generation is no longer the newest
// once it holds the mutex does not run.
struct SearchSlot {
  std::mutex mutex;
  std::unique_ptr<ks_index::db::Index> index;  // under mutex
  ks_sqlite::Interrupter interrupt;            // any thread, no lock
  std::atomic<std::uint64_t> generation{0};
};

// The catalogue with the services that need it, present only when all three connections opened.
// The preview service is released before the cache it works on.
struct Opened {
  Connection index;   // every catalogue command and the library removal
  Connection lookup;  // single sounds for playback, previews, history and export
  SearchSlot search;
  std::shared_ptr<ks_audio::cache::Cache> cache;               // the derived-data cache; thread-safe
  std::shared_ptr<ks_audio::service::PreviewService> preview;  // with its own threads; thread-safe
  Opened();
  ~Opened();
};

// A catalogue connection, locked for as long as the guard lives.
class IndexGuard {
 public:
  IndexGuard(std::unique_lock<std::mutex> lock, ks_index::db::Index& index) : lock_(std::move(lock)), index_(&index) {}
  [[nodiscard]] ks_index::db::Index& operator*() const noexcept { return *index_; }
  [[nodiscard]] ks_index::db::Index* operator->() const noexcept { return index_; }

 private:
  std::unique_lock<std::mutex> lock_;
  ks_index::db::Index* index_;
};

// What `external_file` found for an id.
struct NotLoose {};  // the id is zero or positive: a catalogued file
struct LooseFile {
  std::filesystem::path path;
  ks_core::model::SoundFile file;
};
using ExternalLookup = std::variant<NotLoose, LooseFile, std::string>;  // string: the error text

// A spot or its fades follow-up at work: while any guard lives, AppState::spot_busy() is true and
// the DAW watch does not poll. Guards are counted, so of two overlapping spots the first one's end
// does not let the watch poll while the second still works. Move-only: the spot hands its guard to
// the follow-up. The state must outlive every guard (the tasks holding one also hold the state).
class SpotBusy {
 public:
  SpotBusy(SpotBusy&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  SpotBusy& operator=(SpotBusy&& other) noexcept;
  SpotBusy(const SpotBusy&) = delete;
  SpotBusy& operator=(const SpotBusy&) = delete;
  ~SpotBusy() { release(); }
  // Ends this guard's part at once; harmless when repeated or moved from.
  void release() noexcept;

 private:
  friend class AppState;
  explicit SpotBusy(std::atomic<std::uint32_t>& count) noexcept;
  std::atomic<std::uint32_t>* count_;
};

class AppState {
 public:
  // The settings of `data_folder` (migrated, written back when the migration changed them), the
  // three catalogue connections, the derived-data cache of data/"cache" with the preview service
  // (its idle workers at the utility priority), the cache keys registered from the catalogue,
  // and the history writer. The user's glossary is built on a thread of its own afterwards, but
  // for a catalogue whose search rows another built-in glossary made: then it is built, and the
  // rows rebuilt with it, here, before anything else can use the catalogue. Failures are logged
  // at WARN and kept as the open error: the settings' "app.settingsDefaults", then the catalogue's
  // "app.indexOpenFailed" {path}, one line each; without a catalogue there is no history thread.
  // The playback handle is kept and sent the setting's click guard (a handle without a thread
  // keeps the value only). Last the DAW link, over `daw_adapter` when given (tests), else over
  // daw::adapter(mock, data_folder); it connects only when first used. Its track lifetime and the
  // waits of its callers (the fades deadline) run on `daw_clock` when given (tests), else on the
  // steady clock.
  [[nodiscard]] static std::shared_ptr<AppState> open(
      const std::filesystem::path& data_folder, bool mock, history::Clocks history_clocks = {},
      std::shared_ptr<const ks_daw::adapter::DawAdapter> daw_adapter = nullptr, playback::Playback playback = {},
      std::shared_ptr<const ks_runtime::Clock> daw_clock = nullptr);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  [[nodiscard]] const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  // The cover folders the pages may load images from: cache/covers, cache/pack-covers.
  [[nodiscard]] std::vector<std::filesystem::path> asset_dirs() const;
  [[nodiscard]] const std::optional<std::string>& open_error() const noexcept { return open_error_; }
  [[nodiscard]] const std::vector<std::string>& notices() const noexcept { return notices_; }
  [[nodiscard]] bool mock() const noexcept { return mock_; }
  [[nodiscard]] settings::SettingsStore& settings() noexcept { return settings_; }
  [[nodiscard]] history::History& history() noexcept { return history_; }
  // The playback controller; its members are safe from any thread.
  [[nodiscard]] playback::Playback& playback() noexcept { return playback_; }
  // The exports running now; the program's end cancels them.
  [[nodiscard]] ExportJobs& exports() noexcept { return exports_; }
  [[nodiscard]] ks_index::external::ExternalFiles& external() noexcept { return *external_; }
  // The one link to the workstation; every member is safe from any task.
  [[nodiscard]] const ks_daw::link::Link& daw() const noexcept { return *daw_; }

  // Pushes the cache limit into the cache (when the catalogue is open), the changed retention
  // into the history writer, which purges at once when it differs, and the click guard into the
  // playback controller (a failed send is ignored: the handle keeps the value).
  void apply_settings(const settings::Settings& settings);

  // ---- the catalogue ----
  // The connections, or the open error (else "app.indexNotOpen").
  [[nodiscard]] std::expected<Opened*, std::string> opened() const;
  // The command connection, locked.
  [[nodiscard]] std::expected<IndexGuard, std::string> index() const;
  // One page of results. "cancelled" (plain) when a newer search overtook this one before it
  // ran or while it failed; a catalogue failure answers its coded message (the Russian display
  // text goes to the log: the page shows it in either language otherwise). A first page
  // (offset 0) is recorded in the history after the slot is released.
  [[nodiscard]] std::expected<ks_index::search::SearchResult, std::string> search(const dto::SearchRequest& request);
  // After a change of the user's pairs: the search connection takes the command connection's
  // glossary (already rebuilt by the change, so a copy), after a running search ends; a user
  // glossary still loading from the start is then dropped as older. Changes wait for that load
  // first (wait_for_glossary): one made during it could lose to it.
  [[nodiscard]] std::expected<void, std::string> reload_search_glossary();
  // Blocks until the user's glossary, loaded on a thread of its own since open, is in use on
  // every connection (or was dropped as older, or there is no catalogue). The glossary commands
  // on the blocking pool, and tests; never the main thread, nor with a connection held.
  void wait_for_glossary();
  // Tests: while held, a loader started by open waits before it reads the stored pairs, as a
  // large glossary's build keeps it busy. Any thread.
  static void hold_glossary_loads(bool held) noexcept;

  // ---- single sounds ----
  [[nodiscard]] ExternalLookup external_file(FileId id) const;
  [[nodiscard]] std::expected<ks_core::model::SoundFile, std::string> sound_file(FileId id) const;
  // The path with the stored duration in frames (none when the header is unknown). A file
  // recorded with a read error answers "<name>: <error>" as plain text.
  [[nodiscard]] std::expected<std::pair<std::filesystem::path, std::optional<std::uint64_t>>, std::string>
  file_path_and_len(FileId id) const;
  [[nodiscard]] std::expected<std::pair<std::filesystem::path, std::vector<ks_core::model::FileMarker>>, std::string>
  file_path_and_markers(FileId id) const;
  // The history's reference; a loose file's root is the folder holding it.
  [[nodiscard]] std::expected<ks_index::history::SoundRef, std::string> sound_ref(FileId id) const;
  // The paths of the ids that name readable, online catalogued files, in the ids' order; the
  // others are skipped silently.
  [[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> warmable_paths(
      std::span<const FileId> ids) const;
  // Opens again the loose files that a page of listens or spots names but no longer finds.
  void reopen_external(ks_index::history::HistoryPage& page);

  // ---- scan bookkeeping ----
  // Claims the library for a scan: false when it is already claimed (queued or being scanned).
  [[nodiscard]] bool claim_scan(LibraryId id);
  // Removes every claim of the id.
  void release_scan(LibraryId id);
  // The claimed libraries, in claim order.
  [[nodiscard]] std::vector<LibraryId> scanning() const;
  // Runs `operation` on the scan queue under its mutex and returns what it returns.
  template <class Op>
  decltype(auto) scan_queue(Op&& operation) {
    const std::lock_guard lock(queue_mutex_);
    return std::forward<Op>(operation)(scan_queue_);
  }

  // The two flags of the background derived-data stage (scan_derived.hpp): a pass runs; one
  // more pass was asked for.
  [[nodiscard]] std::atomic<bool>& derived_running() noexcept { return derived_running_; }
  [[nodiscard]] std::atomic<bool>& derived_again() noexcept { return derived_again_; }

  // ---- cache keys and library removal ----
  // Moves the sketch store to volume-and-path keys once, with the caller's connection; callers
  // on other threads wait and then find it done. Nothing without a catalogue or sketch store.
  void adopt_cache_keys(ks_index::db::Index& index);
  // Removes the library with its files; whether it existed. Its sketches are forgotten after the
  // command connection is released, so catalogue commands do not wait for that (DEBUG
  // "эскизы библиотеки удалены" {forgotten}).
  [[nodiscard]] std::expected<bool, std::string> remove_library(LibraryId id);

  // ---- DAW watch ----
  // Whether each window's page is visible and wants the DAW state polled: the main page from the
  // start, the joystick page once it says so. Acquire loads, release stores.
  std::atomic<bool> watch_main{true};
  std::atomic<bool> watch_joystick{false};
  // Marks a spot (and then its follow-up) as running until the guard goes.
  [[nodiscard]] SpotBusy spot_started() noexcept { return SpotBusy(spot_count_); }
  // Whether any spot guard lives; an acquire load.
  [[nodiscard]] bool spot_busy() const noexcept { return spot_count_.load(std::memory_order_acquire) > 0; }

  // ---- DAW state and global keys ----
  [[nodiscard]] dto::DawState last_daw_state() const;
  // Stores `state` and answers true when it differs from the stored one; false otherwise.
  bool remember_daw_state(const dto::DawState& state);
  // After a joystick step: the stored state changed by its outcome (a selected track sets the
  // target and colour and clears the track error, or for a track that takes no audio clears both
  // and sets the track error to the coded message; a cursor move sets cursor and selection end),
  // stored and returned; nothing when it did not change (an edge, a failed step, a repeat).
  std::optional<dto::DawState> update_daw_state(const std::expected<ks_daw::NavOutcome, ks_daw::DawError>& outcome);
  // The direction registered for the shortcut id, if any.
  [[nodiscard]] std::optional<dto::JoyDirection> global_key(std::uint32_t shortcut) const;
  void set_global_keys(std::vector<std::pair<std::uint32_t, dto::JoyDirection>> keys, dto::GlobalJoystickStatus status);
  [[nodiscard]] dto::GlobalJoystickStatus global_status() const;

 private:
  AppState(std::filesystem::path data_dir, settings::Settings settings, bool mock);

  // The catalogue branch of the lookups: the file under the locked lookup connection, handed to
  // `step` while the lock is held.
  template <class R, class Step>
  std::expected<R, std::string> with_catalogued_file(FileId id, Step&& step) const;

  // The glossary loader's body: the stored pairs read on the command connection, the glossary
  // built with no connection held, then put in use on all three unless a change came first.
  void load_user_glossary();

  const std::filesystem::path data_dir_;
  std::unique_ptr<Opened> opened_;  // set in open, then never changed
  settings::SettingsStore settings_;
  playback::Playback playback_;            // set in open
  std::optional<std::string> open_error_;  // set in open, then read-only
  std::vector<std::string> notices_;       // likewise
  history::History history_;
  ExportJobs exports_;
  const bool mock_;
  std::unique_ptr<ks_index::external::ExternalFiles> external_;  // thread-safe by itself
  std::unique_ptr<const ks_daw::link::Link> daw_;                // set in open; thread-safe by itself

  mutable std::mutex scanning_mutex_;
  std::vector<LibraryId> scanning_;  // under scanning_mutex_
  std::mutex queue_mutex_;
  scan::ScanQueue scan_queue_;  // under queue_mutex_
  mutable std::mutex daw_mutex_;
  dto::DawState daw_state_;  // under daw_mutex_
  mutable std::mutex keys_mutex_;
  std::vector<std::pair<std::uint32_t, dto::JoyDirection>> global_keys_;  // under keys_mutex_
  mutable std::mutex status_mutex_;
  dto::GlobalJoystickStatus global_status_;  // under status_mutex_
  std::mutex adopt_mutex_;                   // held across a whole key adoption
  std::atomic<bool> derived_running_{false};
  std::atomic<bool> derived_again_{false};
  std::atomic<std::uint32_t> spot_count_{0};  // the live SpotBusy guards
  // Held while a glossary is put in use, so the start's load and a change never interleave.
  std::mutex glossary_mutex_;
  std::uint64_t glossary_changes_ = 0;  // under glossary_mutex_: the changes since open
  bool glossary_loading_ = false;       // under glossary_mutex_
  std::condition_variable glossary_loaded_;
  std::atomic<bool> closing_{false};  // set by the destructor: a held loader gives up
  std::thread glossary_loader_;  // started by open, joined by the destructor; declared last
};

}  // namespace kestrun::state
