/*
 * Runs library scans one after another on a pool thread and tells the pages how they go. enqueue
 * pushes a target and, when the queue hands one back to start with, submits run, which scans it
 * and takes the next until none is left. scan_one opens an index connection for its target, checks
 * the root of a known library, scans, then brings volumes and cache keys up to date. root_check
 * feeds the same queue with libraries found at a new place. A library's claim in AppState is taken
 * before it is queued, and run releases it after the scan.
 */
#include "scan/scan.hpp"

#include <algorithm>
#include <exception>
#include <span>

#include "state/cache_keys.hpp"
#include "contract/ipc.hpp"
#include "ks_audio/service.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/library/volume.hpp"
#include "ks_index/scan/scan.hpp"
#include "ks_runtime/blocking.hpp"
#include "contract/messages.hpp"
#include "scan/scan_derived.hpp"
#include "state/state.hpp"
#include "state/volume.hpp"

namespace kestrun::scan {

namespace {

constexpr std::string_view kTarget = "kestrun::scan";

using ks_index::db::Index;

std::string labels_json(const std::vector<std::string>& labels) {
  ks_core::json::Writer w;
  w.begin_array();
  for (const auto& label : labels) w.string(label);
  w.end_array();
  return std::move(w).take();
}

std::string changes_json(const std::vector<dto::RootChange>& changes) {
  ks_core::json::Writer w;
  w.begin_array();
  for (const auto& change : changes) change.write(w);
  w.end_array();
  return std::move(w).take();
}

// Events are the pages' view of the scans; a failed emit changes nothing of the scan.
void emit(const App& app, std::string_view name, const std::string& payload) {
  if (app.events) (void)ipc::send(*app.events, name, payload);
}

void send_queue(const App& app, state::AppState& state) {
  emit(app, events::index_queue, labels_json(state.scan_queue([](ScanQueue& q) { return q.waiting_labels(); })));
}

timed_queue::WaitClock& clock_of(const App& app) { return app.clock ? *app.clock : timed_queue::steady_wait_clock(); }

// Keys of the sketches of libraries that gained a volume since `before` move to the stable form.
void rekey_gained_volumes(Index& index, const state::AppState& state, std::span<const ks_core::model::Library> before) {
  const auto services = state.opened();
  // Without opened services, a preview service or its store there are no stored sketches to rekey,
  // and the index is left as it is.
  if (!services || !(*services)->preview) return;
  if (const auto* store = (*services)->preview->store()) cache_keys::rekey_new_volumes(index, *store, before);
}

// One target, from opening the connection to the outcome; the claim is released by the caller.
dto::ScanDone scan_one(const App& app, state::AppState& state, const std::filesystem::path& data_dir,
                       const Target& target) {
  // Null when the target is a folder rather than a library the index knows; the branches below
  // turn on it.
  const LibraryId* library = target.library_id();
  const std::optional<LibraryId> library_id = library ? std::optional(*library) : std::nullopt;
  std::string root;
  if (const auto* folder = std::get_if<std::filesystem::path>(&target.value)) root = ks_core::text::path_text(*folder);

  auto index = Index::open(data_dir);
  if (!index) {
    ks_core::log::warn(kTarget, "индекс для скана не открылся", {{"error", index.error().display()}});
    return failure(library_id, std::move(root),
                   ks_core::UiMessage("app.indexOpenFailed").with("path", ks_core::text::path_text(data_dir)).wire());
  }
  const auto& volumes = volumes_for(app, state);
  if (library) {
    // A root check that fails is only logged: the scan is still tried and gives its own outcome.
    if (auto changes = check_roots(*index, state, *library, volumes); !changes) {
      ks_core::log::warn(kTarget, "корень библиотеки не проверен", {{"error", changes.error()}});
    } else if (!changes->empty()) {
      emit(app, events::library_roots, changes_json(*changes));
    }
    // Read after the root check, so root is the path the index holds by then. A failed lookup and
    // a library that does not exist give different messages.
    auto found = index->library(*library);
    if (!found) return failure(library_id, std::move(root), messages::coded(found.error()));
    if (!*found) return failure(library_id, std::move(root), messages::msg("app.noLibrary").wire());
    root = (*found)->root_path;
  }

  Reporter reporter(library_id, root, app.events, clock_of(app));
  std::expected<ks_index::scan::ScanReport, ks_index::IndexError> report =
      library ? index->rescan_library(*library, reporter)
              : index->scan_library(std::get<std::filesystem::path>(target.value),
                                    ks_index::scan::ScanOptions{std::nullopt, std::nullopt, true, true}, reporter);
  if (!report) return failure(library_id, std::move(root), report.error().display());

  // Taken before check_root, since rekeying compares the volumes known before with those recorded
  // after it. If the list cannot be read, an empty one stands in and the finished scan still
  // counts as a success.
  auto before = index->libraries();
  if (!before) before.emplace();
  // This comes after the scan because a folder's library id is known only from the report.
  if (auto checked = index->check_root(report->library_id, volumes); !checked)
    ks_core::log::warn(kTarget, "том библиотеки не записан", {{"error", checked.error().display()}});
  cache_keys::sync(*index);
  rekey_gained_volumes(*index, state, *before);
  return success(*index, std::move(root), *report);
}

}  // namespace

// ---- the worker ----

const ks_index::volume::Volumes& volumes_for(const App& app, const state::AppState& state) {
  // Static, so the returned reference stays valid after the call. The app's own volumes win over
  // both, and a mock state without them never looks at the system's mounts.
  static const ks_index::volume::NoVolumes none;
  static const volume::LinuxVolumes system;
  if (app.volumes) return *app.volumes;
  if (state.mock()) return none;
  return system;
}

// Returns true when the target waits behind a worker that is already running, false when push
// handed it back to be started here. For a library target the caller holds the claim.
bool enqueue(const App& app, const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir,
             Target target, std::string label) {
  auto start = state->scan_queue([&](ScanQueue& q) { return q.push(std::move(target), std::move(label)); });
  send_queue(app, *state);
  if (!start) return true;
  // The job owns copies of the app and the path and a share of the state, so it does not depend on
  // the caller's references. It is mutable so that the first target can be moved on into run.
  const bool submitted = app.pool && app.pool->submit([app, state, data_dir, first = std::move(*start)]() mutable {
    run(app, state, data_dir, std::move(first));
  });
  if (!submitted) {
    // No pool to run on (it is stopping): nothing will drain the queue, so do not leave it running.
    ks_core::log::warn(kTarget, "скан не запустился", {{"root", data_dir}});
    state->scan_queue([](ScanQueue& q) { q.abandon(); });
  }
  return false;
}

// The worker's whole life: one target after another until take_next gives none. The inner try
// turns an exception from one scan into a failed outcome, so the targets behind it still get their
// turn; the outer one covers what goes wrong between scans.
void run(const App& app, const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir,
         Target first) {
  std::optional<Target> current = std::move(first);
  try {
    while (current) {
      dto::ScanDone done;
      try {
        done = scan_one(app, *state, data_dir, *current);
      } catch (const std::exception& e) {
        (void)messages::internal(std::string_view(e.what()));
        const auto* folder = std::get_if<std::filesystem::path>(&current->value);
        done =
            failure(current->library_id() ? std::optional(*current->library_id()) : std::nullopt,
                    folder ? ks_core::text::path_text(*folder) : std::string(), messages::msg("app.internal").wire());
      }
      // Released before index_done goes out, so that a page asking for a new scan on hearing it
      // can claim the library again.
      if (const LibraryId* id = current->library_id()) state->release_scan(*id);
      current = state->scan_queue([](ScanQueue& q) { return q.take_next(); });
      // The shortened queue is sent before the outcome, so a page handling index_done already has
      // the current list of waiting labels.
      send_queue(app, *state);
      emit(app, events::index_done, done.to_json());
    }
    // Once for the whole drained queue, not after each target.
    spawn_derived(app, state, data_dir);
  } catch (...) {
    // Left running, the queue would hold every later scan forever.
    if (current) {
      if (const LibraryId* id = current->library_id()) state->release_scan(*id);
    }
    state->scan_queue([](ScanQueue& q) { q.abandon(); });
    ks_core::log::warn(kTarget, "скан не прошёл", {{"error", "worker ended abnormally"}});
  }
}

// ---- progress ----

Reporter::Reporter(std::optional<LibraryId> library, std::string root, ipc::Emitter* events,
                   const timed_queue::WaitClock& clock)
    : library_(library), root_(std::move(root)), events_(events), clock_(clock), last_emit_(clock.now()) {}

void Reporter::report(ks_index::scan::Progress progress) {
  using ks_index::scan::ScanPhase;
  // With nobody listening, no event is built and the clock is not read.
  if (!events_) return;
  // Only these two phases are thinned out; reports of other phases always go through. An update
  // that comes sooner than kProgressEvery after the last one sent is dropped, not kept for later.
  // Since last_emit_ starts at the reporter's construction, the first moments of a walk are silent
  // too.
  if (progress.phase == ScanPhase::Walk || progress.phase == ScanPhase::Headers) {
    // The lock covers the time test and its update together, so two reports at once cannot both
    // pass in the same interval. It is released before the event is built and sent.
    const std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    if (now - last_emit_ < kProgressEvery) return;
    last_emit_ = now;
  }
  try {
    const dto::ScanProgress event{library_,
                                  root_,
                                  std::string(name(progress.phase)),
                                  progress.count,
                                  progress.total_estimate,
                                  std::move(progress.current)};
    (void)ipc::send(*events_, events::index_progress, event.to_json());
  } catch (const std::exception&) {
    // The scan goes on without this update.
  }
}

// ---- outcomes ----

dto::ScanDone success(Index& index, std::string root, const ks_index::scan::ScanReport& summary) {
  dto::ScanDone done;
  done.library_id = summary.library_id;
  done.root_path = std::move(root);
  // The name is an extra: if the library cannot be read back, the outcome goes out without it.
  if (auto library = index.library(summary.library_id); library && *library) done.name = (*library)->name;
  done.found = summary.found;
  done.added = summary.added;
  done.updated = summary.updated;
  done.marked_offline = summary.marked_offline;
  done.errors = summary.errors;
  done.took_ms = summary.took_ms;
  return done;
}

// Logs the failure as well as building the outcome, so callers need not log it again. The log line
// comes first because root and message are moved away below it. The library is empty for a folder
// target.
dto::ScanDone failure(std::optional<LibraryId> library, std::string root, std::string message) {
  ks_core::log::warn(kTarget, "скан не прошёл", {{"error", message}, {"root", root}});
  dto::ScanDone done;
  done.library_id = library;
  done.root_path = std::move(root);
  done.error = std::move(message);
  return done;
}

// ---- the root check ----

std::expected<std::vector<dto::RootChange>, std::string> check_roots(Index& index, const state::AppState& state,
                                                                     std::optional<LibraryId> only,
                                                                     const ks_index::volume::Volumes& volumes) {
  using Kind = ks_index::volume::RootState::Kind;
  // The state before the check, needed twice: to tell a root newly missing from one already
  // offline, and to find the libraries that gained a volume.
  auto before = index.libraries();
  if (!before) return std::unexpected(messages::coded(before.error()));
  std::vector<std::pair<LibraryId, ks_index::volume::RootState>> results;
  // One library before its own scan, or the lot when root_check passes none. Either way the
  // results take the same shape for the loop below.
  if (only) {
    auto one = index.check_root(*only, volumes);
    if (!one) return std::unexpected(messages::coded(one.error()));
    results.emplace_back(*only, std::move(*one));
  } else {
    auto all = index.check_roots(volumes);
    if (!all) return std::unexpected(messages::coded(all.error()));
    results = std::move(*all);
  }
  std::vector<dto::RootChange> changes;
  for (auto& [id, root] : results) {
    const auto was = std::find_if(before->begin(), before->end(), [id = id](const auto& l) { return l.id == id; });
    // A library that was not in the earlier list has no name or offline mark to compare with, so
    // it is passed over.
    if (was == before->end()) continue;
    // A relocation is always reported. A missing root is reported only if the library was not
    // offline before, so a volume that stays unplugged is not announced at every check.
    if (root.kind == Kind::relocated) {
      ks_core::log::info(kTarget, "библиотека переехала, эскизы на месте", {{"from", root.from}, {"to", root.to}});
      changes.push_back({id, was->name, "relocated", std::move(root.from), std::move(root.to)});
    } else if (root.kind == Kind::missing && !was->offline) {
      changes.push_back({id, was->name, "offline", std::nullopt, std::nullopt});
    }
  }
  // Done even when there are no changes to report, since a check can record a volume without
  // moving a root.
  cache_keys::sync(index);
  rekey_gained_volumes(index, state, *before);
  return changes;
}

void root_check(const App& app, const std::shared_ptr<state::AppState>& state, const std::filesystem::path& data_dir) {
  // The connection lives only for the check: it is closed before anything is queued.
  const auto changes = [&]() -> std::optional<std::expected<std::vector<dto::RootChange>, std::string>> {
    auto index = Index::open(data_dir);
    if (!index) {
      ks_core::log::warn(kTarget, "корни библиотек не проверены", {{"error", ui(index.error()).wire()}});
      return std::nullopt;
    }
    state->adopt_cache_keys(*index);
    return check_roots(*index, *state, std::nullopt, volumes_for(app, *state));
  }();
  // Two levels of failure: no value means that the index did not open, which is logged already; an
  // error inside means that the check itself failed, logged next.
  if (!changes) return;
  if (!*changes) {
    ks_core::log::warn(kTarget, "корни библиотек не проверены", {{"error", changes->error()}});
    return;
  }
  if ((*changes)->empty()) return;
  emit(app, events::library_roots, changes_json(**changes));
  for (const auto& change : **changes) {
    // The order matters: the claim is tried only for relocated libraries, since one taken without
    // a scan to follow would not be released. If the claim is refused, no second scan is queued.
    if (change.kind != "relocated" || !state->claim_scan(change.library_id)) continue;
    enqueue(app, state, data_dir, Target::library(change.library_id), change.to.value_or(""));
  }
}

void spawn_root_check(const App& app, const std::shared_ptr<state::AppState>& state,
                      const std::filesystem::path& data_dir) {
  // A mock state has no real roots to check, and without a pool there is no thread to check them
  // on.
  if (state->mock() || !app.pool) return;
  (void)app.pool->submit([app, state, data_dir] {
    try {
      root_check(app, state, data_dir);
    } catch (const std::exception& e) {
      ks_core::log::warn(kTarget, "корни библиотек не проверены", {{"error", e.what()}});
    }
  });
}

}  // namespace kestrun::scan
