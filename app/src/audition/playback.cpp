#include "audition/playback.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <string_view>
#include <system_error>

#include "contract/dto_results.hpp"
#include "contract/ipc.hpp"
#include "contract/messages.hpp"
#include "ks_audio/decode.hpp"
#include "ks_core/log.hpp"
#include "ks_core/panic.hpp"
#include "ks_core/thread.hpp"
#include "ks_playback/output.hpp"
#include "ks_playback/player.hpp"
#include "state/perf_stores.hpp"

namespace kestrun::playback {

using ks_playback::PlaybackError;
using ks_playback::engine::Player;
using Queue = timed_queue::TimedQueue<Command>;

namespace {

constexpr std::string_view kTarget = "kestrun::playback";

// The rate a new play and the voice get: 1 when not finite, else 0.25 … 4.
float rate_from(float rate) noexcept { return std::isfinite(rate) ? std::clamp(rate, 0.25f, 4.0f) : 1.0f; }

double wall_ms_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The measurement mode's view of the loop: when a play was taken and returned, and, at the first
// tick where its voice has sounded, the record of that start. Idle outside the mode.
struct Measure {
  bool on = false;
  double taken_ms = 0;
  struct Pending {
    std::int64_t file_id;
    double received_ms, started_ms;
  };
  std::optional<Pending> pending;

  void play_taken() {
    if (on) taken_ms = wall_ms_now();
  }
  // A play that failed started nothing: the sound still heard keeps its own record.
  void play_returned(std::int64_t file_id, bool started) {
    if (on && started) pending = Pending{file_id, taken_ms, wall_ms_now()};
  }
  void ticked(const Player& player) {
    if (!on || !pending) return;
    const auto& voice = player.voice();
    if (!voice || !voice->control) return;
    const auto first_us = voice->control->first_audio_us();
    if (first_us == 0) return;
    perf::record_audio_start({pending->file_id, pending->received_ms, pending->started_ms,
                              static_cast<double>(first_us) / 1000.0,
                              static_cast<double>(voice->control->first_audio_latency_us()) / 1000.0});
    pending.reset();
  }
};

// Opens a player on the default device with the given settings and starts its output, so the
// first play sounds at once.
std::expected<Player, PlaybackError> open_player(const std::shared_ptr<ks_playback::output::AudioHost>& host,
                                                 timed_queue::WaitClock& clock, std::uint32_t click_guard_ms,
                                                 float gain_db, float rate) {
  if (!host) return std::unexpected(PlaybackError::no_device());
  auto player = Player::create(host, [&clock] {
    return static_cast<std::uint64_t>(clock.now().time_since_epoch().count());
  });
  if (!player) return std::unexpected(std::move(player.error()));
  player->set_gain_db(gain_db);
  player->set_speed(rate);
  player->set_click_guard_ms(click_guard_ms);
  if (auto out = player->ensure_output(); !out) return std::unexpected(std::move(out.error()));
  ks_core::log::info(kTarget, "устройство вывода", {{"device", player->device_name()}, {"rate", player->output_rate()}});
  return std::move(*player);
}

}  // namespace

struct Playback::Loop {
  Loop(ipc::Emitter& e, std::shared_ptr<ks_playback::output::AudioHost> h, timed_queue::WaitClock& c,
       std::shared_ptr<Queue> q)
      : emitter(e), host(std::move(h)), clock(c), queue(std::move(q)) {}

  ipc::Emitter& emitter;
  std::shared_ptr<ks_playback::output::AudioHost> host;
  timed_queue::WaitClock& clock;
  std::shared_ptr<Queue> queue;

  std::optional<Player> player;  // absent until an output opened
  std::int64_t file_id = 0;      // the sound that plays or played last; 0: none yet
  // Applied to every new play, and kept across a missing player.
  std::optional<Command::Region> loop;
  bool swap = false;
  bool reverse = false;
  float gain_db = 0.0f;
  float rate = 1.0f;
  std::uint32_t click_guard_ms = 5;

  std::deque<Command> pending;  // taken from the queue, not handled yet
  std::optional<dto::PlaybackPosition> last_emitted;
  Measure measure;
  // The voice whose underruns were last counted and how many of them; a new voice starts at 0.
  // Held, so a new voice's record can never take the old one's address.
  std::shared_ptr<const ks_playback::engine::VoiceControl> counted_voice;
  std::uint64_t counted_underruns = 0;

  void run() {
    if (auto opened = open_player(host, clock, click_guard_ms, gain_db, rate)) player.emplace(std::move(*opened));
    else ks_core::log::info(kTarget, "устройство вывода пока не открылось", {{"error", opened.error().display()}});

    for (;;) {
      std::optional<Command> command;
      if (!pending.empty()) {
        command.emplace(std::move(pending.front()));
        pending.pop_front();
      } else {
        auto got = queue->pop_until(clock.now() + kTickEvery);
        if (std::holds_alternative<timed_queue::Closed>(got)) return;
        if (auto* c = std::get_if<Command>(&got)) {
          command.emplace(std::move(*c));
          take_waiting();
        }
      }
      if (command) {
        if (auto* play = std::get_if<Command::Play>(&command->value); play && later_play_pending()) {
          play->reply.answer({});  // a burst of plays sounds only its newest
          continue;
        }
        if (std::holds_alternative<Command::Quit>(command->value)) return;
        handle(std::move(*command));
      }
      tick();
    }
  }

  // Everything the queue holds now, without waiting, so a burst of plays is seen as one.
  void take_waiting() {
    for (;;) {
      auto got = queue->pop_until(timed_queue::WaitClock::time_point::min());
      auto* c = std::get_if<Command>(&got);
      if (c == nullptr) return;
      pending.push_back(std::move(*c));
    }
  }

  [[nodiscard]] bool later_play_pending() const {
    for (const auto& c : pending)
      if (std::holds_alternative<Command::Play>(c.value)) return true;
    return false;
  }

  void handle(Command command) {
    std::visit([this](auto& c) { on(c); }, command.value);
  }

  void on(Command::Play& c) {
    measure.play_taken();
    auto result = play(c);
    measure.play_returned(c.file_id, result.has_value());  // before the answer lets the caller go on
    c.reply.answer(std::move(result));
  }

  void on(Command::Channels& c) {
    if (!player) return;
    if (auto r = player->set_channels(std::move(c.pick)); !r)
      ks_core::log::warn(kTarget, "каналы не сменились", {{"error", r.error().display()}});
  }

  void on(Command::Processing& c) {
    swap = c.swap;
    reverse = c.reverse;
    if (!player) return;
    // The player restarts a playing voice where it is, once for both flags; an ended one keeps them for later.
    if (auto r = player->set_processing(swap, reverse); !r)
      ks_core::log::warn(kTarget, "обработка прослушивания не сменилась", {{"error", r.error().display()}});
  }

  void on(Command::Loop& c) {
    loop = c.range;
    if (!player) return;
    if (auto r = player->set_loop_region(loop); !r)
      ks_core::log::warn(kTarget, "петля не сменилась", {{"error", r.error().display()}});
  }

  void on(Command::Stop&) {
    if (player) player->stop();
  }

  void on(Command::Seek& c) {
    if (!player) return c.reply.answer({});
    if (auto r = player->seek(c.frame); !r) return c.reply.answer(std::unexpected(messages::coded(r.error())));
    c.reply.answer({});
  }

  void on(Command::Gain& c) {
    gain_db = c.db;
    if (player) player->set_gain_db(gain_db);
  }

  void on(Command::Rate& c) {
    rate = rate_from(c.rate);
    if (player) player->set_speed(rate);
  }

  void on(Command::ClickGuard& c) {
    click_guard_ms = c.ms;
    if (player) player->set_click_guard_ms(click_guard_ms);
  }

  void on(Command::Quit&) {}  // ends the loop before it is handled

  // The file came opened, so a file that does not open never got here: the old sound plays on
  // as it was, with the events on its id.
  Answer play(Command::Play& c) {
    if (!player) {
      auto opened = open_player(host, clock, click_guard_ms, gain_db, rate);
      if (!opened) return std::unexpected(messages::coded(opened.error()));
      player.emplace(std::move(*opened));
    }
    // Kept in step by the handlers already; set again for a player opened since.
    player->set_gain_db(gain_db);
    player->set_speed(rate);
    (void)player->set_processing(swap, reverse);
    (void)player->set_loop_region(loop);
    if (auto r = player->play(std::move(c.source), c.start, std::move(c.channels)); !r)
      return std::unexpected(messages::coded(r.error()));
    file_id = c.file_id;
    return {};
  }

  void tick() {
    if (!player) return emit(std::nullopt);
    player->tick();
    measure.ticked(*player);
    count_underruns();
    emit(snapshot());
  }

  // Adds what the current voice lost since the last tick to the process-wide count. A restart
  // (loop, processing, channels) brings a voice with a count of its own.
  void count_underruns() {
    const auto& voice = player->voice();
    if (!voice || !voice->control) return;
    const auto& control = voice->control;
    if (control != counted_voice) {
      counted_voice = control;
      counted_underruns = 0;
    }
    const auto now = control->underruns();
    if (now > counted_underruns) perf::UNDERRUNS().fetch_add(now - counted_underruns, std::memory_order_relaxed);
    counted_underruns = now;
  }

  [[nodiscard]] std::optional<dto::PlaybackPosition> snapshot() const {
    if (!player || file_id == 0) return std::nullopt;
    dto::PlaybackPosition p;
    p.file_id = file_id;
    if (const auto& voice = player->voice()) {
      const auto& control = *voice->control;
      const bool ended = voice->state == ks_playback::engine::kStateEnded ||
                         control.state() == ks_playback::engine::kStateEnded;
      p.position = control.position();
      p.playing = !ended;
      p.ended = ended;
    }
    return p;
  }

  // Sends the snapshot when it differs from the last one sent, and always the first time; an
  // absent snapshot goes out without a file id. A failed emit is dropped.
  void emit(std::optional<dto::PlaybackPosition> snap) {
    const dto::PlaybackPosition shown = snap ? *snap : dto::PlaybackPosition{};
    if (last_emitted && *last_emitted == shown) return;
    (void)ipc::send(emitter, events::playback_position, shown.to_json());
    last_emitted = shown;
  }

  // Refuses later sends and drops what is still queued: their callers stop waiting at once.
  void close() {
    queue->close();
    pending.clear();
    for (;;) {
      auto got = queue->pop_until(timed_queue::WaitClock::time_point::min());
      if (!std::holds_alternative<Command>(got)) break;
    }
  }
};

Playback Playback::start(ipc::Emitter& emitter, std::shared_ptr<ks_playback::output::AudioHost> host,
                         timed_queue::WaitClock& clock, std::optional<bool> measure) {
  Playback handle;
  auto queue = std::make_shared<Queue>(clock);
  auto loop = std::make_unique<Loop>(emitter, std::move(host), clock, queue);
  loop->measure.on = measure.value_or(perf::enabled());
  try {
    handle.thread_ = std::thread([loop = std::move(loop)]() mutable {
      ks_core::thread::install_signal_stack();
      ks_core::thread::set_name("ks-playback");
      try {
        loop->run();
      } catch (const std::exception& e) {
        ks_core::log::warn(kTarget, "поток воспроизведения упал", {{"error", e.what()}});
      }
      loop->close();
      loop.reset();  // the player and its output end on this thread
    });
  } catch (const std::system_error&) {
    ks_core::panic("поток воспроизведения создаётся");
  }
  handle.queue_ = std::move(queue);
  handle.clock_ = &clock;
  return handle;
}

}  // namespace kestrun::playback
