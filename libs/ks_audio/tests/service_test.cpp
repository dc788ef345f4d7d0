/*
 * Drives PreviewService through its public calls and hooks and checks who answers, on which thread
 * and in what order. A click that finds nothing ready runs a pass on the pass thread; answers come
 * from the window thread, or at once on the caller's own; idle workers make sketches in the
 * background once the service has been quiet. The service's time is a fake clock that moves only
 * when a test advances it, and hooks stop a pass or a worker at a block, so the tests choose the
 * interleaving. Whatever a hook captures by reference has to stay alive as long as the hook can
 * run.
 */
#include "ks_audio/service.hpp"

#include <pthread.h>

#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audio_fixture.hpp"
#include "ks_audio/store.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/proc_stats.hpp"
#include "ks_core/thread.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = ks_audio::service;
namespace cache = ks_audio::cache;
using namespace std::chrono_literals;
using ks_audio::AudioError;
using service::PreviewService;
using service::SketchResult;
using service::SyncResult;
using service::WindowResult;

// Waits for something another thread does; fails the test instead of hanging.
template <class Pred>
bool wait_until(Pred pred) {
  // Real time, not the fixture's fake clock, which stands still unless a test moves it. The
  // condition is tried before the deadline is looked at, so it runs at least once.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A one-shot callback and the future it fulfils; a released callback breaks the promise.
template <class R>
std::pair<std::move_only_function<void(R)>, std::future<R>> answer(std::string* thread = nullptr) {
  std::promise<R> promise;
  auto future = promise.get_future();
  // std::promise can only be moved, hence std::move_only_function. The thread name is written
  // before set_value, so a test that has waited on the future may read it without a lock.
  return {[promise = std::move(promise), thread](R r) mutable {
            if (thread) *thread = std::string(ks_core::thread::current_name());
            promise.set_value(std::move(r));
          },
          std::move(future)};
}

template <class R>
R got(std::future<R>& f) {
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. If the callback was
  // destroyed uncalled, get() throws std::future_error.
  EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  return f.get();
}

template <class R>
bool cancelled(const R& r) {
  // Serves sketch, window and sync results alike: each tests false on failure and carries an error
  // with a kind.
  return !r && r.error().kind == AudioError::Kind::cancelled;
}

bool broken(std::future<SketchResult>& f) {
  // True if the callback was destroyed without being called: its promise died with it and get()
  // throws. A real answer, even a cancelled one, gives false.
  try {
    (void)f.get();
    return false;
  } catch (const std::future_error&) {
    return true;
  }
}

// Opens when told; a waiter gives up after 30 s so a broken test fails instead of hanging.
class Gate {
 public:
  void open() {
    {
      // The flag changes under the mutex, so a waiter cannot find it unset, miss the notify and
      // then go to sleep. Nothing closes the gate again, so later waits return at once.
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 30s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A pass hook that holds the pass of `held` until it is cancelled, counting each hold in
// `reached`.
auto hold_until_cancelled(const fs::path& held, std::atomic<int>& reached) {
  // The hook keeps references, so `held` and `reached` must outlive the service that calls it. The
  // count rises before the wait: once a test sees it, the pass is known to be inside the hook.
  // Passes of other files go straight through.
  return [&held, &reached](const fs::path& p, const std::atomic<bool>& cancel) {
    if (p == held) {
      ++reached;
      wait_until([&] { return cancel.load(); });
    }
  };
}

// Gives a test its own folder, cache and clock. `dir` comes first because the cache lives inside
// it; members are destroyed in reverse order, so the folder goes last.
struct Fixture {
  ks_test::TempDir dir;
  std::shared_ptr<cache::Cache> cache = std::make_shared<cache::Cache>(dir / "cache");
  // Milliseconds. Shared, so that the `now` function built in options() holds the clock by itself
  // and does not depend on the fixture's lifetime.
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);

  // Writes a mono sine at 48 kHz, so `frames` / 48000 is the length in seconds.
  fs::path sound(const char* name, std::size_t frames) const {
    const auto path = dir / name;
    std::vector<std::int16_t> samples(frames);
    for (std::size_t i = 0; i < frames; ++i)
      samples[i] = static_cast<std::int16_t>(9000.0 * std::sin(static_cast<double>(i) * 0.03));
    EXPECT_TRUE(ks_test::write_wave_pcm16(path, 48000, 1, samples));
    return path;
  }
  service::PreviewOptions options() const {
    // One idle worker and no quick threads keep the stats predictable; tests that are about either
    // of them override the value.
    service::PreviewOptions o;
    o.idle_workers = 1;
    o.quick_threads = 0;
    o.now = [c = clock] { return service::Instant(std::chrono::milliseconds(c->load())); };
    return o;
  }
  void advance(std::chrono::milliseconds d) const { clock->fetch_add(d.count()); }
};

constexpr std::size_t kSecond = 48000;

TEST(ServiceThreads, CountsFollowTheCores) {
  struct Case {
    unsigned cores, idle, quick;
  };
  // The table agrees with half the cores, rounded down and held to 1..4 for idle workers and to
  // 2..4 for quick threads: 7 cores give 3 and 3, 16 give 4 and 4, 1 gives 1 and 2.
  const Case cases[] = {{1, 1, 2}, {2, 1, 2}, {4, 2, 2}, {6, 3, 3}, {7, 3, 3}, {8, 4, 4}, {16, 4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cores);
    EXPECT_EQ(service::idle_workers_for(c.cores), c.idle);
    EXPECT_EQ(service::quick_threads_for(c.cores), c.quick);
  }
  EXPECT_GE(service::cores(), 1u);

  Fixture f;
  std::mutex mutex;
  std::vector<std::string> names;
  auto o = f.options();
  // Both counts are unset so that the service derives them from `cores`, here 8 whatever the
  // machine has.
  o.idle_workers.reset();
  o.quick_threads.reset();
  o.cores = 8;
  o.on_thread_start = std::make_shared<const std::function<void()>>([&] {
    const std::lock_guard lock(mutex);
    names.emplace_back(ks_core::thread::current_name());
  });
  auto svc = PreviewService::start_with(f.cache, o);
  EXPECT_EQ(svc->idle_workers(), 4u);
  EXPECT_EQ(svc->quick_threads(), 4u);
  ASSERT_TRUE(wait_until([&] {
    const std::lock_guard lock(mutex);
    return names.size() == 4;
  }));
  // Destroying the service joins the workers, so `names` may be read without the mutex from here
  // on. Sorting is needed because threads start in no fixed order. That there are exactly four
  // names also shows that the window and pass threads do not run this callback.
  svc.reset();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"ks-preview-low-0", "ks-preview-low-1", "ks-preview-low-2", "ks-preview-low-3"}));

  auto given = f.options();
  given.idle_workers = 0;  // raised to one
  EXPECT_EQ(PreviewService::start_with(f.cache, given)->idle_workers(), 1u);
}

// "sketches.db" as a folder: the store cannot open, but the cache files still can be written.
TEST(ServiceThreads, WithoutAStoreOnlyIdleWorkIsOff) {
  Fixture f;
  fs::create_directories(f.dir / "cache" / "sketches.db");
  const auto a = f.sound("a.wav", kSecond);
  ks_core::log::ScopedCapture log;
  std::atomic<int> started{0};
  auto o = f.options();
  o.on_thread_start = std::make_shared<const std::function<void()>>([&] { ++started; });
  auto svc = PreviewService::start_with(f.cache, o);
  EXPECT_EQ(svc->store(), nullptr);
  EXPECT_TRUE(log->contains(ks_core::log::Level::warn, "ks_audio::service", "база эскизов не открылась"));
  // The idle worker has to be running before the sleep further down can show that it leaves the
  // queue alone.
  ASSERT_TRUE(wait_until([&] { return started == 1; }));

  auto [on_window, window] = answer<WindowResult>();
  svc->window(a, {0, kSecond, 100, true}, std::move(on_window));
  const auto w = got(window);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->meta.spectro_columns, 100u);
  auto [on_sync, sync] = answer<SyncResult>();
  svc->sync_point(a, 0, kSecond, {}, std::move(on_sync));
  EXPECT_TRUE(got(sync));
  auto [on_sketch, sketch] = answer<SketchResult>();
  svc->sketch_watched(a, nullptr, std::move(on_sketch));
  EXPECT_TRUE(got(sketch));

  svc->background({a});
  // One second is far more than the 150 ms that start idle work in the other tests, so the quiet
  // time cannot be what holds the worker back.
  f.advance(1s);
  std::this_thread::sleep_for(100ms);  // a worker would have taken it by now
  EXPECT_EQ(svc->background_pending(), 1u);
  EXPECT_EQ(svc->stats().low_started, 0u);
}

}  // namespace

namespace {

TEST(ServicePasses, SelectingAnotherFileCancelsTheRunningPass) {
  Fixture f;
  const auto a = f.sound("a.wav", kSecond);
  const auto b = f.sound("b.wav", kSecond);
  std::atomic<int> reached{0};
  auto o = f.options();
  o.hooks.pass_block = hold_until_cancelled(a, reached);
  auto svc = PreviewService::start_with(f.cache, o);
  std::string thread_a;
  auto [cb_a, fa] = answer<SketchResult>(&thread_a);
  svc->sketch_watched(a, nullptr, std::move(cb_a));
  // This request is for the same file and waits on the same pass, so one cancel has to answer both
  // callbacks.
  auto [cb_sync, fsync] = answer<SyncResult>();
  svc->sync_point(a, 0, 100, {}, std::move(cb_sync));
  // The pass must be inside the hook before b is selected; otherwise there might be no running
  // pass to cancel, and the counts below would differ.
  ASSERT_TRUE(wait_until([&] { return reached == 1; }));

  auto [cb_b, fb] = answer<SketchResult>();
  svc->sketch_watched(b, nullptr, std::move(cb_b));
  EXPECT_TRUE(cancelled(got(fa)));
  EXPECT_EQ(thread_a, "ks-preview-window");
  EXPECT_TRUE(cancelled(got(fsync)));
  const auto sb = got(fb);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->frames, kSecond);
  const auto s = svc->stats();
  EXPECT_EQ(s.passes_started, 2u);
  EXPECT_EQ(s.passes_cancelled, 1u);
  EXPECT_EQ(s.passes_finished, 1u);
}

TEST(ServicePasses, ABackAndForthRunsASecondPassAndDropsTheFirst) {
  Fixture f;
  const auto a = f.sound("a.wav", kSecond);
  const auto b = f.sound("b.wav", kSecond);
  std::atomic<int> reached{0};
  Gate gate;  // holds the first pass past its cancel, so b's pass cannot start meanwhile
  auto o = f.options();
  o.hooks.pass_block = [&](const fs::path& p, const std::atomic<bool>&) {
    // Only the first block of a's first pass waits, and it pays no heed to the cancel flag. The &&
    // stops at the path test, so blocks of b would not be counted.
    if (p == a && reached++ == 0) gate.wait();
  };
  auto svc = PreviewService::start_with(f.cache, o);
  auto [cb1, f1] = answer<SketchResult>();
  svc->sketch_watched(a, nullptr, std::move(cb1));
  ASSERT_TRUE(wait_until([&] { return reached == 1; }));
  auto [cb2, f2] = answer<SketchResult>();
  svc->sketch_watched(b, nullptr, std::move(cb2));
  auto [cb3, f3] = answer<SketchResult>();
  // fs::path compares element by element, so the doubled slash does not change `p == a` in the
  // hook.
  svc->sketch_watched(f.dir.path().native() + "//a.wav", nullptr, std::move(cb3));  // the same file
  gate.open();
  EXPECT_TRUE(cancelled(got(f1)));
  EXPECT_TRUE(cancelled(got(f2)));
  EXPECT_TRUE(got(f3));
  const auto s = svc->stats();
  EXPECT_EQ(s.passes_started, 2u);  // b's pass never started
  EXPECT_EQ(s.passes_cancelled, 1u);
  EXPECT_EQ(s.passes_finished, 1u);
}

TEST(ServicePasses, RequestsForOneFileShareOnePass) {
  Fixture f;
  const auto a = f.sound("a.wav", kSecond);
  Gate gate;
  std::atomic<int> reached{0};
  auto o = f.options();
  o.hooks.pass_block = [&](const fs::path&, const std::atomic<bool>&) {
    // The hook runs for each block, but only the very first one waits; the others pass freely.
    if (reached++ == 0) gate.wait();
  };
  // Declared before the service, so it is destroyed after it and still captures while the
  // service's threads wind down.
  ks_core::log::ScopedCapture log;
  auto svc = PreviewService::start_with(f.cache, o);
  auto [cb1, f1] = answer<SketchResult>();
  svc->sketch_watched(a, nullptr, std::move(cb1));
  ASSERT_TRUE(wait_until([&] { return reached == 1; }));
  auto [cb2, f2] = answer<SketchResult>();
  svc->sketch_watched(a, nullptr, std::move(cb2));
  auto [cb3, f3] = answer<SyncResult>();
  svc->sync_point(a, 0, kSecond, {}, std::move(cb3));
  gate.open();
  const auto s1 = got(f1);
  const auto s2 = got(f2);
  ASSERT_TRUE(s1);
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s1, *s2);
  EXPECT_TRUE(got(f3));
  EXPECT_EQ(svc->stats().passes_started, 1u);
  // One pass serves all three callbacks, so the queue never grew beyond that single entry.
  EXPECT_EQ(svc->stats().max_pass_queue, 1u);
  EXPECT_TRUE(svc->store()->has(cache::Key::of(a)));
  // The pass thread logs just after it has queued the answers.
  ASSERT_TRUE(wait_until([&] { return log->contains(ks_core::log::Level::info, "ks_audio::service", "щелчок"); }));
  const auto records = log->records();
  const auto done =
      std::find_if(records.begin(), records.end(), [](const auto& r) { return r.message == "щелчок: подробности"; });
  ASSERT_NE(done, records.end());
  EXPECT_EQ(done->level, ks_core::log::Level::info);
  EXPECT_EQ(done->thread, "ks-preview-pass");  // the log keeps the whole name
}

TEST(ServicePasses, AFailedPassAnswersFailedWithItsText) {
  Fixture f;
  // 100 bytes of the value 7 form no wave header, so there is nothing to decode.
  ks_test::write_file(f.dir / "bad.wav", ks_test::Bytes(100, 7));
  auto svc = PreviewService::start_with(f.cache, f.options());
  auto [cb, fut] = answer<SketchResult>();
  svc->sketch_watched(f.dir / "bad.wav", nullptr, std::move(cb));
  const auto r = got(fut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AudioError::Kind::failed);
  EXPECT_FALSE(r.error().detail.empty());
  // A failed pass counts neither as finished nor as cancelled. Both counters are unsigned, so
  // their sum is 0 only if each of them is.
  EXPECT_EQ(svc->stats().passes_finished + svc->stats().passes_cancelled, 0u);
}

}  // namespace

namespace {

TEST(ServiceSketch, AStoredSketchIsAnsweredBeforeTheRequestReturns) {
  Fixture f;
  const auto a = f.sound("a.wav", kSecond);
  const auto s = f.sound("s.wav", kSecond);
  std::atomic<int> reached{0};
  auto o = f.options();
  o.hooks.pass_block = hold_until_cancelled(a, reached);
  auto svc = PreviewService::start_with(f.cache, o);
  // The sketch is made through the cache and put into the store directly, so no pass of the
  // service is involved in having it ready.
  const auto stored = f.cache->sketch_pass(s, {});
  ASSERT_TRUE(stored);
  svc->store()->put(stored->key, stored->sketch);

  // A held pass of a is under way, to show that a click answered from the store still cancels the
  // pass of the file left behind.
  auto [cb_a, fa] = answer<SketchResult>();
  svc->sketch_watched(a, nullptr, std::move(cb_a));
  ASSERT_TRUE(wait_until([&] { return reached == 1; }));
  ks_core::log::ScopedCapture log;
  std::atomic<int> partials{0};
  auto watcher = std::make_shared<const std::function<void(const ks_audio::sketch::Sketch&)>>(
      [&](const ks_audio::sketch::Sketch&) { ++partials; });
  std::string thread;
  auto [cb_s, fs_] = answer<SketchResult>(&thread);
  svc->sketch_watched(s, watcher, std::move(cb_s));
  // A zero wait: the callback must already have run inside sketch_watched.
  ASSERT_EQ(fs_.wait_for(0s), std::future_status::ready);
  const auto answered = fs_.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, stored->sketch);
  EXPECT_EQ(thread, "");  // the caller's own thread
  // Only the local pointer is left, so the service kept no copy of a watcher that it has no pass
  // to report from.
  EXPECT_EQ(watcher.use_count(), 1);
  EXPECT_TRUE(log->contains(ks_core::log::Level::info, "ks_audio::service", "щелчок: эскиз из базы"));
  EXPECT_TRUE(cancelled(got(fa)));
  EXPECT_EQ(partials, 0);
}

TEST(ServiceSketch, DetailsInMemoryAnswerFromTheWindowThreadWithoutAPass) {
  Fixture f;
  const auto m = f.sound("m.wav", kSecond);
  // Brings the details into the cache's memory before the service exists, so that the sketch can
  // be derived from them without a pass.
  const auto details = f.cache->details_with(m, {});
  ASSERT_TRUE(details);
  auto svc = PreviewService::start_with(f.cache, f.options());
  auto watcher = std::make_shared<const std::function<void(const ks_audio::sketch::Sketch&)>>(
      [](const ks_audio::sketch::Sketch&) { ADD_FAILURE() << "a watcher without a pass"; });
  std::string thread;
  std::promise<std::string> kernel;
  auto kernel_name = kernel.get_future();
  auto [cb, fut] = answer<SketchResult>(&thread);
  // The wrapper notes the kernel's name of the thread and then calls the original answer, which
  // notes the full name. The callback is moved into it because it cannot be copied, and the lambda
  // is mutable because calling it changes the promise.
  svc->sketch_watched(m, watcher, [&kernel, cb = std::move(cb)](SketchResult r) mutable {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    kernel.set_value(name);
    cb(std::move(r));
  });
  EXPECT_EQ(watcher.use_count(), 1);
  EXPECT_EQ(got(kernel_name), "ks-preview-wind");  // the kernel keeps 15 bytes
  const auto sk = got(fut);
  ASSERT_TRUE(sk);
  EXPECT_EQ(*sk, ks_audio::sketch::Sketch::from_analysis({(*details)->mipmap, (*details)->hueline}));
  EXPECT_EQ(thread, "ks-preview-window");
  EXPECT_EQ(svc->stats().passes_started, 0u);
}

TEST(ServiceWindow, ANewerRequestCancelsTheOlder) {
  Fixture f;
  const auto a = f.sound("a.wav", kSecond);
  Gate gate;
  std::atomic<int> reached{0};
  auto o = f.options();
  // Holds the first pass, so that the first window is still unanswered when the second is asked
  // for.
  o.hooks.pass_block = [&](const fs::path&, const std::atomic<bool>&) {
    if (reached++ == 0) gate.wait();
  };
  auto svc = PreviewService::start_with(f.cache, o);
  auto [cb1, f1] = answer<WindowResult>();
  svc->window(a, {0, kSecond, 100, false}, std::move(cb1));
  ASSERT_TRUE(wait_until([&] { return reached == 1; }));
  auto [cb2, f2] = answer<WindowResult>();
  // 200 columns against the 100 of the first request, so meta.columns tells which of the two was
  // built.
  svc->window(a, {0, kSecond / 2, 200, true}, std::move(cb2));
  gate.open();
  EXPECT_TRUE(cancelled(got(f1)));
  const auto w = got(f2);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->meta.columns, 200u);
  EXPECT_EQ(svc->stats().windows_cancelled, 1u);
  EXPECT_EQ(svc->stats().windows_built, 1u);

  // One already answered is not touched by the next.
  auto [cb3, f3] = answer<WindowResult>();
  svc->window(a, {0, kSecond, 10, false}, std::move(cb3));
  EXPECT_TRUE(got(f3));
  auto [cb4, f4] = answer<WindowResult>();
  svc->window(a, {0, kSecond, 20, false}, std::move(cb4));
  EXPECT_TRUE(got(f4));
  // One from before plus two more, each awaited before the next request, so neither was cancelled.
  EXPECT_EQ(svc->stats().windows_built, 3u);
}

TEST(ServiceSync, OnlyForTheSelectedFile) {
  Fixture f;
  const auto a = f.sound("a.wav", kSecond);
  const auto b = f.sound("b.wav", kSecond);
  auto svc = PreviewService::start_with(f.cache, f.options());
  // A refused request is answered inside the call, so a zero wait is enough; one that had been
  // queued instead would fail here.
  const auto immediate = [&](const fs::path& p) {
    auto [cb, fut] = answer<SyncResult>();
    svc->sync_point(p, 0, 100, {}, std::move(cb));
    EXPECT_EQ(fut.wait_for(0s), std::future_status::ready);
    return cancelled(fut.get());
  };
  EXPECT_TRUE(immediate(a));  // nothing selected
  auto [cbw, fw] = answer<WindowResult>();
  // Asking for a window selects its file. From then on sync requests for a are let through, while
  // those for b are still refused.
  svc->window(a, {0, kSecond, 10, false}, std::move(cbw));
  EXPECT_TRUE(immediate(b));
  auto [cb, fut] = answer<SyncResult>();
  // The marker at 1500 lies inside 1000..2000, and the answer is that very frame with the kind
  // `marker`.
  svc->sync_point(a, 1000, 2000, {ks_core::model::FileMarker{1500, "hit"}}, std::move(cb));
  const auto point = got(fut);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->frame, 1500u);
  EXPECT_EQ(point->kind, ks_audio::syncpoint::SyncKind::marker);
  EXPECT_TRUE(got(fw));
}

}  // namespace

namespace {

// The clock moves 30 ms per block, so partials fall every fourth block; at the eleventh the pass
// waits for the quick sketch, whose partial goes out at once.
TEST(ServicePartials, ThrottledPlusOneRightAfterTheQuickSketch) {
  Fixture f;
  const auto a = f.sound("long.wav", 30 * kSecond);
  auto o = f.options();
  o.quick_threads = 2;
  std::atomic<int> blocks{0};
  // Declared before the hooks because pass_block reads its stats. It is assigned before the first
  // request, so the hook never meets a null pointer.
  std::shared_ptr<PreviewService> svc;
  std::atomic<bool> quick_done{false};
  auto quick_gate = std::make_shared<Gate>();
  // The quick thread is held until block 11, which makes the partials before it predictable. The
  // gate is captured by value, so the hook keeps it alive on its own.
  o.hooks.quick_start = [quick_gate](const fs::path&) { quick_gate->wait(); };
  o.hooks.quick_end = [&](const fs::path&) { quick_done = true; };
  o.hooks.pass_block = [&](const fs::path&, const std::atomic<bool>&) {
    // Time moves only here, which ties the throttle to the number of blocks: with a gap of at
    // least 100 ms, steps of 30 ms let partials out at 120 and 240 ms, and block 11 falls at 330.
    f.advance(30ms);
    if (++blocks == 11) {
      quick_gate->open();
      // The pass stands still until the quick sketch is counted, so its result is there before the
      // partial of this block is decided.
      wait_until([&] { return svc->stats().quick_sketches == 1; });
    }
  };
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, bool>> partials;  // clock, all columns ready
  auto watcher = std::make_shared<const std::function<void(const ks_audio::sketch::Sketch&)>>(
      [&](const ks_audio::sketch::Sketch& s) {
        const std::lock_guard lock(mutex);
        partials.emplace_back(f.clock->load(), s.ready_columns == s.columns);
      });
  ks_core::log::ScopedCapture log;
  svc = PreviewService::start_with(f.cache, o);
  const auto start = f.clock->load();
  auto [cb, fut] = answer<SketchResult>();
  svc->sketch_watched(a, watcher, std::move(cb));
  const auto final_sketch = got(fut);
  ASSERT_TRUE(final_sketch);
  EXPECT_EQ(final_sketch->ready_columns, final_sketch->columns);
  EXPECT_EQ(svc->store()->get(cache::Key::of(a)), *final_sketch);
  // quick_end writes to a local of this test, so the test must not reach its end before that hook
  // has run.
  ASSERT_TRUE(wait_until([&] { return quick_done.load(); }));

  const std::lock_guard lock(mutex);
  ASSERT_GE(partials.size(), 4u);
  // Starting from the moment before the request holds the first partial to the 100 ms gap as well.
  std::int64_t last = start;
  std::size_t quick_at = partials.size();
  for (std::size_t i = 0; i < partials.size(); ++i) {
    SCOPED_TRACE(i);
    const auto [at, full] = partials[i];
    // The first partial with all columns ready marks the quick sketch. It comes 90 ms after the
    // one at 240, closer than the 100 ms demanded of the others.
    if (full && quick_at == partials.size()) {
      quick_at = i;
      EXPECT_EQ(at - start, 330);  // the first block after the quick sketch, not throttled
    } else {
      EXPECT_GE(at - last, 100);
    }
    // Once the quick sketch has filled the columns, no later partial may go back to an incomplete
    // set.
    EXPECT_EQ(full, quick_at <= i);
    last = at;
  }
  EXPECT_EQ(quick_at, 2u);  // after those at 120 and 240 ms
  EXPECT_EQ(svc->stats().quick_sketches, 1u);
  ASSERT_TRUE(wait_until([&] { return log->contains(ks_core::log::Level::info, "ks_audio::service", "щелчок"); }));
  const auto lines = log->lines();
  const auto click = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("щелчок: эскиза не было — проход") != std::string::npos;
  });
  ASSERT_NE(click, lines.end());
  // 30 s at 48 kHz, with the first partial at 120 ms of the fake clock. The text searched for ends
  // before the value of quick_ms, so that number is left open.
  EXPECT_NE(click->find("seconds=30 khz=48 first_ms=120 quick_ms="), std::string::npos) << *click;
}

TEST(ServiceQuick, OnlyForTwentySecondsOrMore) {
  struct Case {
    const char* name;
    std::size_t frames;
    unsigned threads;
    std::uint64_t sketches;
  };
  // 20 s × 48000 = 960000 frames is exactly on the limit and must still get a quick sketch; 10 s
  // must not, nor 20 s without threads.
  const Case cases[] = {{"10 s", 10 * kSecond, 2, 0}, {"960000 frames", 960000, 2, 1}, {"threads 0", 960000, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto a = f.sound("a.wav", c.frames);
    auto o = f.options();
    o.quick_threads = c.threads;
    // Shared and captured by value, because a quick thread may still run these hooks after the
    // service is gone.
    auto started = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<std::atomic<int>>(0);
    o.hooks.quick_start = [started](const fs::path&) { ++*started; };
    o.hooks.quick_end = [ended](const fs::path&) { ++*ended; };
    Gate gate;
    // The pass stays closed until the quick thread has ended, so the pass cannot finish first and
    // the counter is read at a known point.
    o.hooks.pass_block = [&](const fs::path&, const std::atomic<bool>&) { gate.wait(); };
    auto svc = PreviewService::start_with(f.cache, o);
    auto watcher = std::make_shared<const std::function<void(const ks_audio::sketch::Sketch&)>>([](const auto&) {});
    auto [cb, fut] = answer<SketchResult>();
    svc->sketch_watched(a, watcher, std::move(cb));
    // Without threads quick_end does not run, and waiting for it would use up the 30 s and fail
    // the test.
    if (c.threads > 0) {
      ASSERT_TRUE(wait_until([&] { return *ended == 1; }));
    }
    EXPECT_EQ(svc->stats().quick_sketches, c.sketches);
    gate.open();
    EXPECT_TRUE(got(fut));
    // The start hook runs for the 10 s sound too, although no sketch is counted for it; only a
    // thread count of 0 keeps it from running.
    EXPECT_EQ(*started, c.threads > 0 ? 1 : 0);
  }
}

}  // namespace

namespace {

TEST(ServiceIdle, NothingStartsWhileTheUserKeepsClicking) {
  Fixture f;
  const auto s = f.sound("s.wav", kSecond);
  const auto x = f.sound("x.wav", kSecond);
  auto svc = PreviewService::start_with(f.cache, f.options());
  const auto stored = f.cache->sketch_pass(s, {});
  ASSERT_TRUE(stored);
  // With s in the store each click is answered without a pass, so it is the clicks alone that hold
  // the worker back.
  svc->store()->put(stored->key, stored->sketch);
  svc->background({x});
  for (int i = 0; i < 4; ++i) {
    // Four steps make 400 ms in all, well past the 150 ms that suffice below, but the time between
    // two clicks is only 100 ms.
    f.advance(100ms);
    auto [cb, fut] = answer<SketchResult>();
    svc->sketch_watched(s, nullptr, std::move(cb));  // a click: the quiet time starts again
    std::this_thread::sleep_for(50ms);               // more than one 40 ms poll of the worker
    EXPECT_EQ(svc->stats().low_started, 0u);
  }
  f.advance(150ms);
  ASSERT_TRUE(wait_until([&] { return svc->stats().low_finished == 1 && svc->background_pending() == 0; }));
  EXPECT_TRUE(svc->store()->has(cache::Key::of(x)));
  EXPECT_EQ(svc->stats().low_audio_seconds, 1u);
  EXPECT_EQ(svc->stats().low_started_while_busy, 0u);
}

TEST(ServiceIdle, ARunningJobYieldsWhileTheServiceIsBusy) {
  Fixture f;
  const auto l = f.sound("l.wav", 30 * kSecond);
  const auto a = f.sound("a.wav", kSecond);
  std::atomic<int> low_blocks{0};
  std::atomic<int> held{0};
  Gate gate;
  auto o = f.options();
  o.hooks.low_block = [&](const fs::path&, const std::atomic<bool>&) { ++low_blocks; };
  o.hooks.pass_block = [&](const fs::path&, const std::atomic<bool>&) {
    if (held++ == 0) gate.wait();
  };
  auto svc = PreviewService::start_with(f.cache, o);
  svc->background({l});
  f.advance(150ms);
  // Two blocks show that the job is under way, so what follows is a pause in a running job and not
  // a late start.
  ASSERT_TRUE(wait_until([&] { return low_blocks >= 2; }));
  auto [cb, fut] = answer<SketchResult>();
  svc->sketch_watched(a, nullptr, std::move(cb));
  ASSERT_TRUE(wait_until([&] { return held == 1; }));
  const int at_busy = low_blocks;
  std::this_thread::sleep_for(60ms);
  EXPECT_LE(low_blocks, at_busy + 1);  // the block under way, then it waits
  gate.open();
  EXPECT_TRUE(got(fut));
  // The click was for another file, so the paused job is not cancelled: it runs to its end after
  // the pass and stores its sketch.
  ASSERT_TRUE(wait_until([&] { return svc->stats().low_finished == 1; }));
  EXPECT_TRUE(svc->store()->has(cache::Key::of(l)));
}

TEST(ServiceIdle, TheLatestVisibleRowsComeBeforeTheBackground) {
  Fixture f;
  const auto a = f.sound("a.wav", kSecond / 4);
  const auto b = f.sound("b.wav", kSecond / 4);
  const auto c = f.sound("c.wav", kSecond / 4);
  ks_core::log::ScopedCapture log;
  auto svc = PreviewService::start_with(f.cache, f.options());
  svc->background({c});
  svc->warm({a});
  // This list replaces the one before, so a is dropped, and b, given twice, is sketched once. With
  // c from the background that makes two finished jobs.
  svc->warm({b, b});
  // The clock moves only after all three calls; otherwise the worker could take c or a before the
  // last list arrives.
  f.advance(150ms);
  ASSERT_TRUE(wait_until([&] { return svc->stats().low_finished == 2 && svc->background_pending() == 0; }));
  std::vector<std::string> order;
  // The order is read back from the log: the first field of such a record holds the path, the
  // second the priority.
  for (const auto& r : log->records())
    if (r.message == "эскиз")
      order.push_back(fs::path(r.fields.at(0).value).filename().string() + " " + r.fields.at(1).value);
  EXPECT_EQ(order, (std::vector<std::string>{"b.wav Visible", "c.wav Background"}));
  EXPECT_FALSE(svc->store()->has(cache::Key::of(a)));

  // A click closes the idle gate again, so that both calls below land before the idle worker may
  // start: with the gate open, it could take `a` between them.
  auto [cb, fut] = answer<SketchResult>();
  svc->sketch_watched(b, nullptr, std::move(cb));
  ASSERT_TRUE(got(fut));
  svc->warm({a});
  // An empty list clears the visible rows, so a is gone before the quiet time is over and the
  // count of started jobs stays at 2.
  svc->warm({});
  f.advance(150ms);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(svc->stats().low_started, 2u);
}

TEST(ServiceIdle, ForgetCancelsTheJobAndPendingCountsIt) {
  Fixture f;
  const auto x = f.sound("x.wav", 2 * kSecond);
  const auto y = f.sound("y.wav", kSecond / 4);
  const auto z = f.sound("z.wav", kSecond / 4);
  std::atomic<int> reached{0};
  auto o = f.options();
  o.hooks.low_block = [&](const fs::path& p, const std::atomic<bool>& cancel) {
    // x is held in its first block until it is cancelled. The && stops at the path test, so blocks
    // of y and z neither count nor wait.
    if (p == x && reached++ == 0) wait_until([&] { return cancel.load(); });
  };
  auto svc = PreviewService::start_with(f.cache, o);
  svc->background({x, y, z});
  EXPECT_EQ(svc->background_pending(), 3u);
  f.advance(150ms);
  ASSERT_TRUE(wait_until([&] { return reached == 1; }));
  // A running job still counts as pending: x in work plus y and z in the queue.
  EXPECT_EQ(svc->background_pending(), 3u);
  const fs::path gone[] = {x};
  // 0 because x has no stored sketch yet; the same call for y and z at the end returns 2.
  EXPECT_EQ(svc->forget(gone), 0u);
  ASSERT_TRUE(wait_until([&] { return svc->background_pending() == 0; }));
  EXPECT_FALSE(svc->store()->has(cache::Key::of(x)));
  EXPECT_TRUE(svc->store()->has(cache::Key::of(y)));
  EXPECT_TRUE(svc->store()->has(cache::Key::of(z)));
  const auto s = svc->stats();
  EXPECT_EQ(s.low_started, 3u);
  EXPECT_EQ(s.low_finished, 2u);
  const fs::path both[] = {y, z};
  EXPECT_EQ(svc->forget(both), 2u);
}

// This process's threads whose kernel name starts with `prefix`.
std::size_t threads_named(std::string_view prefix) {
  // Linux lists one folder per thread under /proc/self/task, and `comm` holds the name cut to 15
  // bytes: ks-preview-low-0 becomes ks-preview-low-, so a prefix must not include the number. A
  // thread that ends during the walk yields an empty name and is not counted, and a folder that
  // cannot be opened gives 0.
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm.starts_with(prefix)) ++n;
  }
  return n;
}

TEST(ServiceIdle, EndingIdleWorkCancelsTheSketchAndEndsTheWorkersWhileThePassServes) {
  Fixture f;
  const auto x = f.sound("x.wav", 2 * kSecond);
  const auto y = f.sound("y.wav", kSecond / 4);
  const auto a = f.sound("a.wav", kSecond / 4);
  std::atomic<int> reached{0};
  std::atomic<bool> saw_cancel{false};
  auto o = f.options();
  o.idle_workers = 2;
  o.hooks.low_block = [&](const fs::path& p, const std::atomic<bool>& cancel) {
    // saw_cancel takes the result of the wait, so it is true only if the flag was raised before
    // the 30 s ran out.
    if (p == x && reached++ == 0) saw_cancel = wait_until([&] { return cancel.load(); });
  };
  auto svc = PreviewService::start_with(f.cache, o);
  // Both workers are seen first; without this, the 0 expected after the end could also mean that
  // they had not started yet.
  ASSERT_TRUE(wait_until([] { return threads_named("ks-preview-low") == 2; }));
  svc->background({x});
  f.advance(150ms);
  ASSERT_TRUE(wait_until([&] { return reached == 1; }));

  svc->end_idle_work();
  EXPECT_TRUE(wait_until([] { return threads_named("ks-preview-low") == 0; }));
  EXPECT_TRUE(saw_cancel);
  // Queued when the workers are gone. The clock is moved on as well, so that a missing quiet time
  // cannot be the reason why y stays unstarted.
  svc->background({y});
  f.advance(150ms);
  auto [cb, fut] = answer<SketchResult>();
  svc->sketch_watched(a, nullptr, std::move(cb));
  EXPECT_TRUE(got(fut));
  const auto s = svc->stats();
  EXPECT_EQ(s.low_started, 1u);  // y, queued after the end, never starts
  EXPECT_EQ(s.low_finished, 0u);
  EXPECT_FALSE(svc->store()->has(cache::Key::of(x)));
}

TEST(ServiceIdle, APassForTheSameFileCancelsTheWorker) {
  Fixture f;
  const auto x = f.sound("x.wav", 2 * kSecond);
  std::atomic<int> reached{0};
  auto o = f.options();
  o.hooks.low_block = [&](const fs::path&, const std::atomic<bool>& cancel) {
    // The worker is held in the first block of x until cancelled, so it cannot complete the sketch
    // before the click on x arrives.
    if (reached++ == 0) wait_until([&] { return cancel.load(); });
  };
  auto svc = PreviewService::start_with(f.cache, o);
  svc->background({x});
  f.advance(150ms);
  ASSERT_TRUE(wait_until([&] { return reached == 1; }));
  auto [cb, fut] = answer<SketchResult>();
  svc->sketch_watched(x, nullptr, std::move(cb));
  EXPECT_TRUE(got(fut));
  ASSERT_TRUE(wait_until([&] { return svc->background_pending() == 0; }));
  EXPECT_EQ(svc->stats().low_finished, 0u);
  EXPECT_TRUE(svc->store()->has(cache::Key::of(x)));  // stored by the pass
}

std::uint64_t cache_file_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : cache::entries(dir)) n += e.size;
  return n;
}

TEST(ServiceClear, WithAndWithoutAStore) {
  for (const bool with_store : {true, false}) {
    SCOPED_TRACE(with_store);
    Fixture f;
    // A folder where the database file belongs keeps the store from opening.
    if (!with_store) fs::create_directories(f.dir / "cache" / "sketches.db");
    const auto a = f.sound("a.wav", kSecond);
    auto svc = PreviewService::start_with(f.cache, f.options());
    // The file need not exist: the clock is not advanced here, so the entry stays in the queue for
    // clear_derived to drop.
    svc->background({f.dir / "queued.wav"});
    auto [cb, fut] = answer<SketchResult>();
    svc->sketch_watched(a, nullptr, std::move(cb));
    ASSERT_TRUE(got(fut));
    const auto files = cache_file_bytes(f.cache->dir());
    ASSERT_GT(files, 0u);
    const auto freed = svc->clear_derived();
    if (with_store) {
      // With a store the result may count more than the cache files, hence "at least"; without one
      // it must equal their size.
      EXPECT_GE(freed, files);
      EXPECT_FALSE(svc->store()->has(cache::Key::of(a)));
    } else {
      EXPECT_EQ(freed, files);
    }
    EXPECT_EQ(cache_file_bytes(f.cache->dir()), 0u);
    EXPECT_EQ(svc->background_pending(), 0u);
  }
}

}  // namespace

namespace {

// ThreadSanitizer starts a thread of its own with the process's first one: start one first so the
// count before and after a service compares only the service's threads.
int threads_now() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  return static_cast<int>(ks_bench::status_kib("Threads:"));
}

// The stop is seen through the idle job's cancel flag, which only the stop raises here; the
// window thread is held in a callback until then, so the tasks behind it are still queued.
TEST(ServiceStop, QueuedTasksRunWaitingCallbacksAreReleasedThreadsJoin) {
  Fixture f;
  const auto l = f.sound("l.wav", 2 * kSecond);
  const auto m = f.sound("m.wav", kSecond);
  const auto a = f.sound("a.wav", kSecond);
  // With the details of m in memory, its window, sketch and sync requests need no pass and are
  // left to the window thread alone.
  ASSERT_TRUE(f.cache->details_with(m, {}));
  // Taken before the service exists, as the baseline for the last check.
  const int before = threads_now();
  Gate window_gate;
  std::atomic<int> low_held{0};
  std::atomic<int> pass_held{0};
  auto o = f.options();
  o.hooks.low_block = [&](const fs::path&, const std::atomic<bool>& cancel) {
    if (low_held++ == 0) {
      // The chain of the stop: reset() raises this flag, the hook opens the window gate, the
      // window thread leaves its callback and then works off the tasks queued behind it.
      wait_until([&] { return cancel.load(); });
      window_gate.open();
    }
  };
  o.hooks.pass_block = [&](const fs::path&, const std::atomic<bool>& cancel) {
    ++pass_held;
    // This pass ends only by a cancel, so the callback for a is still waiting when the stop comes.
    wait_until([&] { return cancel.load(); });
  };
  auto svc = PreviewService::start_with(f.cache, o);
  svc->background({l});
  f.advance(150ms);
  ASSERT_TRUE(wait_until([&] { return low_held == 1; }));

  std::atomic<bool> in_window{false};
  auto [on_w, fw] = answer<WindowResult>();
  svc->window(m, {0, kSecond, 10, false}, [&, on_w = std::move(on_w)](WindowResult r) mutable {
    in_window = true;
    // Blocks the window thread itself, so the sketch and sync requests made next pile up behind
    // this callback.
    window_gate.wait();
    on_w(std::move(r));
  });
  ASSERT_TRUE(wait_until([&] { return in_window.load(); }));
  auto [on_s, fs_] = answer<SketchResult>();
  svc->sketch_watched(m, nullptr, std::move(on_s));
  auto [on_y, fy] = answer<SyncResult>();
  svc->sync_point(m, 0, kSecond, {}, std::move(on_y));
  auto [on_a, fa] = answer<SketchResult>();
  svc->sketch_watched(a, nullptr, std::move(on_a));
  ASSERT_TRUE(wait_until([&] { return pass_held == 1; }));

  std::thread stopper([&] { svc.reset(); });
  // Once the stopper has been joined the service is gone, so the answers below must already be
  // there.
  stopper.join();
  EXPECT_TRUE(got(fw));
  EXPECT_TRUE(got(fs_));
  EXPECT_TRUE(got(fy));
  ASSERT_EQ(fa.wait_for(0s), std::future_status::ready);  // answered Cancelled or released
  // Either outcome is accepted: an answer of cancelled, or a callback destroyed uncalled, which
  // breaks the promise.
  try {
    EXPECT_TRUE(cancelled(fa.get()));
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
  EXPECT_EQ(threads_now(), before);
}

// As above, the idle job's cancel flag tells that the stop has begun: only then is the first
// pass of a let go, so the pass thread sees the stop before it could start the second.
TEST(ServiceStop, AWaitingPendingPassIsReleasedUnrun) {
  Fixture f;
  const auto l = f.sound("l.wav", 2 * kSecond);
  const auto a = f.sound("a.wav", kSecond);
  const auto b = f.sound("b.wav", kSecond);
  std::atomic<bool> stopping{false};
  std::atomic<int> low_held{0};
  std::atomic<int> reached{0};
  auto o = f.options();
  o.hooks.low_block = [&](const fs::path&, const std::atomic<bool>& cancel) {
    if (low_held++ == 0) {
      wait_until([&] { return cancel.load(); });
      stopping = true;
    }
  };
  o.hooks.pass_block = [&](const fs::path&, const std::atomic<bool>&) {
    // The wait is for `stopping` and not for the pass's own cancel flag, which the click on b
    // raises well before the stop.
    if (reached++ == 0) wait_until([&] { return stopping.load(); });
  };
  auto svc = PreviewService::start_with(f.cache, o);
  svc->background({l});
  f.advance(150ms);
  ASSERT_TRUE(wait_until([&] { return low_held == 1; }));
  auto [cb1, f1] = answer<SketchResult>();
  svc->sketch_watched(a, nullptr, std::move(cb1));
  ASSERT_TRUE(wait_until([&] { return reached == 1; }));
  auto [cb2, f2] = answer<SketchResult>();
  svc->sketch_watched(b, nullptr, std::move(cb2));
  auto [cb3, f3] = answer<SketchResult>();
  svc->sketch_watched(a, nullptr, std::move(cb3));  // a second pass of a waits in the queue
  EXPECT_TRUE(cancelled(got(f1)));
  EXPECT_TRUE(cancelled(got(f2)));
  svc.reset();
  EXPECT_TRUE(broken(f3));
  // Only the first pass of a entered the hook: b was cancelled before its pass ran, and the second
  // request for a was released at the stop.
  EXPECT_EQ(reached, 1);
}

TEST(ServiceStop, AQuickThreadMayOutliveTheService) {
  Fixture f;
  const auto a = f.sound("a.wav", 25 * kSecond);
  auto o = f.options();
  o.quick_threads = 2;
  auto gate = std::make_shared<Gate>();
  // A token held only by the hook. Once `alive` is reset and the options are moved into the
  // service, `probe` expires when the last holder of the hook is gone, which shows how long the
  // service's state lives.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> probe = alive;
  o.hooks.quick_start = [gate, alive](const fs::path&) { gate->wait(); };
  alive.reset();
  auto svc = PreviewService::start_with(f.cache, std::move(o));
  auto watcher = std::make_shared<const std::function<void(const ks_audio::sketch::Sketch&)>>([](const auto&) {});
  auto [cb, fut] = answer<SketchResult>();
  svc->sketch_watched(a, watcher, std::move(cb));
  // The stop must return although the quick thread still waits at the gate; a stop that joined
  // that thread would sit here until the gate gives up.
  svc.reset();
  EXPECT_FALSE(probe.expired());  // the quick thread still holds the state
  gate->open();
  EXPECT_TRUE(wait_until([&] { return probe.expired(); }));
}

}  // namespace
