// The audio thread must never allocate or free: a page fault or an allocator lock there is an
// audible drop-out. This file replaces the global operator new and delete for the whole test
// binary and hooks the malloc family, counting calls only on a thread flagged as the callback,
// then renders blocks with nine voices, replacements, cuts and loop seams on such a thread.
//
// The malloc family: under AddressSanitizer or ThreadSanitizer (make test, make tsan) the
// sanitizer owns malloc, so its allocator hooks are installed, which see every malloc, calloc,
// realloc, aligned allocation and free the process makes; in a build without sanitizers malloc,
// calloc, realloc, free and the aligned forms are wrapped around glibc's own entry points.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <variant>

#include "ks_playback/cubeb_host.hpp"
#include "ks_playback/mixer.hpp"
#include "playback_fixture.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KS_COUNT_WITH_SANITIZER_HOOKS 1
// From the sanitizers' allocator interface (its header is not installed with g++ 12 here). The
// hooks run inside the sanitizer's allocator on the allocating thread.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

thread_local bool t_counting = false;
std::atomic<std::uint64_t> g_news{0};
std::atomic<std::uint64_t> g_deletes{0};
std::atomic<std::uint64_t> g_mallocs{0};
std::atomic<std::uint64_t> g_frees{0};

void count(std::atomic<std::uint64_t>& counter) noexcept {
  if (t_counting) counter.fetch_add(1, std::memory_order_relaxed);
}

void* counted_new(std::size_t size, std::size_t align = 0) {
  count(g_news);
  for (;;) {
    void* p = align == 0 ? std::malloc(size == 0 ? 1 : size)
                         : std::aligned_alloc(align, (std::max<std::size_t>(size, 1) + align - 1) / align * align);
    if (p) return p;
    const auto handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void counted_delete(void* p) noexcept {
  if (!p) return;
  count(g_deletes);
  std::free(p);
}

#ifdef KS_COUNT_WITH_SANITIZER_HOOKS
void on_malloc(const volatile void*, std::size_t) { count(g_mallocs); }
void on_free(const volatile void* p) {
  if (p) count(g_frees);
}
[[maybe_unused]] const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_new(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_new(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n, static_cast<std::size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n, static_cast<std::size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_delete(p); }

#ifndef KS_COUNT_WITH_SANITIZER_HOOKS
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) noexcept {
  count(g_mallocs);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  count(g_mallocs);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) noexcept {
  count(g_mallocs);
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  count(g_mallocs);
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) noexcept {
  count(g_mallocs);
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  count(g_mallocs);
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) noexcept {
  if (p) count(g_frees);
  __libc_free(p);
}
}
#endif

namespace {

using namespace ks_playback_test;
using ks_playback::engine::FeederJob;
using ks_playback::engine::FeedMode;
using ks_playback::engine::LiveVoice;
using ks_playback::engine::LoopSpan;
using ks_playback::engine::VoiceControl;
using ks_playback::mixer::Mixer;
using ks_playback::mixer::RenderCallback;

struct Counts {
  std::uint64_t news, deletes, mallocs, frees;
  static Counts now() { return {g_news.load(), g_deletes.load(), g_mallocs.load(), g_frees.load()}; }
};

// The audio thread of a test, with counting on. It renders 512-frame blocks only as the test
// grants them, so fades advance with the test's steps rather than with the machine's speed.
class CallbackThread {
 public:
  explicit CallbackThread(RenderCallback& cb) : cb_(cb), device_(2 * 512) {
    thread_ = std::thread([this] {
      t_counting = true;
      while (!quit_.load(std::memory_order_acquire)) {
        if (granted_.load(std::memory_order_acquire) == done_.load(std::memory_order_relaxed)) {
          std::this_thread::yield();
          continue;
        }
        cb_.render(std::span(device_), 0, 0);
        std::size_t sounding = cb_.mixer().current() ? 1u : 0u;
        for (std::size_t s = 0; s < Mixer::kSlots; ++s) sounding += cb_.mixer().fading(s) ? 1u : 0u;
        most_voices_ = std::max(most_voices_, sounding);
        done_.fetch_add(1, std::memory_order_release);
      }
      t_counting = false;  // the thread's own teardown frees its start-up state
    });
  }
  ~CallbackThread() { join(); }
  void join() {
    quit_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }
  // Lets `n` more blocks be rendered and waits (bounded) until they have been.
  bool run_blocks(std::uint64_t n) {
    const auto until = granted_.fetch_add(n, std::memory_order_release) + n;
    return eventually([&] { return done_.load(std::memory_order_acquire) >= until; });
  }
  [[nodiscard]] std::size_t most_voices() const { return most_voices_; }  // after join()

 private:
  RenderCallback& cb_;
  std::vector<float> device_;
  std::atomic<bool> quit_{false};
  std::atomic<std::uint64_t> granted_{0};
  std::atomic<std::uint64_t> done_{0};
  std::size_t most_voices_ = 0;
  std::thread thread_;
};

TEST(AllocationCounter, SeesEveryKindOnAFlaggedThreadOnly) {
  const auto before = Counts::now();
  std::thread([] {
    t_counting = true;
    static void* volatile sink = nullptr;
    sink = ::operator new(24);
    ::operator delete(sink);
    sink = std::malloc(32);
    std::free(sink);
    sink = std::calloc(4, 8);
    std::free(sink);
    t_counting = false;
  }).join();
  auto unflagged = std::make_unique<int>(1);
  const auto after = Counts::now();
  EXPECT_EQ(after.news - before.news, 1u);
  EXPECT_EQ(after.deletes - before.deletes, 1u);
  // operator new goes through malloc, so the family sees it as well.
  EXPECT_EQ(after.mallocs - before.mallocs, 3u);
  EXPECT_EQ(after.frees - before.frees, 3u);
}

// One play as the player would build it: a looping feeder thread and its voice.
struct Play {
  std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();
  std::shared_ptr<VoiceControl> control;
  ExitLatch latch;
};

constexpr LoopSpan kShortLoop{100, 2600, 60};  // a seam every 2440 frames

std::optional<LiveVoice> start_play(Play& play, float speed) {
  play.control = std::make_shared<VoiceControl>(0, speed, 0.8f);
  auto [tx, rx] = ks_playback::ring::make_ring<float>(ks_playback::ring::sample_ring_capacity(48000, 2));
  FeederJob job;
  job.source = std::make_unique<MemorySource>(50000, 2, play.log);
  job.gains = {{1.0f, 0.0f}, {0.0f, 1.0f}};
  job.mode = FeedMode::loop_forward;
  job.loop = kShortLoop;
  job.control = play.control;
  job.ring = std::move(tx);
  job.output_channels = 2;
  if (!ks_playback::engine::spawn_feeder(std::move(job), play.latch.hook())) return std::nullopt;
  eventually([&] { return play.control->ready(); }, std::chrono::milliseconds(15));
  LiveVoice::Config config;
  config.control = play.control;
  config.channels = 2;
  config.source_rate = 44100;
  config.output_rate = 48000;
  config.frames = 50000;
  config.loop = kShortLoop;
  config.fade_in = 240;
  return LiveVoice(std::move(config), std::move(rx));
}

TEST(RealtimeCallback, RendersNineVoicesWithoutAllocatingOrFreeing) {
  auto [voices_tx, voices_rx] = ks_playback::mixer::make_voice_ring();
  auto [returns_tx, returns_rx] = ks_playback::mixer::make_return_ring();
  RenderCallback cb(Mixer(2, 48000), std::move(voices_rx), std::move(returns_tx));
  std::vector<std::unique_ptr<Play>> plays;
  std::size_t handed_back = 0;
  auto drain_returns = [&] {
    while (auto v = returns_rx.try_pop()) {  // the control thread frees what comes back
      v->control()->request_stop();
      ++handed_back;
    }
  };
  auto hand_over = [&](std::optional<LiveVoice> voice, std::uint32_t fade) {
    ks_playback::mixer::VoiceEntry entry{std::move(voice), fade};
    ASSERT_TRUE(eventually([&] { return voices_tx.try_push(std::move(entry)); }));
  };

  const auto before = Counts::now();
  CallbackThread audio(cb);
  // Long fades keep nine voices sounding; the ninth replacement onwards evicts the quietest.
  for (int i = 0; i < 14; ++i) {
    plays.push_back(std::make_unique<Play>());
    auto voice = start_play(*plays.back(), 0.5f + 0.2f * static_cast<float>(i % 8));
    ASSERT_TRUE(voice);
    hand_over(std::move(voice), 48000);
    ASSERT_TRUE(audio.run_blocks(3));
    drain_returns();
  }
  ASSERT_TRUE(audio.run_blocks(20));  // long enough for the loops to pass their seams
  hand_over(std::nullopt, 0);         // the cut: every fading voice comes back at once
  ASSERT_TRUE(audio.run_blocks(3));
  for (int i = 0; i < 3; ++i) {
    plays.push_back(std::make_unique<Play>());
    hand_over(start_play(*plays.back(), 1.25f), 240);
    ASSERT_TRUE(audio.run_blocks(5));
    drain_returns();
  }
  hand_over(std::nullopt, 240);
  ASSERT_TRUE(audio.run_blocks(5));
  audio.join();
  const auto after = Counts::now();
  drain_returns();

  EXPECT_EQ(after.news - before.news, 0u);
  EXPECT_EQ(after.deletes - before.deletes, 0u);
  EXPECT_EQ(after.mallocs - before.mallocs, 0u);
  EXPECT_EQ(after.frees - before.frees, 0u);
  EXPECT_EQ(cb.mixer().dropped(), 0u);
  EXPECT_EQ(audio.most_voices(), 9u);
  EXPECT_GE(handed_back, 14u);

  for (auto& play : plays) play->control->request_stop();
  for (auto& play : plays) ASSERT_TRUE(play->latch.wait_for(std::chrono::milliseconds(1000)));
  const auto seams = std::ranges::count_if(plays, [](const auto& p) {
    const auto reads = p->log->snapshot();
    return std::ranges::find(reads, Range{kShortLoop.end - kShortLoop.seam, kShortLoop.end}) != reads.end();
  });
  EXPECT_GT(seams, 0) << "the loops reached their seams while playing";
}

// The one exception: with nobody draining the return ring, the callback frees voices itself.
// That frees (and is counted by the mixer) but still never allocates.
TEST(RealtimeCallback, FullReturnRingIsTheOnlyFree) {
  auto [voices_tx, voices_rx] = ks_playback::mixer::make_voice_ring();
  auto [returns_tx, returns_rx] = ks_playback::mixer::make_return_ring();
  RenderCallback cb(Mixer(2, 48000), std::move(voices_rx), std::move(returns_tx));
  const auto before = Counts::now();
  CallbackThread audio(cb);
  for (int i = 0; i < 40; ++i) {
    LiveVoice::Config config;
    config.channels = 2;
    config.frames = 1000;
    auto [voice, rig] = make_voice(config, 4096, std::vector<float>(4096, 0.5f));
    ks_playback::mixer::VoiceEntry entry{std::move(voice), 0};
    ASSERT_TRUE(voices_tx.try_push(std::move(entry)));
    ASSERT_TRUE(audio.run_blocks(1));
  }
  ASSERT_TRUE(audio.run_blocks(2));
  audio.join();
  const auto after = Counts::now();
  EXPECT_EQ(after.news - before.news, 0u);
  EXPECT_EQ(after.mallocs - before.mallocs, 0u);
  EXPECT_EQ(cb.mixer().dropped(), 40u - 1 - ks_playback::mixer::kReturnRingEntries);
  EXPECT_GT(after.frees - before.frees, 0u) << "each dropped voice frees its scratch";
}

// The cubeb host's data callback: a request far above the mixer's 8192-frame block is filled in
// pieces through the same render function the player installs, and still never allocates.
TEST(RealtimeCallback, SplitDeviceRequestsAreFilledWholeWithoutAllocating) {
  using ks_playback::output::DeviceBuffer;
  using ks_playback::output::SampleFormat;
  constexpr std::size_t kFrames = 20000;  // three pieces: 8192, 8192, 3616
  for (const auto format : {SampleFormat::f32, SampleFormat::i16}) {
    SCOPED_TRACE(ks_playback::output::format_name(format));
    auto [voices_tx, voices_rx] = ks_playback::mixer::make_voice_ring();
    auto [returns_tx, returns_rx] = ks_playback::mixer::make_return_ring();
    auto cb = std::make_shared<RenderCallback>(Mixer(2, 48000), std::move(voices_rx), std::move(returns_tx));
    const ks_playback::output::RenderFn render = [cb](DeviceBuffer buffer, std::int64_t callback_us,
                                                      std::int64_t playback_us, ks_playback::output::Supply supply) {
      std::visit([&](auto span) { cb->render(span, playback_us, callback_us, supply); }, buffer);
    };
    LiveVoice::Config config;
    config.channels = 2;
    config.frames = 100000;
    auto [voice, rig] = make_voice(config, 2 * 30000, std::vector<float>(2 * 30000, 0.5f));
    ASSERT_TRUE(voices_tx.try_push(ks_playback::mixer::VoiceEntry{std::move(voice), 0}));
    std::vector<float> floats(2 * kFrames, -1.0f);
    std::vector<std::int16_t> shorts(2 * kFrames, -1);
    void* buffer = format == SampleFormat::f32 ? static_cast<void*>(floats.data()) : shorts.data();

    const auto before = Counts::now();
    std::thread([&] {
      t_counting = true;
      ks_playback::output::render_in_pieces(format, buffer, kFrames, 2, 48000, render, 0, 0,
                                            ks_playback::output::Supply::fed);
      t_counting = false;
    }).join();
    const auto after = Counts::now();
    EXPECT_EQ(after.news - before.news, 0u);
    EXPECT_EQ(after.deletes - before.deletes, 0u);
    EXPECT_EQ(after.mallocs - before.mallocs, 0u);
    EXPECT_EQ(after.frees - before.frees, 0u);
    for (const std::size_t frame :
         {std::size_t{0}, std::size_t{8191}, std::size_t{8192}, std::size_t{16384}, kFrames - 1}) {
      SCOPED_TRACE(frame);
      const float got = format == SampleFormat::f32 ? floats[2 * frame] : static_cast<float>(shorts[2 * frame]) / 32768;
      EXPECT_NEAR(got, 0.5f, 1e-3f);  // no piece was left silent
    }
    EXPECT_EQ(rig.control->position(), kFrames + 2);
  }
}

}  // namespace
