/*
 * Turns the player commands of a page into calls on the state's playback controller. Starting and
 * seeking run through off_main and await the outcome. The other commands each build one Command
 * and pass it through the shared send helper, which answers null on success or the controller's
 * error. A successful start is also reported to the listening history.
 */
#include "commands/playback.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "audition/playback.hpp"
#include "commands/frame.hpp"
#include "contract/dispatch.hpp"
#include "contract/messages.hpp"
#include "ks_core/channels.hpp"
#include "ks_index/history/history.hpp"
#include "state/history.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

using playback::Command;

// A JSON number as the 32-bit float the controller takes: beyond the float range it is the
// infinity of its sign (as the conversion would give, without its undefined behaviour).
float as_f32(double v) noexcept {
  // For example, 1e39 becomes infinity and -1e39 minus infinity, while 0.5 is converted as usual.
  // NaN fails both comparisons and reaches the cast.
  if (v > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
  if (v < -static_cast<double>(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);  // NaN stays NaN
}

run::Answer answered(const playback::Answer& sent) {
  return sent ? run::Answer::null() : run::Answer::error(sent.error());
}

// A synchronous body's one message to the controller.
run::Answer send(run::Call& call, Command command) {
  // The state may still be empty when a command arrives, so it is tested before it is used.
  if (!call.state) return run::Answer::error(messages::internal(std::string_view("команда пришла раньше состояния")));
  return answered(call.state->playback().send(std::move(command)));
}

// The steps run in a fixed order: find the file, start it, then record the listen. A file that is
// not found or does not start leaves no trace in the history.
ks_runtime::Task<run::Answer> play(run::Call call) {
  const auto id = call.args.get<std::int64_t>("fileId");
  const auto from = call.args.get<std::uint64_t>("fromSample");
  auto channels = call.args.maybe<ks_core::channels::ChannelPick>("channels");
  // Mutable because `channels` is moved out to the controller, so the lambda is good for one run.
  auto work = [state = call.state, id, from, channels = std::move(channels)]() mutable -> Outcome<void> {
    auto located = state->file_path_and_len(id);
    if (!located) return std::unexpected(std::move(located.error()));
    if (auto started = state->playback().play(id, located->first, from, std::move(channels)); !started)
      return std::unexpected(std::move(started.error()));
    // The listen is the history's; a sound the history cannot name still plays.
    if (auto sound = state->sound_ref(id)) {
      // Stamped with the time after playback was started, in Unix milliseconds.
      state->history().send(history::Mail::record(ks_index::history::HistoryEvent{
          ks_index::history::HistoryEvent::Listen{std::move(*sound), history::now_unix_ms()}}));
    }
    return {};
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> seek(run::Call call) {
  const auto frame = call.args.get<std::uint64_t>("sample");
  auto work = [state = call.state, frame]() -> Outcome<void> {
    // Only failure matters here: whatever a successful seek returns is dropped and the page gets
    // null.
    if (auto moved = state->playback().seek(frame); !moved) return std::unexpected(std::move(moved.error()));
    return {};
  };
  co_return answer(co_await off_main(std::move(work)));
}

run::Answer stop(run::Call& call) { return send(call, Command{Command::Stop{}}); }

run::Answer set_gain(run::Call& call) {
  return send(call, Command{Command::Gain{as_f32(call.args.get<double>("db"))}});
}

run::Answer set_rate(run::Call& call) {
  return send(call, Command{Command::Rate{as_f32(call.args.get<double>("rate"))}});
}

run::Answer set_channels(run::Call& call) {
  // A missing pick is sent on as an empty optional, so the controller is told about it and no
  // default is filled in here.
  return send(call, Command{Command::Channels{call.args.maybe<ks_core::channels::ChannelPick>("channels")}});
}

run::Answer set_loop(run::Call& call) {
  // Stays empty when no region is given, and the Loop command is sent all the same with that empty
  // range.
  std::optional<Command::Region> range;
  if (const auto region = call.args.maybe<run::LoopRange>("region")) range.emplace(region->start, region->end);
  return send(call, Command{Command::Loop{range}});
}

run::Answer set_listen_processing(run::Call& call) {
  const bool swap = call.args.get<bool>("swapLr");
  const bool reverse = call.args.get<bool>("reverse");
  // Both flags travel in one command, so a page changing one must send the current value of the
  // other too.
  return send(call, Command{Command::Processing{swap, reverse}});
}

}  // namespace

// play and seek are registered as asynchronous because they await off_main. The rest return as
// soon as the controller has taken or refused their message.
void register_playback_commands(run::Bodies& bodies) {
  (void)bodies.register_async("play", play);
  (void)bodies.register_async("seek", seek);
  (void)bodies.register_sync("stop", stop);
  (void)bodies.register_sync("set_gain", set_gain);
  (void)bodies.register_sync("set_rate", set_rate);
  (void)bodies.register_sync("set_channels", set_channels);
  (void)bodies.register_sync("set_loop", set_loop);
  (void)bodies.register_sync("set_listen_processing", set_listen_processing);
}

}  // namespace kestrun::commands
