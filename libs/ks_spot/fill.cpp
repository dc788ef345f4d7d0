#include "ks_spot/fill.hpp"

#include <algorithm>
#include <limits>

namespace ks_spot::fill {
namespace {

// A copy before mapping: where its clip (the selection start) sits, and its timeline region.
struct Region {
  std::uint64_t clip_at;
  std::uint64_t start;
  std::uint64_t end;
  [[nodiscard]] std::uint64_t len() const { return end - start; }
};

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::expected<FillPlan, SpotError> fill(const FillInput& in) {
  const std::uint64_t S = in.range_start;
  const std::uint64_t E = in.range_end;
  if (E <= S) return std::unexpected(SpotError::empty_range(S));
  const std::uint64_t L = E - S;

  // One copy is planned with a plus edge long enough for the outward edge fades and for half a
  // crossfade on each side, so that the handles hold that material.
  std::uint64_t edge = in.edge_placement == FadePlacement::plus ? in.edge_len : 0;
  if (in.repeat) edge = std::max(edge, in.crossfade / 2);
  PlanInput pi;
  pi.file_rate = in.file_rate;
  pi.session_rate = in.session_rate;
  pi.sel_start = in.sel_start;
  pi.sel_end = in.sel_end;
  pi.file_len = in.file_len;
  pi.anchor = Anchor::start;
  pi.sync_point = in.sel_start;
  pi.cursor = S;
  pi.head = in.head;
  pi.tail = in.tail;
  pi.frame_rate = in.frame_rate;
  pi.edge_len = edge;
  pi.edge_placement = FadePlacement::plus;
  auto planned = plan::plan(pi);
  if (!planned) return std::unexpected(planned.error());

  FillPlan out;
  out.plan = *planned;
  out.range_start = S;
  out.range_end = E;
  const std::uint64_t C = out.plan.clip_len;
  const std::uint64_t H = out.plan.clip_start - out.plan.render_start;
  const std::uint64_t R = out.plan.render_len;
  const std::uint64_t T = R - H - C;

  std::vector<Region> regions;
  std::uint64_t h = 0;  // half the crossfade
  if (in.repeat && C < L) {
    if (C < 2) return std::unexpected(SpotError::repeat_too_short(C));
    const std::uint64_t X = std::min(C / 2, in.crossfade);
    h = X / 2;
    out.crossfade = 2 * h;
    const std::uint64_t He = std::min(H, h);
    const std::uint64_t Te = std::min(T, h);
    const std::uint64_t P = C - 2 * h + He + Te;  // ≥ C / 2 ≥ 1
    // Copy j's clip sits at S + j × P; its full region ends at F(j) = S + (j + 1) × P − He + h
    // (at least S + 1). Every region but the last ends before E, so all of it fits 64 bits; the
    // candidate F(j) of the last copy is only compared.
    std::uint64_t clip_at = S;
    std::uint64_t start = S;
    for (;;) {
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - clip_at;
      const bool past_end = room < P - He + h || clip_at + (P - He + h) >= E;  // F(j) ≥ E
      if (past_end || E - (clip_at + (P - He + h)) <= h) {
        regions.push_back({clip_at, start, E});
        break;
      }
      // This region is not the last: with the one still to come, the count passes the limit.
      if (regions.size() + 2 > kMaxCopies) return std::unexpected(SpotError::too_many_copies(C, kMaxCopies));
      const std::uint64_t full_end = clip_at + (P - He + h);
      regions.push_back({clip_at, start, full_end});
      start = full_end;
      clip_at += P;
    }
  } else {
    regions.push_back({S, S, S + std::min(L, C)});
    if (!in.repeat && C < L) out.uncovered = L - C;
  }

  std::vector<std::uint64_t> halves;
  for (std::size_t i = 1; i < regions.size(); ++i) {
    const std::uint64_t b = regions[i].start;
    const std::uint64_t half = std::min({h, regions[i - 1].len(), regions[i].len()});
    halves.push_back(half);
    if (half > 0) out.joins.push_back({b - half, b + half});
  }

  const Region& first = regions.front();
  const Region& last = regions.back();
  const std::uint64_t Ed = in.edge_len;
  std::uint64_t Eh = 0;
  std::uint64_t Et = 0;
  if (in.edge_placement == FadePlacement::plus) {
    // The rendered material left after the last region: the render ends R − H after the last
    // clip position, and a region never reaches further than C + Te past its clip position.
    const std::uint64_t tail_room = R - H - (last.end - last.clip_at);
    Eh = std::min(H, Ed);
    Et = std::min(tail_room, Ed);
    if (Et > std::numeric_limits<std::uint64_t>::max() - last.end)
      return std::unexpected(SpotError::overflow(error::overflow::render_end));
    if (Eh > 0) out.fade_in = SampleRange{S - Eh, S};
    if (Et > 0) out.fade_out = SampleRange{last.end, last.end + Et};
  } else if (regions.size() == 1) {
    const std::uint64_t f = std::min(first.len() / 2, Ed);
    if (f > 0) {
      out.fade_in = SampleRange{first.start, first.start + f};
      out.fade_out = SampleRange{first.end - f, first.end};
    }
  } else {
    const std::uint64_t fi = std::min(saturating_sub(first.len(), halves.front()) / 2, Ed);
    const std::uint64_t fo = std::min(saturating_sub(last.len(), halves.back()) / 2, Ed);
    if (fi > 0) out.fade_in = SampleRange{first.start, first.start + fi};
    if (fo > 0) out.fade_out = SampleRange{last.end - fo, last.end};
  }

  out.copies.reserve(regions.size());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    FillCopy c;
    c.start = i == 0 ? r.start - Eh : r.start;
    c.end = i + 1 == regions.size() ? r.end + Et : r.end;
    // The first copy may start before its clip position (reaching back into the head handle),
    // never by more than H.
    c.offset = c.start >= r.clip_at ? H + (c.start - r.clip_at) : H - (r.clip_at - c.start);
    out.copies.push_back(c);
  }
  return out;
}

}  // namespace ks_spot::fill
