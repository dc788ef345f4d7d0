// The DAW state the page shows, made from one reading of the DAW link. Kept apart from the other
// records so that only this file pulls in the link's header.
#include <algorithm>
#include <type_traits>

#include "contract/dto_results.hpp"
#include "ks_daw/link.hpp"

namespace kestrun::dto {

DawState DawState::from_status(const ks_daw::link::LinkStatus& status) {
  DawState out;
  std::visit(
      [&out](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ks_daw::link::NotRunning>) {
          out.link = DawLinkState::disconnected;
          out.error = s.message;
        } else if constexpr (std::is_same_v<S, ks_daw::link::NoSession>) {
          out.link = DawLinkState::session_closed;
        } else if constexpr (std::is_same_v<S, ks_daw::link::Failed>) {
          out.link = DawLinkState::error;
          out.error = s.message;
        } else {
          out.link = DawLinkState::connected;
          out.session_name = s.session.name();
          out.sample_rate = s.session.sample_rate;
          out.bit_depth = s.session.bit_depth;
          out.frame_rate = s.session.frame_rate;
          out.cursor = s.cursor.in_time;
          // A selection whose end lies before its start is shown as a bare cursor.
          out.selection_end = std::max(s.cursor.out_time, s.cursor.in_time);
          if (s.target) {
            out.target_track = s.target->name;
            out.track_color = s.target->color;
          } else {
            out.track_error = s.target.error();
          }
        }
      },
      status);
  return out;
}

}  // namespace kestrun::dto
