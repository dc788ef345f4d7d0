// ks_playback/player.hpp: the preview player. It auditions one sound at a time on the system's
// default output device, driven by one control thread: every play, seek, stop, channel change and
// setting comes from it, and it calls tick() about every 33 ms. Everything is prepared on that
// thread; finished voices go to the audio callback through the voice ring and come back through
// the return ring to be freed here, so the audio path never locks or allocates.
//
//   auto player = Player::create(std::make_shared<output::CubebHost>());
//   player->ensure_output();                 // so that the first play starts at once
//   player->play(std::move(source), 0);
//   every ~33 ms: player->tick();           // device follow, idle pause, freeing old voices
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ks_audio/decode.hpp"
#include "ks_core/channels.hpp"
#include "ks_playback/engine.hpp"
#include "ks_playback/error.hpp"
#include "ks_playback/mixer.hpp"
#include "ks_playback/output.hpp"

namespace ks_playback::engine {

// 0 at or below −60 dB and for a value that is not finite, else 10^(min(dB, 12) / 20).
[[nodiscard]] float gain_from_db(float db) noexcept;

// The fade of a start or replacement: rate × ms / 1000 frames, halves rounded up, at least 1
// (0 only when `click_guard_ms` is 0), at most 2^32 − 1.
[[nodiscard]] std::uint32_t fade_frames(std::uint32_t output_rate, std::uint32_t click_guard_ms) noexcept;

// Where a play begins and whether it loops.
struct LoopPlan {
  FeedMode mode = FeedMode::once;
  LoopSpan loop;                   // loop modes only
  std::uint64_t feeder_start = 0;  // loop modes: where the feeder begins along the loop
  std::uint64_t shown = 0;         // the position reported at the start
  friend bool operator==(const LoopPlan&, const LoopPlan&) = default;
};

// The loop decision for a start `start` (already resolved for reverse) in a file of `frames`
// frames: the region (either order) is cut to the file; it loops when at least 8 frames remain and
// the start lies before its end in the playing direction.
[[nodiscard]] LoopPlan plan_loop(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& region,
                                 std::uint64_t frames, std::uint64_t start, bool reverse,
                                 std::uint32_t source_rate) noexcept;

class Player {
 public:
  using Clock = std::function<std::uint64_t()>;  // monotonic milliseconds
  using Region = std::pair<std::uint64_t, std::uint64_t>;

  static constexpr std::uint64_t kFollowEveryMs = 500;
  static constexpr std::uint64_t kIdlePauseMs = 120000;
  // A stream that stops being called back while a sound plays is rebuilt: the first of a run at
  // once, each further one after a wait that doubles from kReopenFirstMs up to kReopenMostMs. The
  // run ends once no stream stumbled for kStumblesQuietMs.
  static constexpr std::uint64_t kReopenFirstMs = 250;
  static constexpr std::uint64_t kReopenMostMs = 4000;
  static constexpr std::uint64_t kStumblesQuietMs = 10000;

  // The open output stream and the player's ends of its rings.
  struct Output {
    mixer::VoiceProducer voices;
    mixer::ReturnConsumer returns;
    std::shared_ptr<std::atomic<bool>> stream_error;
    std::optional<std::uint64_t> idle_since;
    bool paused = false;
    bool stumble_seen = false;  // tick() has taken this stream's error into the run of stumbles
    std::unique_ptr<output::OutputStream> stream;  // last: it goes first, ending the callbacks
  };

  // The player's record of the sound that plays. Dropping it stops its feeder.
  struct Voice {
    std::filesystem::path path;
    std::uint64_t frames = 0;
    double start = 0.0;
    std::uint32_t source_rate = 1;
    std::uint32_t output_rate = 1;
    float speed = 1.0f;
    std::uint8_t state = kStatePlaying;
    std::shared_ptr<VoiceControl> control;

    Voice() = default;
    Voice(Voice&&) noexcept = default;
    Voice& operator=(Voice&& other) noexcept;
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;
    ~Voice();
  };

  // Reads the default device and its configuration: NoDevice, Device on failure. `clock` drives
  // the device follow and the idle pause (the monotonic clock when empty).
  [[nodiscard]] static std::expected<Player, PlaybackError> create(std::shared_ptr<output::AudioHost> host,
                                                                   Clock clock = {});

  Player(Player&&) noexcept = default;
  Player& operator=(Player&&) noexcept = default;
  ~Player();

  // Starts the opened file at frame `start` with the current settings, replacing what plays.
  std::expected<void, PlaybackError> play(ks_audio::decode::Source source, std::uint64_t start);
  // The same with `pick` as the played channels (none: all), stored without restarting what plays
  // now: the new sound brings its own pick, and a file that does not open leaves the old one alone.
  std::expected<void, PlaybackError> play(ks_audio::decode::Source source, std::uint64_t start,
                                          std::optional<ks_core::channels::ChannelPick> pick);
  // Plays the current file again from `position` (nothing without a voice).
  std::expected<void, PlaybackError> seek(std::uint64_t position);
  // Fades the current sound out and forgets it.
  void stop();
  // Nothing when the pick equals the stored one; else stores it and restarts a playing voice.
  std::expected<void, PlaybackError> set_channels(std::optional<ks_core::channels::ChannelPick> pick);
  // Housekeeping: frees returned voices, follows the default device, pauses an idle stream. A
  // failed follow is tried again at the next look and then resumes the sound that played when it
  // began, unless play, seek or stop came in between.
  // A stream error while nothing plays closes the stream quietly (the next play opens one): a
  // stream with nothing to play that a busy server calls late is no lost device. While a sound
  // plays, the first stream error of a run logs WARN "поток вывода споткнулся" {error} and the
  // stream is rebuilt as kReopenFirstMs says; the further ones are counted, and when the run ends
  // WARN "поток вывода спотыкался" {count} (all of the run) is logged once, if there was more than
  // one. INFO "выход сменился" is logged for a new device and for the first rebuild of a run.
  void tick();
  // The device's description, or "неизвестное устройство".
  [[nodiscard]] std::string device_name() const;
  // Opens, rebuilds (after a stream error) or resumes the output stream.
  std::expected<Output*, PlaybackError> ensure_output();

  // Settings. speed is clamped to 0.25..4 (not finite: 1); speed and gain reach a playing voice
  // without a restart; a changed loop region, swap or reverse restarts a playing voice where it is.
  void set_speed(float speed);
  void set_gain_db(float db);
  void set_click_guard_ms(std::uint32_t ms) { click_guard_ms_ = ms; }
  std::expected<void, PlaybackError> set_loop_region(std::optional<Region> region);
  std::expected<void, PlaybackError> set_swap(bool swap);
  std::expected<void, PlaybackError> set_reverse(bool reverse);
  // Both at once: a playing voice restarts once when either changed.
  std::expected<void, PlaybackError> set_processing(bool swap, bool reverse);

  [[nodiscard]] float speed() const noexcept { return speed_; }
  [[nodiscard]] float gain_db() const noexcept { return gain_db_; }
  [[nodiscard]] std::uint32_t click_guard_ms() const noexcept { return click_guard_ms_; }
  [[nodiscard]] const std::optional<Region>& loop_region() const noexcept { return loop_region_; }
  [[nodiscard]] bool swap() const noexcept { return swap_; }
  [[nodiscard]] bool reverse() const noexcept { return reverse_; }
  [[nodiscard]] const std::optional<ks_core::channels::ChannelPick>& pick() const noexcept { return pick_; }

  [[nodiscard]] const std::optional<Voice>& voice() const noexcept { return voice_; }
  [[nodiscard]] const Output* output() const noexcept { return output_ ? &*output_ : nullptr; }
  [[nodiscard]] output::DeviceId device() const noexcept { return device_; }
  [[nodiscard]] const std::optional<std::string>& device_uid() const noexcept { return uid_; }
  [[nodiscard]] std::uint32_t output_rate() const noexcept { return rate_; }
  [[nodiscard]] std::uint16_t output_channels() const noexcept { return channels_; }

 private:
  Player(std::shared_ptr<output::AudioHost> host, Clock clock) : host_(std::move(host)), clock_(std::move(clock)) {}

  // A device follow that has not yet succeeded: what it restores once a try does.
  struct PendingFollow {
    bool had_output = false;
    std::optional<std::pair<std::filesystem::path, std::uint64_t>> resume;
  };

  void forget_resume() noexcept;
  std::expected<void, PlaybackError> start_voice(ks_audio::decode::Source source, std::uint64_t start);
  [[nodiscard]] bool playing() const noexcept;
  void take_config(const output::DeviceConfig& config) noexcept;
  void drain_returns() noexcept;
  std::expected<void, PlaybackError> restart_if_playing();
  void follow_default_device(bool stream_error);
  void note_stumble(std::uint64_t now);
  std::expected<void, PlaybackError> move_to_default();

  std::shared_ptr<output::AudioHost> host_;
  Clock clock_;
  std::optional<Region> loop_region_;
  std::optional<Voice> voice_;
  std::optional<ks_core::channels::ChannelPick> pick_;
  std::optional<std::string> uid_;
  std::optional<std::uint64_t> last_check_;
  std::optional<PendingFollow> follow_;
  std::optional<Output> output_;
  // Shared with the streams' error callbacks, which run on the streams' threads.
  struct Stumbles {
    std::atomic<bool> sounding{false};   // a sound plays (as the last tick or play saw it)
    std::atomic<std::uint32_t> count{0};  // stream errors while sounding, in this run
  };
  std::shared_ptr<Stumbles> stumbles_ = std::make_shared<Stumbles>();
  std::optional<std::uint64_t> last_stumble_;  // when tick() last took a stream error into the run
  std::optional<std::uint64_t> reopen_at_;     // the run's next rebuild is not before this
  std::uint64_t reopen_wait_ = kReopenFirstMs;
  output::DeviceId device_ = 0;
  std::uint16_t channels_ = 2;
  std::uint32_t rate_ = 48000;
  float speed_ = 1.0f;
  float gain_db_ = 0.0f;
  std::uint32_t click_guard_ms_ = 5;
  bool swap_ = false;
  bool reverse_ = false;
  output::SampleFormat format_ = output::SampleFormat::f32;
};

}  // namespace ks_playback::engine
