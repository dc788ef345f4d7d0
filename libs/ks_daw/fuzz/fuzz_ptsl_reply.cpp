// Arbitrary bytes as what Pro Tools answers. The first byte picks the reader: one of the reply
// records through parse::body, the session text reader (then the text's first line is the
// track asked for), or the error list beside a reply. Readers must never crash and never report success with a value
// that breaks their own promises.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ks_daw/edl.hpp"
#include "ks_daw/protools/bodies.hpp"
#include "ks_daw/protools/commands.hpp"
#include "ks_daw/protools/parse.hpp"

namespace {

namespace bodies = ks_daw::protools::bodies;
namespace commands = ks_daw::protools::commands;
namespace parse = ks_daw::protools::parse;

template <class R>
void read(std::uint32_t command, std::string_view text) {
  const auto got = parse::body<R>(command, text);
  if (!got && (got.error().kind != ks_daw::DawError::Kind::bad_response || got.error().command_id != command))
    std::abort();
}

void read_tracks(std::string_view text) {
  const auto got = parse::body<bodies::TrackListReply>(commands::get_track_list, text);
  if (!got) return;
  // The target pick only ever answers one of its own errors or a track from the list.
  const auto pick = parse::pick_target_track(got->track_list);
  if (pick && std::none_of(got->track_list.begin(), got->track_list.end(), [&](const bodies::TrackInfo& t) {
        return t.id == pick->track.id && t.name == pick->track.name;
      }))
    std::abort();
  for (const auto& t : got->track_list) (void)parse::is_set(t.track_attributes.is_hidden);
}

void read_errors(std::string_view text) {
  const auto got = parse::check_errors(commands::spot_clips_by_id, text);
  if (got) {
    // Only warnings come back; a refusal is an error, never a kept entry.
    if (std::any_of(got->begin(), got->end(), [](const parse::CommandError& e) { return !e.is_warning(); }))
      std::abort();
    return;
  }
  const auto kind = got.error().kind;
  if ((kind != ks_daw::DawError::Kind::bad_response && kind != ks_daw::DawError::Kind::command) ||
      got.error().command_id != commands::spot_clips_by_id)
    std::abort();
}

void read_session_text(std::string_view data) {
  const auto feed = data.find('\n');
  const auto track = data.substr(0, feed);
  const auto text = feed == std::string_view::npos ? std::string_view() : data.substr(feed + 1);
  const auto section = ks_daw::edl::section(text, track);
  const auto stops = ks_daw::edl::boundaries(text, track);
  const auto ranges = ks_daw::edl::occupied(text, track);
  const auto fades = ks_daw::edl::fade_events(text, track);
  if (!section && (!stops.empty() || !ranges.empty() || !fades.empty())) std::abort();
  if (section && section->fades.size() > section->clips.size()) std::abort();
  if (std::adjacent_find(stops.begin(), stops.end(), std::greater_equal<>()) != stops.end()) std::abort();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].start >= ranges[i].end) std::abort();
    if (i > 0 && ranges[i].start <= ranges[i - 1].end) std::abort();  // merged: a gap between ranges
  }
  for (const auto& f : fades)
    if (f.start >= f.end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 13) {
    case 0: read<bodies::RegisterConnectionReply>(commands::register_connection, text); break;
    case 1: read<bodies::CurrentSettingReply>(commands::get_edit_mode, text); break;
    case 2: {
      const auto rate = parse::body<bodies::SessionSampleRateReply>(commands::get_session_sample_rate, text);
      if (rate) (void)parse::enum_number(rate->sample_rate, "SRate_", commands::get_session_sample_rate);
      break;
    }
    case 3: read<bodies::SessionPathReply>(commands::get_session_path, text); break;
    case 4: read<bodies::SessionInfoReply>(commands::export_session_info_as_text, text); break;
    case 5: {
      const auto options = parse::body<bodies::EditModeOptionsReply>(commands::get_edit_mode_options, text);
      if (options) (void)bodies::SetEditModeOptions{options->with_link(true)}.to_json();
      break;
    }
    case 6: read<bodies::TimelineSelectionReply>(commands::get_timeline_selection, text); break;
    case 7: read_tracks(text); break;
    case 8: read<bodies::CreateAudioClipsReply>(commands::create_audio_clips, text); break;
    case 9: read<bodies::ImportAudioReply>(commands::import_audio_to_clip_list, text); break;
    case 10: {
      const auto setting = parse::body<bodies::CurrentSettingReply>(commands::get_session_bit_depth, text);
      if (setting) {
        (void)parse::bit_depth(setting->current_setting, commands::get_session_bit_depth);
        (void)parse::frame_rate(setting->current_setting);
      }
      break;
    }
    case 11: read_session_text(text); break;
    default: read_errors(text); break;
  }
  return 0;
}
