/*
 * Finds one track's section in a tab-separated session export and turns its clip rows into ranges
 * and fades. section reads in two passes, first the headings and then only the rows under the
 * chosen one. boundaries, occupied and fade_events each call it and sort or reduce what it found,
 * giving an empty list when it finds no section. Nothing is kept between calls, so each query
 * parses the text again.
 */
#include "ks_daw/edl.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "ks_core/text.hpp"
#include "ks_daw/protools/parse.hpp"

namespace ks_daw::edl {

namespace {

constexpr std::string_view kTrackName = "TRACK NAME:";

bool ascii_blank(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ks_core::text::trim, with the ASCII blanks that pad the export's columns stripped first, so
// the per-character Unicode look-up runs only for a cell that still ends in a non-ASCII byte.
std::string_view trim_cell(std::string_view cell) noexcept {
  while (!cell.empty() && ascii_blank(static_cast<unsigned char>(cell.front()))) cell.remove_prefix(1);
  while (!cell.empty() && ascii_blank(static_cast<unsigned char>(cell.back()))) cell.remove_suffix(1);
  if (cell.empty()) return cell;
  // Both ends are now non-blank ASCII, so the Unicode trim would remove nothing.
  if (static_cast<unsigned char>(cell.front()) < 0x80 && static_cast<unsigned char>(cell.back()) < 0x80) return cell;
  return ks_core::text::trim(cell);
}

// Calls f(line) for each line: split at "\n", a "\r" before it dropped, no line after a final
// "\n".
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    const bool has_feed = end != std::string_view::npos;
    if (!has_feed) end = text.size();
    auto line = text.substr(at, end - at);
    // A "\r" at the very end of the text, with no "\n" after it, stays in the line.
    if (has_feed && line.ends_with('\r')) line.remove_suffix(1);
    // The callback returns false to end the walk early, as section does at the next heading.
    if (!f(line)) return;
    at = has_feed ? end + 1 : text.size();
  }
}

// The fade a label names: cell 2 without its surrounding parentheses and blanks, lower case.
std::optional<FadeKind> fade_kind(std::string_view cell) {
  const auto first = cell.find_first_not_of("()");
  if (first == std::string_view::npos) return std::nullopt;
  // `first` found a character that is no parenthesis, so the search from the back finds one too.
  cell = cell.substr(first, cell.find_last_not_of("()") + 1 - first);
  std::string label;
  for (std::size_t pos = 0; pos < cell.size();) {
    const auto start = pos;
    const auto c = ks_core::text::next_code_point(cell, pos);
    // Blanks inside the label go as well, so "(fade in)" compares as "fadein". ASCII is tested
    // without the Unicode look-up.
    if (c < 0x80 ? !ascii_blank(static_cast<unsigned char>(c)) : !ks_core::text::is_whitespace(c))
      label.append(cell, start, pos - start);
  }
  label = ks_core::text::ascii_lower(label);
  if (label == "fadein") return FadeKind::in;
  if (label == "fadeout") return FadeKind::out;
  if (label == "crossfade") return FadeKind::cross;
  return std::nullopt;
}

// Reads one row into the section; rows that are not clips add nothing.
void read_row(std::string_view line, Section& out) {
  std::array<std::string_view, 3> cells{};  // cells 2, 3 and 4
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < 7) {
    const auto tab = line.find('\t', at);
    // Cells count from zero: 2 is the clip name, 3 the start and 4 the end. The views point into
    // the line, so nothing is copied.
    if (count >= 2 && count <= 4)
      cells[count - 2] = trim_cell(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    ++count;
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  if (count < 7) return;
  const auto start = protools::parse::decimal_u64(cells[1]);
  const auto end = protools::parse::decimal_u64(cells[2]);
  // Drops rows whose times do not parse, and empty or reversed ranges, so start < end holds for
  // all clips and fades.
  if (!start || !end || *start >= *end) return;
  out.clips.push_back({*start, *end});
  // A fade is recorded among the clips as well. One whose label fade_kind does not know is kept
  // without a kind.
  if (cells[0].starts_with('(')) out.fades.push_back({fade_kind(cells[0]), *start, *end});
}

struct Heading {
  std::string name;
  std::size_t body = 0;  // offset of the first line after the heading
};

}  // namespace

std::optional<Section> section(std::string_view text, std::string_view track) {
  // First only the headings, then only the chosen section's rows.
  std::vector<Heading> headings;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with(kTrackName)) {
      // `line` is a view into `text`, so the pointer difference is its offset there.
      const auto after = static_cast<std::size_t>(line.data() - text.data()) + line.size();
      // The line comes without its ending, so two bytes are skipped for "\r\n" and one for "\n".
      // The clamp covers a heading that ends the text, where substr would otherwise throw.
      const auto body = std::min(text.size(), after + (text.substr(after).starts_with("\r\n") ? 2 : 1));
      headings.push_back({ks_core::text::to_nfc(ks_core::text::trim(line.substr(kTrackName.size()))), body});
    }
    return true;
  });
  if (headings.empty()) return std::nullopt;
  std::size_t chosen = 0;
  // With a single heading the asked name is not compared: that section is taken whatever it is
  // called.
  if (headings.size() > 1) {
    const auto wanted = ks_core::text::to_nfc(ks_core::text::trim(track));
    const auto it = std::find_if(headings.begin(), headings.end(), [&](const Heading& h) {
      // A name followed by " (" also matches, so "SFX 1" finds "SFX 1 (Stereo)" but not "SFX 10".
      // The first match in the text wins.
      return h.name == wanted ||
             (h.name.starts_with(wanted) && std::string_view(h.name).substr(wanted.size()).starts_with(" ("));
    });
    if (it == headings.end()) return std::nullopt;
    chosen = static_cast<std::size_t>(it - headings.begin());
  }
  Section out;
  // The heading's own name, in NFC, which may be longer than the one asked for.
  out.name = std::move(headings[chosen].name);
  for_each_line(text.substr(headings[chosen].body), [&](std::string_view line) {
    if (line.starts_with(kTrackName)) return false;
    read_row(line, out);
    return true;
  });
  return out;
}

std::vector<std::uint64_t> boundaries(std::string_view text, std::string_view track) {
  const auto s = section(text, track);
  if (!s) return {};
  std::vector<std::uint64_t> out;
  out.reserve(s->clips.size() * 2);
  for (const auto& c : s->clips) {
    out.push_back(c.start);
    out.push_back(c.end);
  }
  std::sort(out.begin(), out.end());
  // unique removes only neighbours, hence the sort before it. Clips 0-10 and 10-20 give 0, 10, 20.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<TimelineRange> occupied(std::string_view text, std::string_view track) {
  auto s = section(text, track);
  if (!s) return {};
  auto clips = std::move(s->clips);
  std::sort(clips.begin(), clips.end(), [](const TimelineRange& a, const TimelineRange& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  std::vector<TimelineRange> out;
  for (const auto& c : clips) {
    // Sorted by start, a clip can only meet the last range. Touching counts as overlap, and max
    // keeps a contained clip from shortening it: 0-10, 2-5 and 10-20 become 0-20.
    if (!out.empty() && c.start <= out.back().end) out.back().end = std::max(out.back().end, c.end);
    else out.push_back(c);
  }
  return out;
}

std::vector<FadeEvent> fade_events(std::string_view text, std::string_view track) {
  auto s = section(text, track);
  if (!s) return {};
  auto fades = std::move(s->fades);
  // Stable, so fades with the same start and end keep their row order.
  std::stable_sort(fades.begin(), fades.end(), [](const FadeEvent& a, const FadeEvent& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  return fades;
}

}  // namespace ks_daw::edl
