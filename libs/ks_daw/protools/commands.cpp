/*
 * Turns a command number into its PTSL name with one stateless switch; the gRPC sender calls it
 * first, so that its later errors and log entries can carry the name.
 */
#include "ks_daw/protools/commands.hpp"

namespace ks_daw::protools::commands {

std::string_view name(std::uint32_t id) noexcept {
  // The switch is over a plain integer: a constant added to the header without a case here still
  // compiles and is reported as unknown.
  switch (id) {
    case get_track_list: return "GetTrackList";
    case trim_to_selection: return "TrimToSelection";
    case create_fades_based_on_preset: return "CreateFadesBasedOnPreset";
    case export_session_info_as_text: return "ExportSessionInfoAsText";
    case get_session_sample_rate: return "GetSessionSampleRate";
    case get_session_bit_depth: return "GetSessionBitDepth";
    case get_session_time_code_rate: return "GetSessionTimeCodeRate";
    case get_session_path: return "GetSessionPath";
    case register_connection: return "RegisterConnection";
    case select_tracks_by_name: return "SelectTracksByName";
    case get_edit_mode: return "GetEditMode";
    case set_edit_mode: return "SetEditMode";
    case get_edit_mode_options: return "GetEditModeOptions";
    case set_edit_mode_options: return "SetEditModeOptions";
    case set_timeline_selection: return "SetTimelineSelection";
    case get_timeline_selection: return "GetTimelineSelection";
    case import_audio_to_clip_list: return "ImportAudioToClipList";
    case spot_clips_by_id: return "SpotClipsByID";
    case get_clip_list: return "GetClipList";
    case create_audio_clips: return "CreateAudioClips";
    case get_edit_selection: return "GetEditSelection";
    // Numbers too large for the signed header field land here too, since the sender takes the name
    // before its range check: 3000000000 is refused under this text.
    default: return kUnknown;
  }
}

}  // namespace ks_daw::protools::commands
