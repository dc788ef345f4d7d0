// daw/spot.hpp: the spot, the program's main act: the user's region of a sound rendered into the
// open session's audio files and placed on its one selected audio track. The "spot" command
// awaits `spot`, which answers as soon as the clip is placed; fades and the after-spot move may
// follow in the background (daw/fades.hpp).
//
//   auto placed = co_await daw::spot(call.state, daw::emitter(*call.app), std::move(request));
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "daw/events.hpp"
#include "ks_runtime/task.hpp"

namespace ks_daw::types {
struct DawSession;
}
namespace ks_daw::link {
struct SpotReport;
}
namespace kestrun::dto {
struct SpotRequest;
struct SpotResult;
}  // namespace kestrun::dto
namespace kestrun::state {
class AppState;
}

namespace kestrun::daw {

// The spot task. Marks the state busy (the watch pauses) for its whole run, resolves the file
// and opens its source on the blocking pool before it waits for the workstation lock (so a slow
// decode never holds up a joystick step), hands the job to Link::spot, records the spot in the
// history and answers. With fades left, the answer says so and the follow-up takes over the lock
// and the busy mark; without fades the after-spot move of the settings is made before the answer
// (`movedTo`), or the lock is released at once when there is none. Errors, as the page receives
// them: "app.noFile" and the other lookup texts, "audio.unreadable" {path} (after WARN
// "звук для спота не открылся" {path, error}), "app.fileMissing" {path} for a file whose stamp
// cannot be read, the link's coded errors; "app.internal" for a lost blocking job. The lookup and
// source errors come before any workstation call and before the lock; after any error the lock is
// free.
[[nodiscard]] ks_runtime::Task<std::expected<dto::SpotResult, std::string>> spot(std::shared_ptr<state::AppState> state,
                                                                                 Emitter emit,
                                                                                 dto::SpotRequest request);

// The answer for a placed clip in the session it went into: the link's figures, the cursor as
// the clip start plus the sync offset (the clip start when that overflows), `fadesPending` when
// fades are left, `movedTo` none.
[[nodiscard]] dto::SpotResult result_of(const ks_daw::link::SpotReport& report,
                                        const ks_daw::types::DawSession& session);

}  // namespace kestrun::daw
