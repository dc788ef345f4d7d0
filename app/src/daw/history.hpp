// daw/history.hpp: the history entry every placed spot leaves, from which the history panel shows
// later what was spotted, where and how. The spot task calls `remember` once per placed clip,
// before its fades follow-up starts.
#pragma once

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

// Sends the spot to the history writer: the request's selection, mode and processing as sent,
// the channels (the request's pick, else one channel per created clip), the session, the
// answer's track and cursor, the rendered path and the details of a plain spot or a fill. An id
// the state no longer knows is not recorded; a writer that is gone drops it. Never fails and
// never waits for the writer, but looks the file up in the catalogue: call it off the runtime's
// workers.
void remember(state::AppState& state, const dto::SpotRequest& request, const ks_daw::link::SpotReport& report,
              const dto::SpotResult& answer, const ks_daw::types::DawSession& session);

}  // namespace kestrun::daw
