// commands/spot.hpp: "spot", the page's Spot button: the chosen region of a sound rendered and
// placed on the session's selected track (daw/spot.hpp). It answers the SpotResult as soon as
// the clip is placed, or the error's text; fades and the after-spot move may still follow, told
// by "spot://fades-waiting" and "spot://fades".
#pragma once

#include "ks_runtime/task.hpp"

namespace kestrun::run {
struct Answer;
struct Call;
class Bodies;
}  // namespace kestrun::run

namespace kestrun::commands {

// The body: the spot task with an emitter of the calling application.
[[nodiscard]] ks_runtime::Task<run::Answer> spot(run::Call call);

void register_spot_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
