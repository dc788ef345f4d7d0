// held_daw.hpp: the mock workstation with a slow track selection, for tests of joystick presses.
// Every select_track first waits `hold` on a clock the test moves (the host's manual clock), so a
// step stays in flight while more presses arrive. The test may also say which tracks the
// workstation reports as selected (until the next selection) and which clip boundaries every
// track has. Everything else is the MockDaw's, whose call log and failures stay reachable.
//
//   auto daw = std::make_shared<HeldDaw>();
//   CommandHost host(on_clock(daw));
//   daw->hold_on(host.clock());
#pragma once

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ks_daw/adapter.hpp"
#include "ks_daw/mock/mock_daw.hpp"
#include "ks_runtime/clock.hpp"

namespace kestrun::testing {

class HeldDaw final : public ks_daw::DawAdapter {
 public:
  static constexpr std::chrono::milliseconds kHold{200};

  HeldDaw() : mock_(std::make_shared<ks_daw::mock::MockDaw>(std::make_shared<const ks_runtime::SteadyClock>())) {}

  // Before the first selection; `clock` must outlive the calls.
  void hold_on(const ks_runtime::Clock& clock) { clock_ = &clock; }
  [[nodiscard]] ks_daw::mock::MockDaw& mock() { return *mock_; }
  // The names the workstation reports as selected, until a selection replaces them.
  void report_selected(std::vector<std::string> names) {
    const std::lock_guard lock(mutex_);
    selected_ = std::move(names);
  }
  void set_boundaries(std::vector<std::uint64_t> boundaries) {
    const std::lock_guard lock(mutex_);
    boundaries_ = std::move(boundaries);
  }
  // select_track calls begun.
  [[nodiscard]] std::size_t selects() const { return selects_.load(); }

  ks_daw::DawResult<ks_daw::DawSession> connect() const override { return mock_->connect(); }
  ks_daw::DawResult<std::string> session_path() const override { return mock_->session_path(); }
  ks_daw::DawResult<ks_daw::TimelineSelection> cursor() const override { return mock_->cursor(); }
  ks_daw::DawResult<ks_daw::TrackRef> target_track() const override { return mock_->target_track(); }
  ks_daw::DawResult<ks_daw::Preparation> prepare() const override { return mock_->prepare(); }
  ks_daw::DawResult<std::vector<ks_daw::TimelineRange>> occupied(ks_daw::TrackRef track) const override {
    return mock_->occupied(std::move(track));
  }
  ks_daw::DawResult<ks_daw::SpotResult> spot(ks_daw::SpotRequest request) const override {
    return mock_->spot(std::move(request));
  }
  ks_daw::DawResult<std::vector<std::string>> fades(ks_daw::FadeJob job) const override {
    return mock_->fades(std::move(job));
  }
  ks_daw::DawResult<void> restore_selection(std::uint64_t in_time, std::uint64_t out_time) const override {
    return mock_->restore_selection(in_time, out_time);
  }
  ks_daw::DawResult<std::vector<ks_daw::NavTrack>> track_list() const override { return mock_->track_list(); }
  ks_daw::DawResult<std::vector<std::string>> selected_track_names() const override {
    return mock_->selected_track_names();
  }
  ks_daw::DawResult<std::vector<ks_daw::IndexedTrack>> selected_tracks_indexed() const override {
    auto asking = mock_->selected_tracks_indexed();
    auto answer = co_await std::move(asking);
    const std::lock_guard lock(mutex_);
    if (!answer || !selected_) co_return answer;
    std::vector<ks_daw::IndexedTrack> out;
    for (const auto& name : *selected_) {
      std::optional<std::uint32_t> index;
      for (const auto& t : ks_daw::mock::demo_tracks())
        if (t.name == name) index = t.index;
      out.emplace_back(name, index);
    }
    co_return out;
  }
  ks_daw::DawResult<void> select_track(std::string name) const override {
    ++selects_;
    if (clock_ != nullptr) {
      auto holding = clock_->sleep_for(kHold);
      co_await std::move(holding);
    }
    auto selecting = mock_->select_track(std::move(name));
    auto done = co_await std::move(selecting);
    if (done) {
      const std::lock_guard lock(mutex_);
      selected_.reset();
    }
    co_return done;
  }
  ks_daw::DawResult<std::vector<std::uint64_t>> clip_boundaries(std::string name) const override {
    auto asking = mock_->clip_boundaries(std::move(name));
    auto answer = co_await std::move(asking);
    const std::lock_guard lock(mutex_);
    if (answer && boundaries_) co_return *boundaries_;
    co_return answer;
  }

 private:
  std::shared_ptr<ks_daw::mock::MockDaw> mock_;
  const ks_runtime::Clock* clock_ = nullptr;  // set before the first call, then read-only
  mutable std::atomic<std::size_t> selects_{0};
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  mutable std::optional<std::vector<std::string>> selected_;
  std::optional<std::vector<std::uint64_t>> boundaries_;
};

}  // namespace kestrun::testing

#pragma GCC diagnostic pop
