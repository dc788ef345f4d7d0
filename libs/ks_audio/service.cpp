/*
 * Answers requests for sketches, windows and sync points of the selected file, and fills the
 * sketch store while nothing else is going on. A request selects its file or checks the selection,
 * then hands a job to with_details. The job goes to the task queue at once when the details are in
 * memory; otherwise it waits on the file's pass, and pass_loop queues it when the pass ends.
 * task_loop runs the queued jobs in order. Idle workers start when no pass or task is pending and
 * the idle gate has elapsed. All of them share one State under one mutex, which is released around
 * analysis and callbacks.
 */
#include "ks_audio/service.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "ks_audio/decode.hpp"
#include "ks_audio/quick.hpp"
#include "ks_audio/store.hpp"
#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_core/thread.hpp"

namespace ks_audio::service {

namespace fs = std::filesystem;
using Details = std::shared_ptr<const cache::FileDetails>;
using DetailsResult = std::expected<Details, AudioError>;
using Job = std::move_only_function<void(DetailsResult)>;
using Task = std::move_only_function<void()>;
using Flag = std::shared_ptr<std::atomic<bool>>;
using Millis = std::chrono::milliseconds;

namespace {

// The longest sleep between two looks at the queues. The idle gate opens by the passing of time,
// which notifies nobody, so the idle workers cannot rely on `wake` alone.
constexpr Millis kIdleWait{40};
// Used twice: as the polling step of a paused idle worker and as its rest after a file it had to
// work on.
constexpr Millis kLowStep{5};
// Shorter files get no quick sketch. At 48,000 Hz the limit is 960,000 frames.
constexpr std::uint64_t kQuickSeconds = 20;

using ks_core::text::same_path;

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<Millis>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Flag lowered() { return std::make_shared<std::atomic<bool>>(false); }

sketch::Sketch sketch_of(const cache::FileDetails& details) {
  return sketch::Sketch::from_analysis({details.mipmap, details.hueline});
}

}  // namespace

// One analysis of one file and everyone who waits for it. It stays in State::passes from
// with_details until pass_loop finishes it or select drops it, and whoever removes it there also
// answers its callbacks.
struct Pass {
  std::vector<Job> callbacks;
  std::vector<SketchWatcher> watchers;
  Instant created;
  std::optional<Millis> first_partial;
  std::optional<Millis> quick_ready;
  // Shared with the pass thread and the quick thread, which hold copies of their own; raising it
  // therefore still reaches them after the Pass has been erased.
  Flag cancel;
  // Tells two passes over the same path apart. If A is selected, then B, then A again, the first A
  // pass may still be winding down as number 1 while the new one has a higher number; results
  // marked 1 must not reach it.
  std::uint64_t seq = 0;
  std::shared_ptr<const sketch::Sketch> quick;
  // Set before the thread is spawned and not taken back if spawning fails, so a pass gets at most
  // one attempt at a quick sketch.
  bool quick_started = false;
};

struct State {
  std::deque<fs::path> pass_queue;
  std::deque<Task> tasks;
  std::deque<fs::path> visible;
  std::deque<fs::path> background_queue;
  // Files the idle workers hold right now, with the flag that stops each. Entries are added under
  // the same lock as the take from a queue, which keeps two workers off one file.
  std::vector<std::pair<fs::path, Flag>> low_running;
  std::optional<fs::path> selected;
  // The start of the idle gate. Selections move it forward, and so does the end of a pass or a
  // task, so that idle work does not begin right behind either.
  Instant last_interaction;
  std::vector<std::pair<fs::path, Pass>> passes;  // at most a few: only the selected file's
  // The flag of the newest window request. It may outlast that request, in which case raising it
  // has no effect.
  Flag window_cancel;
  std::uint64_t next_pass = 0;
  PreviewStats stats;
  bool stop = false;
  bool idle_ended = false;  // end_idle_work: the idle workers return
  bool pass_running = false;
  bool task_running = false;

  // True while a pass or task runs or waits. Waiting work counts too, so idle workers give way
  // before the other threads have even woken up.
  [[nodiscard]] bool busy_test() const { return pass_running || task_running || !pass_queue.empty() || !tasks.empty(); }
  Pass* find_pass(const fs::path& path) {
    for (auto& [p, pass] : passes)
      if (same_path(p, path)) return &pass;
    return nullptr;
  }
  // For threads that released the lock in between: null means that their pass has ended, was
  // dropped or was replaced. The pointer leads into a vector and must not be kept once the lock is
  // released.
  Pass* find_pass(const fs::path& path, std::uint64_t seq) {
    auto* pass = find_pass(path);
    return pass != nullptr && pass->seq == seq ? pass : nullptr;
  }
};

// Owned by the service and by each of its threads. Everything in `state` is guarded by `mutex`;
// `busy` is only written under it. The other members are set at start and then only read.
struct Shared {
  std::optional<store::SketchStore> store;
  PreviewOptions options;
  std::shared_ptr<cache::Cache> cache;
  std::mutex mutex;
  State state;
  std::condition_variable wake;
  unsigned idle_workers = 1;
  unsigned quick_threads = 0;
  std::atomic<bool> busy{false};
  std::atomic<bool> send_now{false};

  [[nodiscard]] Instant now() const { return options.now ? options.now() : std::chrono::steady_clock::now(); }
  // Caller holds the lock. Call it after changing the queues or running marks that busy_test
  // reads, or paused idle workers will act on an old value; they poll `busy` without taking the
  // mutex.
  void update_busy() { busy.store(state.busy_test(), std::memory_order_release); }

  // Caller holds the lock. The last selection wins: other files' passes go, their callbacks are
  // answered Cancelled from the window thread, and the newest window request is cancelled. The
  // dropped passes (their watchers, their quick sketch) go to `dropped`, for the caller to free
  // once it has released the lock.
  void select(const fs::path& path, std::vector<Pass>& dropped) {
    auto& s = state;
    s.last_interaction = now();
    // Selecting the same file again just renews the interaction time; its pass and its window
    // request go on.
    if (s.selected && same_path(*s.selected, path)) return;
    s.selected = path;
    if (auto flag = std::exchange(s.window_cancel, nullptr)) flag->store(true);
    for (auto it = s.passes.begin(); it != s.passes.end();) {
      if (same_path(it->first, path)) {
        ++it;
        continue;
      }
      it->second.cancel->store(true);
      // Queued rather than called here, because the lock is held: a callback that called the
      // service again would block on the mutex.
      for (auto& job : it->second.callbacks)
        s.tasks.push_back([job = std::move(job)]() mutable { job(std::unexpected(AudioError::cancelled())); });
      it->second.callbacks.clear();
      dropped.push_back(std::move(it->second));
      it = s.passes.erase(it);
    }
    std::erase_if(s.pass_queue, [&](const fs::path& p) { return !same_path(p, path); });
  }

  // Caller holds the lock. The job gets the file's details: from memory through the window
  // thread, or from the file's one pass, created here when there is none.
  void with_details(const fs::path& path, const cache::Key& key, Job job) {
    auto& s = state;
    if (auto details = cache->peek_details(key)) {
      s.tasks.push_back([job = std::move(job), details]() mutable { job(details); });
      return;
    }
    // Joining works even while the pass is already running, since pass_loop takes the callback
    // list only at the end, under this lock.
    if (auto* pass = s.find_pass(path)) {
      pass->callbacks.push_back(std::move(job));
      return;
    }
    // The pass does this file's work; an idle worker on it would only repeat it.
    for (auto& [p, flag] : s.low_running)
      if (same_path(p, path)) flag->store(true);
    Pass pass;
    pass.seq = ++s.next_pass;
    pass.cancel = lowered();
    pass.created = now();
    pass.callbacks.push_back(std::move(job));
    std::erase_if(s.passes, [&](const auto& e) { return same_path(e.first, path); });
    s.passes.emplace_back(path, std::move(pass));
    s.pass_queue.push_back(path);
    s.stats.max_pass_queue = std::max<std::uint64_t>(s.stats.max_pass_queue, s.pass_queue.size());
  }
};

std::string_view name(Priority priority) noexcept {
  switch (priority) {
    case Priority::selected: return "Selected";
    case Priority::window: return "Window";
    case Priority::visible: return "Visible";
    case Priority::background: return "Background";
  }
  return "Background";
}

// sysconf returns −1 when the count is not available; that and 0 both count as one core.
unsigned cores() noexcept {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n <= 0 ? 1u : static_cast<unsigned>(n);
}

// Half the cores between 4 and 7, at most 4 workers in all: 3 cores give 1, 6 give 3, 7 give 3 and
// 16 give 4.
unsigned idle_workers_for(unsigned c) noexcept {
  if (c < 4) return 1;
  if (c < 8) return c / 2;
  return 4;
}

// Two threads up to 5 cores, then half the cores with a ceiling of 4: 6 cores give 3, 16 give 4.
unsigned quick_threads_for(unsigned c) noexcept { return std::min(4u, c > 5 ? c / 2 : 2u); }

// ---- threads --------------------------------------------------------------------------------

namespace {

// Takes a pass already removed from the state, so it needs no lock. Without watchers the entry has
// the details time alone; with them it adds the first partial and the quick sketch, each only if
// it came about.
void log_pass(const DetailsResult& result, const Pass& pass, std::uint64_t details_ms) {
  if (!result) {
    ks_core::log::debug(kLogTarget, "проход не закончен",
                        {{"error", result.error().display()}, {"details_ms", details_ms}});
    return;
  }
  const auto& mip = (*result)->mipmap;
  const std::uint64_t seconds = mip.frames / std::max<std::uint64_t>(mip.sample_rate, 1);
  const std::uint64_t khz = mip.sample_rate / 1000;
  if (pass.watchers.empty()) {
    ks_core::log::info(kLogTarget, "щелчок: подробности",
                       {{"seconds", seconds}, {"khz", khz}, {"details_ms", details_ms}});
    return;
  }
  std::vector<ks_core::log::Field> fields{{"seconds", seconds}, {"khz", khz}};
  if (pass.first_partial) fields.emplace_back("first_ms", pass.first_partial->count());
  if (pass.quick_ready) fields.emplace_back("quick_ms", pass.quick_ready->count());
  fields.emplace_back("details_ms", details_ms);
  ks_core::log::emit(ks_core::log::Level::info, kLogTarget, "щелчок: эскиза не было — проход", std::move(fields));
}

}  // namespace

// Runs one pass at a time. The cache migration comes first and without the lock, so requests can
// queue up meanwhile and are served once it returns.
void pass_loop(const std::shared_ptr<Shared>& sh) {
  (void)sh->cache->migrate();
  auto& s = sh->state;
  std::unique_lock lock(sh->mutex);
  for (;;) {
    if (s.stop) return;
    std::optional<fs::path> path;
    Flag cancel;
    std::uint64_t seq = 0;
    Instant created;
    // An entry whose pass is gone is skipped. Flag, number and creation time are copied out
    // because the Pass may move or be erased as soon as the lock is released.
    while (!path && !s.pass_queue.empty()) {
      auto front = std::move(s.pass_queue.front());
      s.pass_queue.pop_front();
      if (auto* pass = s.find_pass(front)) {
        cancel = pass->cancel;
        seq = pass->seq;
        created = pass->created;
        path = std::move(front);
      }
    }
    if (!path) {
      sh->wake.wait(lock);
      continue;
    }
    s.pass_running = true;
    ++s.stats.passes_started;
    sh->update_busy();
    lock.unlock();

    analysis::PassControl control;
    control.cancel = cancel;
    if (const auto& hook = sh->options.hooks.pass_block)
      control.pause = [&hook, &path, &cancel] { hook(*path, *cancel); };
    // Starting from now means the first partial waits a full interval as well, unless send_now
    // forces it.
    Instant last_report = sh->now();
    const auto sink = [&](const sketch::SketchProgress& progress) {
      // The exchange consumes the request, so one finished quick sketch forces one early report
      // and the usual interval applies again afterwards.
      const bool forced = sh->send_now.exchange(false);
      const auto t = sh->now();
      if (!forced && t - last_report < sh->options.partial_interval) return;
      last_report = t;
      std::vector<SketchWatcher> watchers;
      std::shared_ptr<const sketch::Sketch> quick;
      {
        // Watchers and the quick sketch are copied under the lock and used outside it, so a
        // watcher may call the service. Looking the pass up by number silences a pass that was
        // dropped while it ran. With nobody watching, no snapshot is built.
        const std::lock_guard guard(sh->mutex);
        if (auto* pass = s.find_pass(*path, seq); pass != nullptr && !pass->watchers.empty()) {
          if (!pass->first_partial) pass->first_partial = std::chrono::duration_cast<Millis>(t - created);
          watchers = pass->watchers;
          quick = pass->quick;
        }
      }
      if (watchers.empty()) return;
      auto snapshot = progress.snapshot();
      if (quick) snapshot.fill_from(*quick);
      for (const auto& w : watchers) (*w)(snapshot);
    };
    DetailsResult result = sh->cache->details_with(*path, control, sink);
    // Stored before the callbacks are queued, so the sketch jobs find it.
    if (result && sh->store && !sh->store->has((*result)->key)) sh->store->put((*result)->key, sketch_of(**result));

    lock.lock();
    s.pass_running = false;
    if (!result && result.error().kind == AudioError::Kind::cancelled) ++s.stats.passes_cancelled;
    else if (result) ++s.stats.passes_finished;
    std::optional<Pass> finished;
    // Finding nothing here means select dropped the pass and has already queued its callbacks as
    // cancelled; they are not answered a second time.
    for (auto it = s.passes.begin(); it != s.passes.end(); ++it)
      if (same_path(it->first, *path) && it->second.seq == seq) {
        finished = std::move(it->second);
        s.passes.erase(it);
        break;
      }
    if (finished) {
      for (auto& job : finished->callbacks) {
        // Each waiting job gets its own copy of the result. A cancellation keeps its kind, which
        // the window job counts separately; other errors are passed on as `failed` with their
        // display text.
        DetailsResult answer = result;
        if (!result && result.error().kind != AudioError::Kind::cancelled)
          answer = std::unexpected(AudioError::failed(result.error().display()));
        s.tasks.push_back([job = std::move(job), answer = std::move(answer)]() mutable { job(std::move(answer)); });
      }
      finished->callbacks.clear();
    }
    s.last_interaction = sh->now();
    sh->update_busy();
    // Counted from the creation of the pass, so time spent in the queue is included.
    const auto details_ms = finished ? whole_ms(sh->now() - finished->created) : 0;
    lock.unlock();
    sh->wake.notify_all();
    if (finished) log_pass(result, *finished, details_ms);
    finished.reset();  // watchers and the quick sketch go outside the lock
    lock.lock();
  }
}

// Runs the jobs one by one in the order they were queued. `stop` is looked at only when the queue
// is empty, so jobs already queued at shutdown, such as cancelled answers, still run.
void task_loop(const std::shared_ptr<Shared>& sh) {
  auto& s = sh->state;
  std::unique_lock lock(sh->mutex);
  for (;;) {
    while (s.tasks.empty()) {
      if (s.stop) return;
      sh->wake.wait(lock);
    }
    Task task = std::move(s.tasks.front());
    s.tasks.pop_front();
    s.task_running = true;
    sh->busy.store(true, std::memory_order_release);
    lock.unlock();
    task();
    // Destroys the job and its captured callback before the lock is taken again: their destructors
    // may run caller code, even the end of the service.
    task = nullptr;
    lock.lock();
    s.task_running = false;
    s.last_interaction = sh->now();
    sh->update_busy();
    lock.unlock();
    sh->wake.notify_all();
    lock.lock();
  }
}

// Computes missing sketches, visible files before background ones. Without a store there is
// nowhere to put them, so the thread ends at once.
void low_loop(const std::shared_ptr<Shared>& sh) {
  if (const auto& start = sh->options.on_thread_start; start && *start) (*start)();
  if (!sh->store) return;
  auto& s = sh->state;
  // Pops until it finds a file no other worker holds. A path already in work is dropped from the
  // queue, not put back, since its sketch is being made.
  const auto take = [&s](std::deque<fs::path>& queue, fs::path& out) {
    while (!queue.empty()) {
      auto front = std::move(queue.front());
      queue.pop_front();
      const bool running = std::any_of(s.low_running.begin(), s.low_running.end(),
                                       [&](const auto& e) { return same_path(e.first, front); });
      if (running) continue;
      out = std::move(front);
      return true;
    }
    return false;
  };
  std::unique_lock lock(sh->mutex);
  for (;;) {
    fs::path path;
    Priority priority = Priority::visible;
    for (;;) {
      if (s.stop || s.idle_ended) return;
      // With a gate of 300 ms and the last interaction at 1,000 ms, nothing is taken before 1,300
      // ms, and a request in the meantime starts the wait afresh.
      const auto t = sh->now();
      // A clock that went backwards counts as too soon.
      if (!s.busy_test() && t >= s.last_interaction && t - s.last_interaction >= sh->options.idle_gate) {
        if (take(s.visible, path)) break;
        if (take(s.background_queue, path)) {
          priority = Priority::background;
          break;
        }
      }
      sh->wake.wait_for(lock, kIdleWait);
    }
    const Flag cancel = lowered();
    s.low_running.emplace_back(path, cancel);
    lock.unlock();

    const auto key = cache::Key::of(path);
    const bool current = sh->store->has(key);
    if (!current) {
      lock.lock();
      ++s.stats.low_started;
      // The queue was checked before the lock was released for the store lookup, so a request may
      // have come in since; this counts those cases.
      if (s.busy_test()) ++s.stats.low_started_while_busy;
      lock.unlock();
      ks_core::log::trace(kLogTarget, "эскиз", {{"path", path}, {"priority", name(priority)}});
      analysis::PassControl control;
      control.cancel = cancel;
      control.pause = [&] {
        if (const auto& hook = sh->options.hooks.low_block) hook(path, *cancel);
        // Interaction first: wait while the pass or window thread has work.
        while (sh->busy.load(std::memory_order_acquire) && !cancel->load()) std::this_thread::sleep_for(kLowStep);
      };
      auto got = sh->cache->sketch_pass(path, control);
      if (!got) {
        if (got.error().kind != AudioError::Kind::cancelled)
          ks_core::log::debug(kLogTarget, "эскиз не посчитался", {{"path", path}, {"error", got.error().display()}});
      } else {
        // The flag is read once more because forget and clear_derived raise it for files whose
        // sketches are to go; a result finished after that is not written back.
        if (!cancel->load()) sh->store->put(got->key, got->sketch);
        const std::uint64_t seconds = got->sketch.frames / std::max<std::uint64_t>(got->sketch.sample_rate, 1);
        lock.lock();
        ++s.stats.low_finished;
        s.stats.low_audio_seconds += seconds;
        lock.unlock();
      }
    }
    lock.lock();
    // Matched by flag, not by path: the flag is unique to this run, so only this worker's entry
    // goes.
    std::erase_if(s.low_running, [&](const auto& e) { return e.second == cancel; });
    if (!current) {
      lock.unlock();
      std::this_thread::sleep_for(kLowStep);
      lock.lock();
    }
  }
}

namespace {

// Opens the file first just for its length and rate, and closes it before the workers open their
// own decoders. An unknown length of 0 frames falls under the limit and ends here. The result is
// kept only if the same pass is still there; errors end quietly, as the full pass delivers anyway.
void quick_body(const std::shared_ptr<Shared>& sh, const fs::path& path, const Flag& cancel, std::uint64_t seq) {
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;
  {
    auto source = decode::Source::open(path);
    if (!source) return;
    frames = source->frames();
    rate = source->sample_rate();
  }
  if (rate == 0 || frames < kQuickSeconds * rate) return;
  auto got = quick::quick_sketch(path, sh->quick_threads, cancel);
  if (!got) return;
  auto made = std::make_shared<const sketch::Sketch>(std::move(*got));
  const std::lock_guard lock(sh->mutex);
  if (auto* pass = sh->state.find_pass(path, seq)) {
    pass->quick_ready = std::chrono::duration_cast<Millis>(sh->now() - pass->created);
    pass->quick = std::move(made);
    ++sh->state.stats.quick_sketches;
    sh->send_now.store(true);
  }
}

// Detached: the thread owns its share of the state, so it may end after the service.
void spawn_quick(std::shared_ptr<Shared> sh, fs::path path, Flag cancel, std::uint64_t seq) {
  try {
    std::thread([sh = std::move(sh), path = std::move(path), cancel = std::move(cancel), seq] {
      ks_core::thread::set_name("ks-preview-quick");
      if (const auto& hook = sh->options.hooks.quick_start) hook(path);
      quick_body(sh, path, cancel, seq);
      if (const auto& hook = sh->options.hooks.quick_end) hook(path);
    }).detach();
  } catch (const std::system_error& e) {
    ks_core::log::debug(kLogTarget, "поток быстрого эскиза не поднялся", {{"error", e.what()}});
  }
}

}  // namespace

// ---- the service ----------------------------------------------------------------------------

struct PreviewService::Threads {
  std::mutex mutex;
  std::vector<std::thread> handles;  // in start order
};

PreviewService::PreviewService(std::shared_ptr<Shared> shared, std::unique_ptr<Threads> threads)
    : shared_(std::move(shared)), threads_(std::move(threads)) {}

// Fills in everything the threads read without a lock before the first one starts. A store that
// does not open is logged and left out: sketches then come from the file's details, and the idle
// workers end.
std::shared_ptr<PreviewService> PreviewService::start_with(std::shared_ptr<cache::Cache> cache,
                                                           PreviewOptions options) {
  auto sh = std::make_shared<Shared>();
  if (auto opened = store::SketchStore::open(cache->dir() / store::kFileName)) sh->store.emplace(std::move(*opened));
  else ks_core::log::warn(kLogTarget, "база эскизов не открылась", {{"error", opened.error().message}});
  // Read while `options` is still intact; it is moved into the shared state below.
  const unsigned c = options.cores ? std::max(*options.cores, 1u) : cores();
  sh->idle_workers = options.idle_workers ? std::max(*options.idle_workers, 1u) : idle_workers_for(c);
  sh->quick_threads = options.quick_threads ? *options.quick_threads : quick_threads_for(c);
  sh->options = std::move(options);
  sh->cache = std::move(cache);
  sh->state.last_interaction = sh->now();

  auto threads = std::make_unique<Threads>();
  const auto start = [&](std::string name, void (*body)(const std::shared_ptr<Shared>&)) {
    // A thread that cannot be started is logged, and the service carries on with those that did
    // start.
    try {
      threads->handles.emplace_back([sh, name, body] {
        ks_core::thread::set_name(name);
        body(sh);
      });
    } catch (const std::system_error& e) {
      ks_core::log::error(kLogTarget, "поток превью не поднялся", {{"error", e.what()}, {"name", name}});
    }
  };
  start("ks-preview-pass", &pass_loop);
  start("ks-preview-window", &task_loop);
  for (unsigned i = 0; i < sh->idle_workers; ++i) start("ks-preview-low-" + std::to_string(i), &low_loop);
  return std::shared_ptr<PreviewService>(new PreviewService(std::move(sh), std::move(threads)));
}

// Raises `stop` and the cancel flags under the lock, wakes the sleepers and then joins, so the
// wait lasts until running work notices its flag. Quick threads are not joined; they stop through
// their pass's flag.
PreviewService::~PreviewService() {
  auto& s = shared_->state;
  {
    const std::lock_guard lock(shared_->mutex);
    s.stop = true;
    for (auto& [path, pass] : s.passes) pass.cancel->store(true);
    for (auto& [path, flag] : s.low_running) flag->store(true);
    if (s.window_cancel) s.window_cancel->store(true);
  }
  shared_->wake.notify_all();
  std::vector<std::thread> handles;
  {
    const std::lock_guard lock(threads_->mutex);
    handles = std::move(threads_->handles);
  }
  for (auto& t : handles) {
    // Dropped from one of its own callbacks: that thread ends by itself once the call returns.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
  // Whatever still waits is released unrun now, even while a quick thread keeps the state.
  std::vector<std::pair<fs::path, Pass>> passes;
  std::deque<Task> tasks;
  {
    const std::lock_guard lock(shared_->mutex);
    passes = std::move(s.passes);
    tasks = std::move(s.tasks);
    s.passes.clear();
    s.tasks.clear();
  }
}

// A stored sketch is delivered at once on the calling thread and the watcher is not used.
// Otherwise the callback comes later from the window thread, while the watcher receives partial
// sketches from the pass.
void PreviewService::sketch_watched(const fs::path& path, SketchWatcher watcher, SketchCallback callback) {
  auto* sh = shared_.get();
  const auto t0 = sh->now();
  const auto key = cache::Key::of(path);
  std::vector<Pass> dropped;
  {
    const std::lock_guard lock(sh->mutex);
    sh->select(path, dropped);
    sh->update_busy();
  }
  sh->wake.notify_all();
  dropped.clear();
  if (sh->store) {
    if (auto stored = sh->store->get(key)) {
      ks_core::log::info(kLogTarget, "щелчок: эскиз из базы",
                         {{"ms", whole_ms(sh->now() - t0)},
                          {"seconds", stored->frames / std::max<std::uint64_t>(stored->sample_rate, 1)},
                          {"khz", stored->sample_rate / 1000}});
      callback(std::move(*stored));
      return;
    }
  }
  // Jobs run only on the window thread, which owns a share of the state: a plain pointer will do.
  Job job = [sh, key, callback = std::move(callback)](DetailsResult got) mutable {
    if (!got) return callback(std::unexpected(std::move(got.error())));
    std::optional<sketch::Sketch> answer;
    // The pass stores its sketch before queueing this job, so the lookup normally succeeds;
    // without a store or an entry the sketch is derived from the details.
    if (sh->store) answer = sh->store->get(key);
    if (!answer) answer = sketch_of(**got);
    callback(std::move(*answer));
  };
  {
    const std::lock_guard lock(sh->mutex);
    sh->with_details(path, key, std::move(job));
    sh->update_busy();
  }
  sh->wake.notify_all();
  if (!watcher) return;
  Flag cancel;
  std::uint64_t seq = 0;
  {
    const std::lock_guard lock(sh->mutex);
    // The lock was free since with_details, so the pass may have ended or been dropped already and
    // must be looked up again.
    auto* pass = sh->state.find_pass(path);
    if (pass == nullptr) return;  // the details were in memory: the watcher goes unused
    pass->watchers.push_back(std::move(watcher));
    if (pass->quick_started || sh->quick_threads == 0) return;
    pass->quick_started = true;
    cancel = pass->cancel;
    seq = pass->seq;
  }
  spawn_quick(shared_, path, std::move(cancel), seq);
}

// A new window request cancels the previous one even for the same file. The flag is tested before
// the preview is built and also handed to it, so an outdated request costs little whether it is
// waiting or running.
void PreviewService::window(const fs::path& path, const window::WindowRequest& request, WindowCallback callback) {
  auto* sh = shared_.get();
  const auto key = cache::Key::of(path);
  const Flag cancel = lowered();
  std::vector<Pass> dropped;
  {
    const std::lock_guard lock(sh->mutex);
    sh->select(path, dropped);
    if (auto old = std::exchange(sh->state.window_cancel, cancel)) old->store(true);
    sh->update_busy();
  }
  dropped.clear();
  Job job = [sh, path, request, cancel, callback = std::move(callback)](DetailsResult got) mutable {
    WindowResult result = std::unexpected(AudioError::cancelled());
    if (!got) result = std::unexpected(std::move(got.error()));
    else if (!cancel->load()) result = window::preview(*sh->cache, path, *got, request, cancel);
    {
      const std::lock_guard lock(sh->mutex);
      if (result) ++sh->state.stats.windows_built;
      else if (result.error().kind == AudioError::Kind::cancelled) ++sh->state.stats.windows_cancelled;
    }
    callback(std::move(result));
  };
  {
    const std::lock_guard lock(sh->mutex);
    sh->with_details(path, key, std::move(job));
    sh->update_busy();
  }
  sh->wake.notify_all();
}

// Does not select the file: a request for any other file than the selected one is answered as
// cancelled right here, on the calling thread and after unlocking. A later change of selection
// cancels it only while it waits on a pass.
void PreviewService::sync_point(const fs::path& path, std::uint64_t from, std::uint64_t to,
                                std::vector<ks_core::model::FileMarker> markers, SyncCallback callback) {
  auto* sh = shared_.get();
  const auto key = cache::Key::of(path);
  {
    std::unique_lock lock(sh->mutex);
    if (!sh->state.selected || !same_path(*sh->state.selected, path)) {
      lock.unlock();
      callback(std::unexpected(AudioError::cancelled()));
      return;
    }
  }
  Job job = [path, from, to, markers = std::move(markers), callback = std::move(callback)](DetailsResult got) mutable {
    if (!got) return callback(std::unexpected(std::move(got.error())));
    // Opened at the first read only, and kept for the later reads of this job.
    std::optional<decode::Source> source;
    std::optional<AudioError> failed;
    const syncpoint::SampleReader read = [&](std::uint64_t a,
                                             std::uint64_t b) -> std::expected<std::vector<float>, AudioError> {
      // A failed open is remembered, so later reads return the same error without trying the file
      // again.
      if (!source && !failed) {
        if (auto opened = decode::Source::open(path)) source.emplace(std::move(*opened));
        else failed = opened.error();
      }
      if (!source) return std::unexpected(*failed);
      std::vector<float> out;
      if (auto r = source->read_frames_into(a, b, out); !r) return std::unexpected(r.error());
      return out;
    };
    callback(syncpoint::smart_sync((*got)->mipmap, from, to, markers, read));
  };
  {
    const std::lock_guard lock(sh->mutex);
    sh->with_details(path, key, std::move(job));
    sh->update_busy();
  }
  sh->wake.notify_all();
}

// Replaces the list of visible files, whereas background appends to its queue; files already in
// work are left running.
void PreviewService::warm(std::vector<fs::path> paths) {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->state.visible.assign(std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
  }
  shared_->wake.notify_all();
}

void PreviewService::background(std::vector<fs::path> paths) {
  {
    const std::lock_guard lock(shared_->mutex);
    auto& q = shared_->state.background_queue;
    q.insert(q.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
  }
  shared_->wake.notify_all();
}

std::uint64_t PreviewService::background_pending() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->state.background_queue.size() + shared_->state.low_running.size();
}

std::uint64_t PreviewService::visible_pending() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->state.visible.size();
}

PreviewStats PreviewService::stats() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->state.stats;
}

// Queues and flags come first, then the store, so that idle workers are told to stop before the
// entries are removed.
std::uint64_t PreviewService::forget(std::span<const fs::path> paths) {
  const auto listed = [&](const fs::path& p) {
    return std::any_of(paths.begin(), paths.end(), [&](const fs::path& q) { return same_path(p, q); });
  };
  {
    const std::lock_guard lock(shared_->mutex);
    auto& s = shared_->state;
    std::erase_if(s.visible, listed);
    std::erase_if(s.background_queue, listed);
    for (auto& [p, flag] : s.low_running)
      if (listed(p)) flag->store(true);
  }
  return shared_->store ? shared_->store->remove_paths(paths) : 0;
}

// The queue of visible files stays. The size difference counts only if the store shrank, since the
// unsigned subtraction would wrap otherwise: 10 before, 2 after and 5 from the details give 13.
std::uint64_t PreviewService::clear_derived() {
  {
    const std::lock_guard lock(shared_->mutex);
    auto& s = shared_->state;
    s.background_queue.clear();
    for (auto& [p, flag] : s.low_running) flag->store(true);
  }
  const auto before = shared_->cache->sketches_size();
  if (shared_->store) (void)shared_->store->clear();
  const auto after = shared_->cache->sketches_size();
  const auto freed = shared_->cache->clear_details();
  return before >= after ? freed + (before - after) : freed;
}

// Final for this service, as nothing lowers `idle_ended` again. Passes and window jobs go on as
// before.
void PreviewService::end_idle_work() {
  {
    const std::lock_guard lock(shared_->mutex);
    auto& s = shared_->state;
    s.idle_ended = true;
    for (auto& [p, flag] : s.low_running) flag->store(true);
  }
  shared_->wake.notify_all();
}

// Null when the store did not open. The pointer leads into the shared state, so it must not be
// used after the service is gone.
const store::SketchStore* PreviewService::store() const noexcept { return shared_->store ? &*shared_->store : nullptr; }
unsigned PreviewService::idle_workers() const noexcept { return shared_->idle_workers; }
unsigned PreviewService::quick_threads() const noexcept { return shared_->quick_threads; }

}  // namespace ks_audio::service
