/*
 * Plays one source at a time on the default output device. start_voice() turns the current
 * settings into a feeder job that fills a sample ring and a LiveVoice that reads it; the voice
 * travels to the mixer through one ring and returns through another to be freed. Feeder, voice and
 * player share a VoiceControl. ensure_output() opens or resumes the stream on demand, and the
 * stream's error callback reports through shared atomics. tick() has to be called regularly: it
 * acts on those reports, follows the default device and pauses an idle stream.
 */
#include "ks_playback/player.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <type_traits>
#include <variant>

#include "ks_core/clock.hpp"
#include "ks_core/log.hpp"
#include "ks_core/mix.hpp"

namespace ks_playback::engine {
namespace {

constexpr std::string_view kTarget = "ks_playback::player";
// start_voice() polls for a ready feeder at 200 µs intervals for up to 15 ms, then goes on either
// way; a slow start is not an error.
constexpr auto kReadyWait = std::chrono::milliseconds(15);
constexpr auto kReadyNap = std::chrono::microseconds(200);

std::uint16_t clamp_channels(std::uint16_t channels) noexcept { return std::clamp<std::uint16_t>(channels, 1, 8); }

bool supported(output::SampleFormat format) noexcept {
  return format == output::SampleFormat::f32 || format == output::SampleFormat::i16 ||
         format == output::SampleFormat::u16;
}

}  // namespace

// Anything not finite, +infinity included, is silence, as is -60 dB or less. The cap at 12 dB
// limits the factor to about 3.98; -6 dB gives about 0.5.
float gain_from_db(float db) noexcept {
  if (!std::isfinite(db) || db <= -60.0f) return 0.0f;
  return std::pow(10.0f, std::min(db, 12.0f) / 20.0f);
}

// Rounds to the nearest frame: 5 ms at 44100 Hz is 220.5 and gives 221. A nonzero guard yields at
// least 1 frame, because the mixer reads 0 as a request to cut.
std::uint32_t fade_frames(std::uint32_t output_rate, std::uint32_t click_guard_ms) noexcept {
  if (click_guard_ms == 0) return 0;
  const std::uint64_t frames = (std::uint64_t{output_rate} * click_guard_ms + 500) / 1000;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(frames, 1, std::numeric_limits<std::uint32_t>::max()));
}

// Chooses between playing once and looping, and where the feeder begins. With a region of 1000 to
// 9000 and a seam of 200, a forward start at 500 is kept, while 8900 moves the feeder to 8800,
// where the seam begins, and the shown position to 1000. Backwards the rule is mirrored: 1100
// moves the feeder to 1200 and shows 9000.
LoopPlan plan_loop(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& region, std::uint64_t frames,
                   std::uint64_t start, bool reverse, std::uint32_t source_rate) noexcept {
  LoopPlan plan;
  plan.shown = start;
  if (!region) return plan;
  const auto [a, b] = *region;
  // The bounds may come in either order and are cut to the source's length. An unknown length of 0
  // therefore leaves an empty region, and the source plays once.
  const std::uint64_t p = std::min({a, b, frames});
  const std::uint64_t q = std::min(std::max(a, b), frames);
  // A start before the loop in playing direction is accepted and runs into it; a start at or past
  // its far end plays once.
  if (q - p < 8 || (reverse ? !(p < start) : !(start < q))) return plan;
  const std::uint64_t r = seam_length(source_rate, p, q);
  plan.loop = {p, q, r};
  if (!reverse) {
    plan.mode = FeedMode::loop_forward;
    plan.feeder_start = start < q - r ? start : q - r;
    plan.shown = plan.feeder_start < q - r ? plan.feeder_start : p;
  } else {
    plan.mode = FeedMode::loop_backward;
    plan.feeder_start = start > p + r ? start : p + r;
    plan.shown = plan.feeder_start > p + r ? plan.feeder_start : q;
  }
  return plan;
}

// The voice being overwritten must have its feeder told to stop, which a memberwise move would not
// do. The moved-from voice is left without a control, so its destructor stops nothing.
Player::Voice& Player::Voice::operator=(Voice&& other) noexcept {
  if (this != &other) {
    if (control) control->request_stop();
    path = std::move(other.path);
    frames = other.frames;
    start = other.start;
    source_rate = other.source_rate;
    output_rate = other.output_rate;
    speed = other.speed;
    state = other.state;
    control = std::move(other.control);
  }
  return *this;
}

Player::Voice::~Voice() {
  if (control) control->request_stop();
}

std::expected<Player, PlaybackError> Player::create(std::shared_ptr<output::AudioHost> host, Clock clock) {
  if (!clock) clock = [] { return ks_core::clock::monotonic_ms(); };
  Player player(std::move(host), std::move(clock));
  auto device = player.host_->default_device();
  if (!device) return std::unexpected(PlaybackError::no_device());
  auto config = player.host_->default_config(*device);
  if (!config) return std::unexpected(PlaybackError::device(config.error().text));
  // A missing UID does not fail creation. uid_ then stays empty, and the first check that can read
  // one treats the device as changed.
  if (auto uid = player.host_->device_uid(*device)) player.uid_ = std::move(*uid);
  player.device_ = *device;
  player.take_config(*config);
  return player;
}

Player::~Player() {
  voice_.reset();
  output_.reset();
}

void Player::take_config(const output::DeviceConfig& config) noexcept {
  channels_ = clamp_channels(config.channels);
  rate_ = config.rate;
  format_ = config.format;
}

// Both states count: the voice's own is set at the start and says ended for a start at or past the
// end, while the control's changes as playback proceeds.
bool Player::playing() const noexcept {
  return voice_ && voice_->state == kStatePlaying && voice_->control->state() == kStatePlaying;
}

// Popped voices are destroyed right here, which moves their freeing off the audio thread.
void Player::drain_returns() noexcept {
  if (!output_) return;
  while (output_->returns.try_pop()) {}
}

// An explicit play, seek or stop replaces whatever an unfinished device move meant to bring back.
// follow_ itself stays, so the move is still retried.
void Player::forget_resume() noexcept {
  if (follow_) follow_->resume.reset();
}

// move_to_default() calls start_voice() directly instead, so that its resume point survives a
// failed try.
std::expected<void, PlaybackError> Player::play(ks_audio::decode::Source source, std::uint64_t start) {
  forget_resume();
  return start_voice(std::move(source), start);
}

std::expected<void, PlaybackError> Player::play(ks_audio::decode::Source source, std::uint64_t start,
                                                std::optional<ks_core::channels::ChannelPick> pick) {
  pick_ = std::move(pick);
  return play(std::move(source), start);
}

std::expected<void, PlaybackError> Player::start_voice(ks_audio::decode::Source source, std::uint64_t start) {
  const std::uint32_t out_rate = std::max<std::uint32_t>(rate_, 1);
  const std::uint16_t out_channels = channels_;
  const float speed = speed_;
  const float gain = gain_from_db(gain_db_);
  const auto pick = pick_;
  const bool swap = swap_;
  const bool reverse = reverse_;
  const auto region = loop_region_;
  const std::uint32_t fade = fade_frames(out_rate, click_guard_ms_);

  // Tells the old feeder to stop. From here until voice_ is assigned near the end, any failure
  // leaves the player without a voice.
  voice_.reset();

  const std::uint64_t n = source.frames();
  // Backwards, a start of 0 means the end of the source, since nothing lies before frame 0.
  const std::uint64_t s = reverse && start == 0 ? n : start;
  const std::uint32_t source_rate = std::max<std::uint32_t>(source.sample_rate(), 1);
  const LoopPlan plan = plan_loop(region, n, s, reverse, source_rate);
  const bool looping = plan.mode != FeedMode::once;

  auto [ring_tx, ring_rx] = ring::make_ring<float>(ring::sample_ring_capacity(out_rate, out_channels));
  auto control = std::make_shared<VoiceControl>(plan.shown, speed, gain);

  const std::uint16_t source_channels = source.channels();
  ks_core::channels::ChannelPick all;
  // Without a pick every source channel is enabled: a stereo source gets 0 and 1.
  if (!pick) {
    all.enabled.reserve(source_channels);
    for (std::uint16_t c = 0; c < source_channels; ++c) all.enabled.push_back(c);
  }
  ks_core::channels::ListenMix mix(source_channels, pick ? *pick : all);
  if (swap)
    for (auto& g : mix.gains) std::swap(g.left, g.right);

  // Taken before the source is moved into the feeder; seek() later reopens the file by this path.
  std::filesystem::path path = source.path();
  FeederJob job;
  job.source = feed_from(std::move(source));
  job.gains = std::move(mix.gains);
  job.loop = plan.loop;
  job.loop_position = plan.feeder_start;
  job.mode = plan.mode;
  job.control = control;
  job.ring = std::move(ring_tx);
  job.start = s;
  job.output_channels = out_channels;
  job.reverse = reverse;
  if (!spawn_feeder(std::move(job))) return std::unexpected(PlaybackError::stream("поток декода не создаётся"));

  // A feeder that stops here (a failed play below) still finishes its wait: both see `stop`.
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  while (!control->ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kReadyNap);

  LiveVoice::Config config;
  config.control = control;
  config.channels = out_channels;
  config.source_rate = source_rate;
  config.output_rate = out_rate;
  config.start = plan.shown;
  config.frames = n;
  config.reverse = reverse;
  if (looping) config.loop = plan.loop;
  // A start at the source's own beginning, or at its end when reversed, keeps its attack. Anywhere
  // else the sound would begin mid-wave, so it fades in over the click guard.
  const bool natural = reverse ? plan.shown >= n : plan.shown == 0;
  config.fade_in = fade != 0 && !natural ? fade : 0;
  LiveVoice live(std::move(config), std::move(ring_rx));

  auto out = ensure_output();
  if (!out) {
    // No Voice owns this control yet, so no destructor would stop the feeder; the same holds for
    // the failed push below.
    control->request_stop();
    return std::unexpected(out.error());
  }
  if (!(*out)->voices.try_push(mixer::VoiceEntry{std::move(live), fade})) {
    control->request_stop();
    return std::unexpected(PlaybackError::stream("поток вывода не забирает звук"));
  }
  (*out)->idle_since.reset();

  Voice voice;
  voice.path = std::move(path);
  voice.frames = n;
  // A length the container does not tell (0) is no end to start past.
  const std::uint64_t shown = n > 0 ? std::min(plan.shown, n) : plan.shown;
  voice.start = static_cast<double>(shown);
  voice.source_rate = source_rate;
  voice.output_rate = out_rate;
  voice.speed = speed;
  // Backwards, the last frame is where a play begins, not where it ends.
  voice.state = n > 0 && !reverse && shown >= n ? kStateEnded : kStatePlaying;
  voice.control = std::move(control);
  voice_ = std::move(voice);
  // Tells the error callback whether a stream failure now would interrupt something audible.
  stumbles_->sounding.store(voice_->state == kStatePlaying, std::memory_order_release);

  drain_returns();
  return {};
}

std::expected<void, PlaybackError> Player::seek(std::uint64_t position) {
  forget_resume();
  if (!voice_) return {};
  // The previous source was moved into its feeder, so a seek opens the file anew and builds a
  // whole new voice. An ended voice can still be sought, because voice_ keeps its path.
  auto source = ks_audio::decode::Source::open(voice_->path);
  if (!source) {
    voice_.reset();
    return std::unexpected(PlaybackError::from_audio(std::move(source.error())));
  }
  return play(std::move(*source), position);
}

void Player::stop() {
  forget_resume();
  voice_.reset();
  stumbles_->sounding.store(false, std::memory_order_release);
  if (!output_) return;
  (void)output_->voices.try_push(mixer::VoiceEntry{std::nullopt, fade_frames(rate_, click_guard_ms_)});
  drain_returns();
}

// Channels, swap, direction and loop are fixed in the feeder job, so changing them while playing
// means starting again at the current position. Otherwise the new setting waits for the next
// start. Speed and gain go through the control and need no restart.
std::expected<void, PlaybackError> Player::restart_if_playing() {
  if (!playing()) return {};
  return seek(voice_->control->position());
}

std::expected<void, PlaybackError> Player::set_channels(std::optional<ks_core::channels::ChannelPick> pick) {
  if (pick == pick_) return {};
  pick_ = std::move(pick);
  return restart_if_playing();
}

void Player::set_speed(float speed) {
  // A speed that is not finite falls back to 1; 8 becomes 4.
  speed_ = std::isfinite(speed) ? std::clamp(speed, 0.25f, 4.0f) : 1.0f;
  if (voice_) {
    voice_->speed = speed_;
    voice_->control->set_speed(speed_);
  }
}

void Player::set_gain_db(float db) {
  gain_db_ = db;
  if (voice_) voice_->control->set_gain(gain_from_db(db));
}

std::expected<void, PlaybackError> Player::set_loop_region(std::optional<Region> region) {
  if (region == loop_region_) return {};
  loop_region_ = region;
  return restart_if_playing();
}

std::expected<void, PlaybackError> Player::set_swap(bool swap) {
  if (swap == swap_) return {};
  swap_ = swap;
  return restart_if_playing();
}

std::expected<void, PlaybackError> Player::set_reverse(bool reverse) {
  if (reverse == reverse_) return {};
  reverse_ = reverse;
  return restart_if_playing();
}

// Sets both values before one restart, where two separate setters could reopen the file twice.
std::expected<void, PlaybackError> Player::set_processing(bool swap, bool reverse) {
  if (swap == swap_ && reverse == reverse_) return {};
  swap_ = swap;
  reverse_ = reverse;
  return restart_if_playing();
}

std::string Player::device_name() const {
  auto name = host_->device_name(device_);
  return name ? std::move(*name) : std::string("неизвестное устройство");
}

std::expected<Player::Output*, PlaybackError> Player::ensure_output() {
  if (output_) {
    if (output_->stream_error->load(std::memory_order_acquire)) {
      // A stream that reported an error is not reused; control falls through to building a new
      // one.
      output_.reset();
    } else {
      if (output_->paused) {
        if (auto r = output_->stream->play(); !r) return std::unexpected(PlaybackError::stream(r.error().text));
        output_->paused = false;
      }
      return &*output_;
    }
  }
  if (!supported(format_)) return std::unexpected(PlaybackError::format(std::string(output::format_name(format_))));

  auto [voices_tx, voices_rx] = mixer::make_voice_ring();
  auto [returns_tx, returns_rx] = mixer::make_return_ring();
  auto stream_error = std::make_shared<std::atomic<bool>>(false);
  // Shared ownership lets the copyable std::function hold the callback, with every copy driving
  // the same mixer.
  auto callback = std::make_shared<mixer::RenderCallback>(mixer::Mixer(channels_, rate_), std::move(voices_rx),
                                                          std::move(returns_tx));
  output::RenderFn render = [callback](output::DeviceBuffer buffer, std::int64_t callback_us, std::int64_t playback_us,
                                       output::Supply supply) {
    // The two instants change places here: RenderFn gets the callback time first, render() the
    // playback time.
    std::visit([&](auto span) { callback->render(span, playback_us, callback_us, supply); }, buffer);
  };
  // May run on any thread, so it captures shared atomics and not the player. Failures count while
  // something sounds, and the first of a run is logged at once; tick() reports the total later.
  output::ErrorFn on_error = [stream_error, stumbles = stumbles_](const std::string& text) {
    if (!stumbles->sounding.load(std::memory_order_acquire))
      ks_core::log::debug(kTarget, "поток вывода без звука замолчал", {{"error", text}});
    else if (stumbles->count.fetch_add(1, std::memory_order_acq_rel) == 0)
      ks_core::log::warn(kTarget, "поток вывода споткнулся", {{"error", text}});
    stream_error->store(true, std::memory_order_release);
  };
  const output::DeviceConfig config{rate_, channels_, format_};
  auto stream = host_->build_stream(device_, config, std::move(render), std::move(on_error));
  if (!stream) return std::unexpected(PlaybackError::stream(stream.error().text));
  if (auto r = (*stream)->play(); !r) return std::unexpected(PlaybackError::stream(r.error().text));

  output_.reset();
  output_.emplace();
  output_->voices = std::move(voices_tx);
  output_->returns = std::move(returns_rx);
  output_->stream_error = std::move(stream_error);
  output_->stream = std::move(*stream);
  return &*output_;
}

void Player::tick() {
  drain_returns();
  const std::uint64_t now = clock_();
  // Refreshed here because a voice can end on its own, without any call to the player.
  stumbles_->sounding.store(playing(), std::memory_order_release);
  bool stream_error = output_ && output_->stream_error->load(std::memory_order_acquire);
  if (stream_error && !playing() && !follow_) {
    // Nothing plays: the next play opens a stream, on whatever device is the default then.
    output_.reset();
    stream_error = false;
  }
  // The flag stays raised until the stream is replaced, so each stream is noted once; otherwise
  // every tick would lengthen the wait.
  if (stream_error && !output_->stumble_seen) {
    output_->stumble_seen = true;
    note_stumble(now);
  }
  // Ends the run after a quiet period. Taking the count resets it for the next run, and a single
  // failure is not reported again because the callback has already logged it.
  if (last_stumble_ && !stream_error && now - *last_stumble_ >= kStumblesQuietMs) {
    if (const auto count = stumbles_->count.exchange(0, std::memory_order_acq_rel); count > 1)
      ks_core::log::warn(kTarget, "поток вывода спотыкался", {{"count", count}});
    last_stumble_.reset();
    reopen_at_.reset();
    reopen_wait_ = kReopenFirstMs;
  }
  const bool look = !last_check_ || now - *last_check_ >= kFollowEveryMs;
  // A failed stream is rebuilt only once its wait has passed. Until then the regular check still
  // runs, but moves only for a changed device or an unfinished move.
  const bool rebuild = stream_error && reopen_at_ && now >= *reopen_at_;
  if (look || rebuild) {
    if (look) last_check_ = now;
    follow_default_device(rebuild);
  }
  if (!output_) return;
  if (playing() || output_->paused) {
    output_->idle_since.reset();
    return;
  }
  if (!output_->idle_since) output_->idle_since = now;
  if (now - *output_->idle_since >= kIdlePauseMs) {
    // If pausing fails, idle_since keeps its value and the next tick tries again.
    if (output_->stream->pause()) {
      output_->paused = true;
      output_->idle_since.reset();
    }
  }
}

// Spaces out rebuilds within a run: the first is due at once, the second after kReopenFirstMs, the
// third after twice that, up to kReopenMostMs.
void Player::note_stumble(std::uint64_t now) {
  last_stumble_ = now;
  if (!reopen_at_) {
    reopen_at_ = now;  // the first of a run: at once
    reopen_wait_ = kReopenFirstMs;
    return;
  }
  reopen_at_ = now + reopen_wait_;
  reopen_wait_ = std::min(reopen_wait_ * 2, kReopenMostMs);
}

void Player::follow_default_device(bool stream_error) {
  auto device = host_->default_device();
  if (!device) return;
  auto uid = host_->device_uid(*device);
  if (!uid) return;
  // Nothing to do when no rebuild is due, no earlier move is unfinished and the UID is the known
  // one.
  if (!stream_error && !follow_ && uid_ && *uid == *uid_) return;
  if (auto r = move_to_default(); !r) {
    ks_core::log::warn(kTarget, "новый выход пока не открылся", {{"error", r.error().display()}});
    return;
  }
  // A rebuild on the same device after the run's first is told by the run's count at its end.
  if (!uid_ || *uid != *uid_ || stumbles_->count.load(std::memory_order_acquire) <= 1)
    ks_core::log::info(kTarget, "выход сменился", {{"device", device_name()}, {"rate", rate_}});
  // Recorded after a successful move, so a failed one still sees a new device at the next check.
  uid_ = std::move(*uid);
}

std::expected<void, PlaybackError> Player::move_to_default() {
  // A failed try may already have dropped the voice and the output, so what they were is kept
  // across tries: the next check tries again and still knows what to bring back.
  if (!follow_) follow_.emplace();
  follow_->had_output = follow_->had_output || output_.has_value();
  auto device = host_->default_device();
  if (!device) return std::unexpected(PlaybackError::no_device());
  auto config = host_->default_config(*device);
  if (!config) return std::unexpected(PlaybackError::device(config.error().text));
  // Must come before the voice is dropped. On a retry nothing plays any more, so the position
  // saved by the earlier try is kept.
  if (playing()) follow_->resume.emplace(voice_->path, voice_->control->position());
  voice_.reset();
  output_.reset();
  device_ = *device;
  // The new rate, channels and format have to be in place before start_voice() or ensure_output()
  // reads them.
  take_config(*config);
  if (const auto& resume = follow_->resume) {
    auto source = ks_audio::decode::Source::open(resume->first);
    if (!source) return std::unexpected(PlaybackError::from_audio(std::move(source.error())));
    if (auto r = start_voice(std::move(*source), resume->second); !r) return r;
  } else if (follow_->had_output) {
    // Nothing was playing, but an output was open, so one is opened on the new device too.
    if (auto out = ensure_output(); !out) return std::unexpected(out.error());
  }
  // Reached on full success; every earlier return leaves follow_ set, which makes the next check
  // try again.
  follow_.reset();
  return {};
}

}  // namespace ks_playback::engine
