// spot_fixture.hpp: what the spot tests share: sound files to spot from, and the mock workstation
// behind switches that make one of its operations fail.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ks_core/testing/tools.hpp"
#include "ks_daw/adapter.hpp"
#include "ks_daw/error.hpp"
#include "ks_daw/mock/mock_daw.hpp"
#include "ks_media/testing/media_fixture.hpp"

namespace kestrun::testing {

// `frames` frames of a 16-bit tone at `rate`, each channel at a pitch of its own (half a second
// of stereo 48 kHz by default); makes the parent folders first.
inline void write_tone(const std::filesystem::path& path, std::uint16_t channels = 2, std::uint32_t frames = 24000,
                       std::uint32_t rate = 48000) {
  ks_test::Bytes data;
  data.reserve(std::size_t{frames} * channels * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (std::uint16_t c = 0; c < channels; ++c) {
      const auto v = static_cast<std::int16_t>(8000.0 * std::sin(0.01 * i * (c + 1)));
      const auto s = ks_test::le16(static_cast<std::uint16_t>(v));
      data.insert(data.end(), s.begin(), s.end());
    }
  }
  using ks_test::operator+;
  std::filesystem::create_directories(path.parent_path());
  const auto block = static_cast<std::uint16_t>(2 * channels);
  ks_test::write_file(path, ks_test::wave(ks_test::chunk("fmt ", ks_test::fmt(channels, rate, block, 16)) +
                                          ks_test::chunk("data", data)));
}

// The mock workstation, with switches that tests flip while it works: the neighbour query or the
// fades fail with a PTSL error, a connect fails as if Pro Tools had gone, and a hook runs right
// after each placement. Everything else is the mock's.
class SwitchableDaw final : public ks_daw::DawAdapter {
 public:
  explicit SwitchableDaw(std::shared_ptr<const ks_daw::mock::MockDaw> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> refuse_neighbours{false};
  std::atomic<bool> refuse_fades{false};
  std::atomic<bool> refuse_connect{false};
  std::function<void()> after_spot;  // set before the spot starts

  ks_daw::DawResult<ks_daw::DawSession> connect() const override {
    if (refuse_connect) return failed<ks_daw::DawSession>(ks_daw::DawError::not_running("выключен тестом"));
    return inner_->connect();
  }
  ks_daw::DawResult<std::vector<ks_daw::TimelineRange>> occupied(ks_daw::TrackRef t) const override {
    if (refuse_neighbours) return failed<std::vector<ks_daw::TimelineRange>>(refusal("GetTrackClips"));
    return inner_->occupied(std::move(t));
  }
  ks_daw::DawResult<std::vector<std::string>> fades(ks_daw::FadeJob j) const override {
    if (refuse_fades) return failed<std::vector<std::string>>(refusal("CreateFadesBasedOnPreset"));
    return inner_->fades(std::move(j));
  }
  ks_daw::DawResult<ks_daw::SpotResult> spot(ks_daw::SpotRequest r) const override { return placed(std::move(r)); }
  // clang-format off
  ks_daw::DawResult<std::string> session_path() const override { return inner_->session_path(); }
  ks_daw::DawResult<ks_daw::TimelineSelection> cursor() const override { return inner_->cursor(); }
  ks_daw::DawResult<ks_daw::TrackRef> target_track() const override { return inner_->target_track(); }
  ks_daw::DawResult<ks_daw::Preparation> prepare() const override { return inner_->prepare(); }
  ks_daw::DawResult<void> restore_selection(std::uint64_t a, std::uint64_t b) const override { return inner_->restore_selection(a, b); }
  ks_daw::DawResult<std::vector<ks_daw::NavTrack>> track_list() const override { return inner_->track_list(); }
  ks_daw::DawResult<std::vector<std::string>> selected_track_names() const override { return inner_->selected_track_names(); }
  ks_daw::DawResult<std::vector<ks_daw::IndexedTrack>> selected_tracks_indexed() const override { return inner_->selected_tracks_indexed(); }
  ks_daw::DawResult<void> select_track(std::string n) const override { return inner_->select_track(std::move(n)); }
  ks_daw::DawResult<std::vector<std::uint64_t>> clip_boundaries(std::string n) const override { return inner_->clip_boundaries(std::move(n)); }
  // clang-format on

 private:
  static ks_daw::DawError refusal(std::string_view command) {
    return ks_daw::DawError::command("нет ответа", command, 7);
  }
  template <class T>
  static ks_daw::DawResult<T> failed(ks_daw::DawError error) {
    co_return std::unexpected(std::move(error));
  }
  ks_daw::DawResult<ks_daw::SpotResult> placed(ks_daw::SpotRequest r) const {
    auto placing = inner_->spot(std::move(r));
    auto done = co_await std::move(placing);
    if (done && after_spot) after_spot();
    co_return done;
  }
  std::shared_ptr<const ks_daw::mock::MockDaw> inner_;
};

}  // namespace kestrun::testing
