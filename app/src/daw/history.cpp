/*
 * Turns one placed spot into a history record and posts it to the history writer. `remember`
 * resolves the file id first, then joins the request, the placement report, the answer and the
 * session into one record, while `details_of` fills in the part that differs between a plain spot
 * and a fill. The helpers only read their arguments and keep no state between calls.
 */
#include "daw/history.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "contract/dto_results.hpp"
#include "contract/requests.hpp"
#include "ks_core/text.hpp"
#include "ks_daw/link_spot.hpp"
#include "ks_index/history/history.hpp"
#include "state/history.hpp"
#include "state/state.hpp"

namespace kestrun::daw {
namespace {

using ks_index::history::SpotDetails;
using ks_index::history::SpotRecord;

// A clip count this large has no channel indices to name.
constexpr std::size_t kMaxClipChannels = 65536;

ks_core::channels::ChannelPick channels_of(const dto::SpotRequest& request, std::size_t clips) {
  if (request.channels) return *request.channels;
  ks_core::channels::ChannelPick all;
  // From 65536 clips on, the pick stays empty rather than partial. Below that the highest index
  // made is 65534, and three clips give 0, 1 and 2.
  if (clips >= kMaxClipChannels) return all;
  for (std::size_t i = 0; i < clips; ++i) all.enabled.push_back(static_cast<ks_core::channels::ChannelIndex>(i));
  return all;
}

// The length of the first fade of that kind among those left to make; 0 without one.
std::uint64_t first_fade(const std::optional<ks_daw::FadeJob>& fades, ks_daw::types::FadeKind kind) {
  if (!fades) return 0;
  // The first match in the order of the operations wins; later fades of the same kind, such as
  // those of further copies, are not looked at.
  const auto it = std::ranges::find(fades->ops, kind, &ks_daw::FadeOp::kind);
  if (it == fades->ops.end()) return 0;
  // The lengths are unsigned: a fade from 500 to 300 would wrap to a huge number, so it counts as
  // 0, while 300 to 500 gives 200.
  return it->end > it->start ? it->end - it->start : 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which is undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

SpotDetails details_of(const dto::SpotRequest& request, const ks_daw::SpotReport& report) {
  // The fill plan in the report decides the kind, not the request, so `repeat` set on a plain spot
  // is not recorded.
  const bool fill = report.fill_plan.has_value();
  SpotDetails d;
  d.kind = fill ? "fill" : "sync";
  if (fill) {
    const auto& plan = *report.fill_plan;
    d.range_in = plan.range_start;
    d.range_out = plan.range_end;
    d.repeat = request.repeat;
    d.copies = static_cast<std::uint32_t>(
        std::min<std::size_t>(plan.copies.size(), std::numeric_limits<std::uint32_t>::max()));
    d.fade_placement = std::string(ks_spot::plan::name(request.fades.fill.placement));
    d.crossfade = plan.crossfade;
    d.crossfade_preset = request.fades.crossfade_preset;
  } else {
    d.copies = 1;
    d.fade_placement = std::string(ks_spot::plan::name(report.plan.edge_placement));
  }
  d.fade_in = first_fade(report.fades, ks_daw::types::FadeKind::in);
  d.fade_out = first_fade(report.fades, ks_daw::types::FadeKind::out);
  d.fade_in_preset = request.fades.fade_in_preset;
  d.fade_out_preset = request.fades.fade_out_preset;
  d.swap_lr = request.processing.swap_lr;
  d.reverse = request.processing.reverse;
  d.normalize_dbfs = request.processing.normalize_dbfs;
  // A repeating fill takes the fill profile's fades instead of baking the envelope.
  const bool baked = request.envelope && request.envelope->ms > 0 && !(fill && request.repeat);
  // An envelope of 0 ms counts as none. One of 10 ms is recorded for a plain spot and for a fill
  // without repeat.
  if (baked) {
    d.envelope_ms = request.envelope->ms;
    d.envelope_shape = lower(ks_spot::fade::name(request.envelope->shape));
  }
  d.pitch_semitones = ks_index::history::pitch_semitones(request.processing.rate);
  return d;
}

}  // namespace

void remember(state::AppState& state, const dto::SpotRequest& request, const ks_daw::SpotReport& report,
              const dto::SpotResult& answer, const ks_daw::DawSession& session) {
  auto sound = state.sound_ref(request.file_id);
  if (!sound) return;
  SpotRecord record{
      .sound = std::move(*sound),
      .selection_start = request.selection_start,
      .selection_end = request.selection_end,
      .sync_point = request.sync_point,
      .mode = std::string(dto::name(request.mode)),
      .channels = channels_of(request, report.clip_ids.size()),
      .session = session.name(),
      .track = answer.track_name,
      .cursor = answer.cursor,
      .sample_rate = session.sample_rate,
      .frame_rate = session.frame_rate,
      .render_path = ks_core::text::path_text(report.rendered),
      .details = details_of(request, report),
  };
  // The entry carries the time of this call, not the moment the clip was placed.
  state.history().send(history::Mail::record(ks_index::history::HistoryEvent{
      ks_index::history::HistoryEvent::Spot{std::move(record), history::now_unix_ms()}}));
}

}  // namespace kestrun::daw
