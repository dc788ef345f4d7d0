// ks_daw/protools/commands.hpp: the PTSL commands the program knows, by number. The number goes
// into the request header; the name appears in log lines and in every daw.command and
// daw.badResponse, so that the editor and the log name the command Pro Tools refused.
#pragma once

#include <cstdint>
#include <string_view>

namespace ks_daw::protools::commands {

inline constexpr std::uint32_t get_track_list = 3;
inline constexpr std::uint32_t trim_to_selection = 6;
inline constexpr std::uint32_t create_fades_based_on_preset = 7;
inline constexpr std::uint32_t export_session_info_as_text = 30;
inline constexpr std::uint32_t get_session_sample_rate = 35;
inline constexpr std::uint32_t get_session_bit_depth = 36;
inline constexpr std::uint32_t get_session_time_code_rate = 38;
inline constexpr std::uint32_t get_session_path = 43;
inline constexpr std::uint32_t register_connection = 70;
inline constexpr std::uint32_t select_tracks_by_name = 73;
inline constexpr std::uint32_t get_edit_mode = 74;
inline constexpr std::uint32_t set_edit_mode = 75;
inline constexpr std::uint32_t get_edit_mode_options = 79;
inline constexpr std::uint32_t set_edit_mode_options = 80;
inline constexpr std::uint32_t set_timeline_selection = 81;
inline constexpr std::uint32_t get_timeline_selection = 82;
inline constexpr std::uint32_t import_audio_to_clip_list = 123;
inline constexpr std::uint32_t spot_clips_by_id = 124;
inline constexpr std::uint32_t get_clip_list = 125;
inline constexpr std::uint32_t create_audio_clips = 127;
inline constexpr std::uint32_t get_edit_selection = 131;

// The name for an unknown number.
inline constexpr std::string_view kUnknown = "неизвестная команда";

// The PTSL name of a command ("GetTrackList"; 124 is "SpotClipsByID" with a capital D), kUnknown
// for any number not listed above. Static text.
[[nodiscard]] std::string_view name(std::uint32_t id) noexcept;

}  // namespace ks_daw::protools::commands
