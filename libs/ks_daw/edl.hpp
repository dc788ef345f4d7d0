// ks_daw/edl.hpp: where the clips of a track lie, read from the session's text export (the
// "session_info" of ExportSessionInfoAsText with the selected tracks' edit lists in samples).
// The live adapter uses it for the ranges already taken on the spot target, for the stops of
// clip-boundary navigation and to check that asked-for fades exist. Pure functions of the text
// and a track name; they never fail: text they do not understand gives nothing. The cost is one
// pass over the text plus the rows of the chosen track.
//
// The text: a line starting "TRACK NAME:" opens a track's section; in it, each row is cells
// split at tabs, cells 3 and 4 (from 0) the clip's start and end sample, and a cell 2 starting
// with "(" names a fade ("(Fade In)", "(Fade Out)", "(Cross Fade)").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_daw/types.hpp"

namespace ks_daw::edl {

struct FadeEvent {
  std::optional<FadeKind> kind;  // none: a fade row of another label ("(fade)")
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const FadeEvent&, const FadeEvent&) = default;
};

// One track's part of the text.
struct Section {
  std::string name;                  // from its "TRACK NAME:" line, trimmed, in NFC
  std::vector<TimelineRange> clips;  // every row with start < end, in text order
  std::vector<FadeEvent> fades;      // the rows among those that name a fade, in text order
  friend bool operator==(const Section&, const Section&) = default;
};

// The section of `track`. With exactly one section in the text, that one, whatever its name;
// otherwise the first whose name equals `track` (both trimmed and in NFC, bytes compared) or
// starts with it followed by " (" (Pro Tools' "SFX 1 (2)"); none when no section matches.
// Rows with fewer than 7 cells, or whose cells 3 and 4 are not both plain unsigned decimals
// (one "+" allowed) with start < end, are skipped. Lines may end in "\r\n".
[[nodiscard]] std::optional<Section> section(std::string_view text, std::string_view track);

// The starts and ends of the section's clips, ascending, without repeats; empty without one.
[[nodiscard]] std::vector<std::uint64_t> boundaries(std::string_view text, std::string_view track);

// The section's clips sorted and merged: a clip starting at or before the end of the range
// being built (touching included) extends it. Empty without a section.
[[nodiscard]] std::vector<TimelineRange> occupied(std::string_view text, std::string_view track);

// The section's fades sorted by start, then end; equal positions keep their text order.
[[nodiscard]] std::vector<FadeEvent> fade_events(std::string_view text, std::string_view track);

}  // namespace ks_daw::edl
