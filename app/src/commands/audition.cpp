/*
 * Turns one synchronous page call into one command queued for the playback thread. The answer
 * reports whether the queueing worked, not whether any sound changed.
 */
#include "commands/audition.hpp"

#include <string>

#include "audition/playback.hpp"
#include "contract/dispatch.hpp"
#include "contract/messages.hpp"
#include "ks_index/history/history.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

run::Answer answered(const playback::Answer& sent) {
  return sent ? run::Answer::null() : run::Answer::error(sent.error());
}

run::Answer set_listen_processing(run::Call& call) {
  // This check comes before the arguments are read because the last line dereferences the state to
  // reach the playback handle.
  if (!call.state) return run::Answer::error(messages::internal(std::string_view("обработка пришла раньше состояния")));
  const bool swap = call.args.get<bool>("swapLr");
  const bool reverse = call.args.get<bool>("reverse");
  return answered(call.state->playback().send(playback::Command{playback::Command::Processing{swap, reverse}}));
}

}  // namespace

void register_audition_commands(run::Bodies& bodies) {
  (void)bodies.register_sync("set_listen_processing", set_listen_processing);
}

}  // namespace kestrun::commands
