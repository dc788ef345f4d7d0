// Area daw/: the application side of the workstation link: a spot's planning and render for Link::spot.
// It includes the libraries and contract/messages.hpp; state/ and commands/ include it, never the reverse.
// daw/spot_plan.hpp: the planning step of a spot, from the prepared target track to the plan:
// the track's channel count, the channel fitting, the selection as the file allows it, the rate
// after varispeed, the edge fades and the baked envelope, and the plan or the fill. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "ks_daw/error.hpp"
#include "ks_daw/link_spot.hpp"
#include "ks_spot/error.hpp"
#include "ks_spot/fade.hpp"
#include "ks_spot/plan.hpp"

namespace kestrun::daw {

// A selection in file samples, as it will be planned.
struct Selection {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t sync = 0;
  bool whole = false;  // the selection was empty (or past the end): the whole file
  friend bool operator==(const Selection&, const Selection&) = default;
};

// The selection the file allows, `decoded` frames long. A reversed one (start > end) comes back
// unchanged, for the plan to refuse. Otherwise the end reaches the decoded end when it is at or
// past a known, non-zero `stored` length (the catalogue's last sample), else it is cut to the
// decoded end; what is then empty is the whole file; the sync point is kept within the range.
// With `reverse` the range and the sync point are mirrored in the file, never below 0.
[[nodiscard]] Selection normalise_selection(std::uint64_t start, std::uint64_t end, std::uint64_t sync,
                                            std::optional<std::uint64_t> stored, std::uint64_t decoded,
                                            bool reverse);

// The edge fade the workstation makes and the envelope baked into the render.
struct FadeChoice {
  ks_spot::Edge edge;                         // length in session samples, 0 for none
  std::optional<ks_spot::Envelope> envelope;  // session samples at each end
  friend bool operator==(const FadeChoice&, const FadeChoice&) = default;
};

// An envelope of more than 0 ms is baked and replaces the edge fade, except in a repeating fill,
// which takes the fill profile and bakes nothing; without one a fill takes the fill profile and
// a plain spot the sync profile. A sync profile that is like the handles takes the head handle's
// length and unit (an unbounded handle: none). Errors: a length in frames without a frame rate
// (no_frame_rate) and overflows.
[[nodiscard]] std::expected<FadeChoice, ks_spot::SpotError> choose_fades(const ks_daw::SpotJob& job, bool fill_mode,
                                                                        std::optional<ks_spot::FrameRate> frame_rate,
                                                                        std::uint32_t session_rate);

// The planning step handed to Link::spot. Errors: unsupported_format for a track that is not
// mono, stereo or 5.1; format_mismatch when the channels cannot be fitted to it; a spot error
// of the fades or the plan, wrapped.
[[nodiscard]] std::expected<ks_daw::Planned, ks_daw::DawError> plan_spot(const ks_daw::PlanningInput& in);

}  // namespace kestrun::daw
