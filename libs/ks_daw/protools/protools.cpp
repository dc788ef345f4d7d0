/*
 * Judges decoded replies and shapes the results of spotting audio into a session. Replies arrive
 * as records already read by the parse functions, and these helpers extract file ids, clip ids,
 * tracks and the sample rate, or explain in a DawError why they cannot. For fades, missing_fades
 * compares the wanted ones with the events found, and missing_fades_warnings condenses its result
 * into messages. At the end spot_result joins request, plan and outcome into one record. No
 * function here sends a command or keeps state between calls.
 */
#include "ks_daw/protools/protools.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace ks_daw::protools {

namespace {

// The text when it is not blank, untrimmed.
std::optional<std::string> unless_blank(const std::optional<std::string>& text) {
  if (!text || ks_core::text::trim(*text).empty()) return std::nullopt;
  return text;
}

bool present(const FadeOp& op, std::span<const edl::FadeEvent> events) {
  // An op that ends before it starts counts as length 0 instead of wrapping to a huge value.
  const std::uint64_t length = op.end < op.start ? 0 : op.end - op.start;
  for (const auto& e : events) {
    if (e.kind != op.kind) continue;
    const std::uint64_t from = std::max(op.start, e.start);
    const std::uint64_t to = std::min(op.end, e.end);
    // Any shared sample is enough for a crossfade; ranges that merely touch share none.
    if (op.kind == FadeKind::cross) {
      if (from < to) return true;
      continue;
    }
    // Fades in and out need at least half the wanted length, rounded up: 5 samples need 3. For an
    // op 1000 to 1100, an event 1050 to 1200 overlaps by 50 and counts, while one starting at 1051
    // overlaps by 49 and does not. Overlaps of several events are not added up.
    const std::uint64_t overlap = from < to ? to - from : 0;
    // Twice the overlap against the length, without overflowing the doubled value.
    if (overlap >= length - length / 2) return true;
  }
  return false;
}

}  // namespace

bool host_supported(const HostVersion& host) noexcept {
  // The minor number matters just when the majors are equal; a higher major passes with any minor.
  return host.major > kRequiredHost.major || (host.major == kRequiredHost.major && host.minor >= kRequiredHost.minor);
}

std::expected<std::string, DawError> imported_file_id(const bodies::ImportAudioReply& reply, const std::string& file) {
  // A reported failure wins over any files the reply also lists. The first one is used, with the
  // requested file as its path when it names none.
  if (!reply.failure_list.empty()) {
    const auto& failure = reply.failure_list.front();
    return std::unexpected(DawError::import_failed(failure.file_path.empty() ? file : failure.file_path,
                                                   failure.error.value_or("хост не сказал причину")));
  }
  for (const auto& input : reply.file_list) {
    // Entries without a destination are skipped; the first that has one decides, and a blank id
    // there fails without looking further.
    if (input.destination_file_list.empty()) continue;
    const auto& id = input.destination_file_list.front().file_id;
    if (ks_core::text::trim(id).empty()) return std::unexpected(DawError::import_failed(file, "в ответе нет file_id"));
    return id;
  }
  return std::unexpected(DawError::import_failed(file, "в ответе нет ни одного файла"));
}

std::expected<std::vector<std::string>, DawError> created_clip_ids(const bodies::CreateAudioClipsReply& reply,
                                                                   const std::string& file) {
  // Ids are taken from the first clip_list entry alone, so an empty first entry is an error even
  // if others follow.
  if (reply.clip_list.empty() || reply.clip_list.front().clip_ids.empty())
    return std::unexpected(DawError::import_failed(file, "подклип не создан: в ответе CreateAudioClips нет clip_ids"));
  return reply.clip_list.front().clip_ids;
}

DawError with_host_words(DawError error, std::span<const parse::CommandError> host) {
  // Other kinds of error pass through unchanged. With the reason "x" and host messages "a" and "b"
  // the result reads "x; Pro Tools: a; b".
  if (error.kind != DawError::Kind::import_failed || host.empty()) return error;
  error.reason += "; Pro Tools: ";
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (i > 0) error.reason += "; ";
    error.reason += host[i].message();
  }
  return error;
}

std::vector<FadeOp> missing_fades(std::span<const FadeOp> ops, std::span<const edl::FadeEvent> events) {
  std::vector<FadeOp> out;
  for (const auto& op : ops)
    if (!present(op, events)) out.push_back(op);
  return out;
}

std::vector<std::string> missing_fades_warnings(std::span<const FadeOp> missing) {
  std::vector<std::string> out;
  // Gives at most one warning per kind, in this fixed order whatever the order of the input.
  for (const auto kind : std::array{FadeKind::in, FadeKind::out, FadeKind::cross}) {
    const FadeOp* first = nullptr;
    std::uint64_t count = 0;
    for (const auto& op : missing) {
      if (op.kind != kind) continue;
      if (!first) first = &op;
      ++count;
    }
    if (!first) continue;
    // The first missing fade of the kind supplies the preset for the whole group, while the count
    // covers them all: three missing fades in give one message with count 3.
    auto message = first->preset ? ks_core::UiMessage("spot.fadeMissing").with("preset", *first->preset)
                                 : ks_core::UiMessage("spot.fadeMissingNoPreset");
    out.push_back(std::move(message).with("kind", name(kind)).with("count", count).wire());
  }
  return out;
}

std::vector<NavTrack> nav_tracks(const bodies::TrackListReply& reply) {
  std::vector<NavTrack> out;
  out.reserve(reply.track_list.size());
  for (std::size_t i = 0; i < reply.track_list.size(); ++i) {
    const auto& t = reply.track_list[i];
    NavTrack n;
    n.id = t.id;
    n.name = t.name;
    // An absent type gives an empty kind. The loop strips the prefix as often as it repeats, so
    // "TType_TType_Audio" also becomes "Audio".
    std::string_view kind = t.type ? std::string_view(*t.type) : std::string_view();
    while (kind.starts_with("TType_")) kind.remove_prefix(6);
    n.kind = std::string(kind);
    n.color = unless_blank(t.color);
    n.parent = unless_blank(t.parent_folder_name);
    n.format = TrackFormat::parse(t.format.value_or(""));
    constexpr auto kMaxIndex = std::numeric_limits<std::uint32_t>::max();
    // Without an index from the host, the position in the list counted from 1 is used: i = 0 gives
    // 1. At the 32-bit limit it stays at the maximum instead of wrapping to 0.
    n.index = t.index ? *t.index : (i >= kMaxIndex ? kMaxIndex : static_cast<std::uint32_t>(i + 1));
    n.hidden = parse::is_set(t.track_attributes.is_hidden);
    n.open = t.track_attributes.is_open.value_or(false);
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<const bodies::TrackInfo*> explicitly_selected(const bodies::TrackListReply& reply) {
  // The pointers refer to entries of the reply, which must outlive them and keep its list
  // unchanged. Unlike parse::pick_target_track, there is no fallback to all tracks when no state
  // is known.
  std::vector<const bodies::TrackInfo*> out;
  for (const auto& t : reply.track_list)
    if (parse::selection_state(t) == parse::SelectionState::explicitly) out.push_back(&t);
  return out;
}

std::expected<std::uint32_t, DawError> session_rate(const std::string& text) {
  auto rate = parse::enum_number(text, "SRate_", commands::get_session_sample_rate);
  if (!rate) return std::unexpected(std::move(rate.error()));
  static constexpr std::array<std::uint64_t, 6> kRates{44100, 48000, 88200, 96000, 176400, 192000};
  // Membership in the list also ensures that the cast to 32 bits below loses nothing.
  if (std::ranges::find(kRates, *rate) == kRates.end())
    return std::unexpected(DawError::bad_response("непонятная частота сессии: «" + text + "»",
                                                  commands::name(commands::get_session_sample_rate),
                                                  commands::get_session_sample_rate));
  return static_cast<std::uint32_t>(*rate);
}

std::expected<void, DawError> accepted(const transport::SendResult& response) {
  // A failed send holds no response, so its error is returned before checked() can judge the
  // status and error JSON.
  if (!response) return std::unexpected(response.error());
  if (auto ok = response->checked(); !ok) return std::unexpected(std::move(ok.error()));
  return {};
}

// Plan and outcome are taken by value so that their lists can be moved into the result.
SpotResult spot_result(const SpotRequest& request, steps::SpotSteps plan, StepsOutcome outcome) {
  SpotResult out;
  // Without a fill request out.fill is left as SpotResult initialises it.
  if (request.fill) {
    const auto& f = *request.fill;
    out.fill = SpotFill{f.range_start, f.range_end, f.copies.size(), f.uncovered};
  }
  out.fades = std::move(plan.fades);
  out.clip_ids = std::move(outcome.clip_ids);
  out.target = SpotTarget{request.target, std::move(outcome.warnings)};
  out.start = plan.start;
  out.end = plan.end;
  out.trimmed_before = plan.trimmed_before;
  out.trimmed_after = plan.trimmed_after;
  out.blocked = plan.blocked;
  out.placed_start = plan.start;
  // An end not after the start gives 0, as the unsigned difference would wrap. 48000 to 96000
  // gives 48000.
  out.placed_len = plan.end > plan.start ? plan.end - plan.start : 0;
  out.step_count = plan.steps.size();
  out.spotted_ms = outcome.spotted_ms;
  return out;
}

}  // namespace ks_daw::protools
