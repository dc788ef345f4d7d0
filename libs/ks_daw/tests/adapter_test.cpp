/*
 * Checks that one workstation backend, held through a shared pointer to its abstract const
 * interface, can answer several coroutine tasks at once. A fixed backend gives the same answers
 * whoever asks and counts its calls. Eight tasks on four workers each make four calls in sequence,
 * pack what they saw into a record and hand it back through a promise. The test thread waits on
 * the futures, compares each record with the fixed answers and finally checks the total call
 * count.
 */
#include "ks_daw/adapter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <type_traits>

#include "ks_runtime/runtime.hpp"
#include "print.hpp"

namespace {

using ks_daw::DawError;
using ks_daw::DawResult;

// Tasks hold a backend only as a pointer to this interface, and deleting one through a base
// pointer is defined only when the destructor is virtual.
static_assert(std::is_abstract_v<ks_daw::DawAdapter>);
static_assert(std::has_virtual_destructor_v<ks_daw::DawAdapter>);

// A backend whose every answer is fixed; `calls` counts operations from all tasks.
class FixedAdapter final : public ks_daw::DawAdapter {
 public:
  // Mutable because the operations are const, atomic because tasks on different workers increment
  // it at the same time; a plain int would be a data race.
  mutable std::atomic<int> calls{0};

  DawResult<ks_daw::DawSession> connect() const override {
    ++calls;
    co_return std::unexpected(DawError::not_running("нет ответа"));
  }
  DawResult<std::string> session_path() const override {
    ++calls;
    co_return "/s/Demo.ptx";
  }
  DawResult<ks_daw::TimelineSelection> cursor() const override {
    ++calls;
    co_return ks_daw::TimelineSelection{10, 20};
  }
  DawResult<ks_daw::TrackRef> target_track() const override {
    ++calls;
    co_return std::unexpected(DawError::no_track_selected());
  }
  DawResult<ks_daw::Preparation> prepare() const override {
    ++calls;
    co_return std::unexpected(DawError::shuffle());
  }
  DawResult<std::vector<ks_daw::TimelineRange>> occupied(ks_daw::TrackRef) const override {
    ++calls;
    co_return std::vector<ks_daw::TimelineRange>{{0, 5}};
  }
// g++ 12 under ThreadSanitizer takes Asio's sized frame delete for a mismatch with its frame new
// here (a known g++ false positive of -Wmismatched-new-delete on coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  DawResult<ks_daw::SpotResult> spot(ks_daw::SpotRequest request) const override {
    ++calls;
    co_return std::unexpected(DawError::import_failed(request.file.string(), "нет файла"));
  }
#pragma GCC diagnostic pop
  // Echoes the names from the job instead of a fixed list, so the caller sees that its own job
  // came through the by-value parameter.
  DawResult<std::vector<std::string>> fades(ks_daw::FadeJob job) const override {
    ++calls;
    co_return job.presets();
  }
  DawResult<void> restore_selection(std::uint64_t, std::uint64_t) const override {
    ++calls;
    co_return std::expected<void, DawError>();
  }
  DawResult<std::vector<ks_daw::NavTrack>> track_list() const override {
    ++calls;
    co_return std::vector<ks_daw::NavTrack>{};
  }
  DawResult<std::vector<std::string>> selected_track_names() const override {
    ++calls;
    co_return std::vector<std::string>{"SFX 1"};
  }
  DawResult<std::vector<ks_daw::IndexedTrack>> selected_tracks_indexed() const override {
    ++calls;
    co_return std::vector<ks_daw::IndexedTrack>{{"SFX 1", 3}, {"SFX 2", std::nullopt}};
  }
  DawResult<void> select_track(std::string) const override {
    ++calls;
    co_return std::expected<void, DawError>();
  }
  DawResult<std::vector<std::uint64_t>> clip_boundaries(std::string) const override {
    ++calls;
    co_return std::vector<std::uint64_t>{0, 48000};
  }
};

// What one task saw through the interface.
struct Seen {
  std::string path;
  DawError refused;
  std::vector<ks_daw::IndexedTrack> indexed;
  std::vector<std::string> presets;
};

// Both pointers are taken by value so that the coroutine frame shares ownership; the task may
// still run after the loop turn that spawned it, when references to that turn's locals would
// dangle.
ks_runtime::Task<void> use(std::shared_ptr<const ks_daw::DawAdapter> daw, std::shared_ptr<std::promise<Seen>> out) {
  Seen seen;
  seen.path = *co_await daw->session_path();
  seen.refused = (co_await daw->prepare()).error();
  seen.indexed = *co_await daw->selected_tracks_indexed();
  ks_daw::FadeJob job;
  // An op with no preset, so the job has to report its substitute text for the missing name.
  job.ops.push_back({std::nullopt, 0, 1, ks_daw::FadeKind::in});
  seen.presets = *co_await daw->fades(std::move(job));
  // Comes last, so a ready future means that all four calls of this task are already counted.
  out->set_value(std::move(seen));
}

TEST(DawAdapter, OneSharedBackendServesSeveralTasksAtOnce) {
  auto fixed = std::make_shared<FixedAdapter>();
  const std::shared_ptr<const ks_daw::DawAdapter> daw = fixed;
  ks_runtime::RuntimeOptions options;
  options.workers = 4;
  ks_runtime::Runtime rt(options);
  std::vector<std::future<Seen>> results;
  for (int i = 0; i < 8; ++i) {
    auto promise = std::make_shared<std::promise<Seen>>();
    // The future has to be taken before the next line moves the promise pointer into the task.
    results.push_back(promise->get_future());
    rt.spawn_detached("test", use(daw, std::move(promise)));
  }
  for (auto& r : results) {
    // The time limit turns a stuck task into a test failure; get() alone would block for good.
    ASSERT_EQ(r.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto seen = r.get();
    EXPECT_EQ(seen.path, "/s/Demo.ptx");
    EXPECT_EQ(seen.refused, DawError::shuffle());
    EXPECT_EQ(seen.indexed, (std::vector<ks_daw::IndexedTrack>{{"SFX 1", 3}, {"SFX 2", std::nullopt}}));
    EXPECT_EQ(seen.presets, std::vector<std::string>{"последние настройки"});
  }
  // Eight tasks with four calls each make 32. The count is read through the concrete pointer, as
  // the interface has no such member.
  EXPECT_EQ(fixed->calls.load(), 32);
}

}  // namespace
