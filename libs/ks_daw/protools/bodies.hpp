// ks_daw/protools/bodies.hpp: the JSON bodies of the PTSL exchange. Request records are what the
// adapter fills and sends; each writes itself as compact JSON with its keys in one fixed order,
// every key present, one-valued keys written from constants. Reply records are what it reads
// back; they are read tolerantly (see "Reply records") because Pro Tools versions differ in what
// they add, and a reply read too strictly fails a spot for no reason the editor can fix.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/json.hpp"

namespace ks_daw::protools::bodies {

using ks_core::json::JsonError;
using ks_core::json::Value;
using ks_core::json::Writer;

// ---- Request records. write() appends the record as one JSON value; to_json() is the whole
// body text. Neither fails. Sample positions: FilePoint writes a JSON number, every other
// position (TimelineLocation, SetTimelineSelection) a JSON string of decimal digits.

struct RegisterConnection {
  std::string company_name = "Varnholm Tools";
  std::string application_name = "Kestrun";
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

struct PaginationRequest {
  std::uint32_t limit = 0;
  std::uint32_t offset = 0;
  void write(Writer& w) const;
};

struct TrackListFilter {
  std::string filter{};  // "TLFilter_All" or "TLFilter_Selected"
  bool is_inverted = false;
  void write(Writer& w) const;
};

struct GetTrackList {
  std::vector<TrackListFilter> track_filter_list{};
  bool is_filter_list_additive = true;
  PaginationRequest pagination_request{};

  // The body the program sends: this one filter, not inverted, additive, no paging.
  [[nodiscard]] static GetTrackList with_filter(std::string filter);
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

struct SelectTracksByName {
  std::vector<std::string> track_names{};  // an empty list is written as []
  std::string selection_mode = "SMode_Replace";
  PaginationRequest pagination_request{};
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// "location_type" is always "TLType_Samples".
struct SetTimelineSelection {
  std::uint64_t in_time = 0;
  std::uint64_t out_time = 0;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// Only the constant "location_type": "TLType_Samples".
struct GetTimelineSelection {
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// "audio_operations" is always "AOperations_AddAudio".
struct ImportAudioToClipList {
  std::vector<std::string> file_list{};
  std::string destination_path{};  // "" is written as ""
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// An empty name leaves the key "fade_preset_name" out: Pro Tools then uses its last fade
// settings.
struct CreateFadesBasedOnPreset {
  std::string fade_preset_name{};
  bool auto_adjust_bounds = false;
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// "time_type" is always "BTType_Samples"; the position is a JSON number.
struct FilePoint {
  std::uint64_t position = 0;
  void write(Writer& w) const;
  friend bool operator==(const FilePoint&, const FilePoint&) = default;
};

struct SourceChannel {
  std::uint16_t index = 0;
  void write(Writer& w) const;
  friend bool operator==(const SourceChannel&, const SourceChannel&) = default;
};

struct DestinationChannel {
  std::string name{};  // "SChannel_Left" …
  void write(Writer& w) const;
  friend bool operator==(const DestinationChannel&, const DestinationChannel&) = default;
};

struct ClipChannel {
  std::string file_id{};  // filled with the imported file's id before sending
  FilePoint src_start_point{};
  FilePoint src_end_point{};
  FilePoint src_sync_point{};
  SourceChannel src_channel{};
  DestinationChannel dst_channel{};
  void write(Writer& w) const;
  friend bool operator==(const ClipChannel&, const ClipChannel&) = default;
};

struct NewClip {
  std::string channel_format{};  // "SFormat_Mono", "SFormat_Stereo", "SFormat_5_1"
  std::vector<ClipChannel> clip_info{};

  // One ClipChannel per destination channel name, in the order given: the k-th takes source
  // channel k, all carry the three positions, "file_id" is left empty.
  [[nodiscard]] static NewClip for_channels(std::string channel_format, std::span<const std::string_view> channel_names,
                                            std::uint64_t start, std::uint64_t end, std::uint64_t sync);
  void write(Writer& w) const;
  friend bool operator==(const NewClip&, const NewClip&) = default;
};

struct CreateAudioClips {
  std::vector<NewClip> clip_list{};
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// How a spotted clip is aligned to its location; written as a plain string.
enum class SpotLocationType { start, sync_point, end };
[[nodiscard]] std::string_view name(SpotLocationType t) noexcept;  // "SLType_Start" …

// "time_type" is always "TLType_Samples"; the location is a string of digits.
struct TimelineLocation {
  std::uint64_t location = 0;
  void write(Writer& w) const;
};

struct SpotLocationData {
  SpotLocationType location_type = SpotLocationType::start;
  TimelineLocation location{};
  void write(Writer& w) const;
};

struct SpotClipsById {
  std::vector<std::string> src_clips{};
  std::string dst_track_id{};
  SpotLocationData dst_location_data{};
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// The options go back as a tree: every object in it, at any depth, is written with its keys in
// ascending byte order, whatever order Pro Tools sent. Any other value (null included) is
// written as it is.
struct SetEditModeOptions {
  Value edit_mode_options{};
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// "location_type" is always "TLType_Samples".
struct ExportSessionInfoAsText {
  bool include_file_list = false;
  bool include_clip_list = false;
  bool include_markers = false;
  bool include_plugin_list = false;
  bool include_track_edls = false;
  bool show_sub_frames = false;
  bool include_user_timestamps = false;
  std::string track_list_type{};
  std::string fade_handling_type{};
  std::string text_as_file_format{};
  std::string output_type{};

  // The one body the program sends: the edit lists of the selected tracks as a UTF-8 string,
  // crossfades shown, nothing else included.
  [[nodiscard]] static ExportSessionInfoAsText selected_track_edl();
  void write(Writer& w) const;
  [[nodiscard]] std::string to_json() const;
};

// ---- Reply records. from_json reads one from a parsed value:
// - an object by key: unknown keys are skipped, missing keys take the defaults below; only
//   "in_time", "out_time" (TimelineSelectionReply) and "sample_rate" are required
//   (missing_key naming the first missing one in field order);
// - or an array of the values in field order: missing values at the end take their defaults
//   (a required one is still missing_key), more values than fields is invalid_value;
// - types are strict: a text must be a string, a list an array, a record an object or array, a
//   count a non-negative integer of its width, a bool true or false (wrong_type or out_of_range
//   otherwise, null included); an optional field also takes null as absent.
// Errors name the place of the value ("track_list[0].index"). Keys given twice are refused by
// the JSON reader itself, before a record is read.

struct RegisterConnectionReply {
  std::string session_id{};
  [[nodiscard]] static std::expected<RegisterConnectionReply, JsonError> from_json(const Value& v);
  friend bool operator==(const RegisterConnectionReply&, const RegisterConnectionReply&) = default;
};

// The answer of GetSessionBitDepth, GetSessionTimeCodeRate and GetEditMode.
struct CurrentSettingReply {
  std::string current_setting{};
  [[nodiscard]] static std::expected<CurrentSettingReply, JsonError> from_json(const Value& v);
  friend bool operator==(const CurrentSettingReply&, const CurrentSettingReply&) = default;
};

struct SessionSampleRateReply {
  std::string sample_rate{};  // required: "SRate_48000"
  [[nodiscard]] static std::expected<SessionSampleRateReply, JsonError> from_json(const Value& v);
  friend bool operator==(const SessionSampleRateReply&, const SessionSampleRateReply&) = default;
};

struct FileLocation {
  std::string path{};
  friend bool operator==(const FileLocation&, const FileLocation&) = default;
};

struct SessionPathReply {
  FileLocation session_path{};  // null is refused: a record, not an optional value
  [[nodiscard]] static std::expected<SessionPathReply, JsonError> from_json(const Value& v);
  friend bool operator==(const SessionPathReply&, const SessionPathReply&) = default;
};

struct SessionInfoReply {
  std::string session_info{};  // the session's text export
  [[nodiscard]] static std::expected<SessionInfoReply, JsonError> from_json(const Value& v);
  friend bool operator==(const SessionInfoReply&, const SessionInfoReply&) = default;
};

struct EditModeOptionsReply {
  Value edit_mode_options{};  // any value, kept as it came; null when absent

  // The options to send back with SetEditModeOptions: for an object, a copy with
  // "link_timeline_and_edit_selection" set to `link` (replaced in place or added); any other
  // value unchanged.
  [[nodiscard]] Value with_link(bool link) const;
  [[nodiscard]] static std::expected<EditModeOptionsReply, JsonError> from_json(const Value& v);
  friend bool operator==(const EditModeOptionsReply&, const EditModeOptionsReply&) = default;
};

// Both positions required; each a string of digits or a non-negative integer
// (parse::samples_string).
struct TimelineSelectionReply {
  std::uint64_t in_time = 0;
  std::uint64_t out_time = 0;
  [[nodiscard]] static std::expected<TimelineSelectionReply, JsonError> from_json(const Value& v);
  friend bool operator==(const TimelineSelectionReply&, const TimelineSelectionReply&) = default;
};

// Field order (for the array form): is_selected, contains_clips, is_hidden, is_open. The two
// states are texts ("…_SetExplicitly"), the two flags booleans.
struct TrackAttributes {
  std::optional<std::string> is_selected{};
  std::optional<bool> contains_clips{};
  std::optional<std::string> is_hidden{};
  std::optional<bool> is_open{};
  friend bool operator==(const TrackAttributes&, const TrackAttributes&) = default;
};

struct TrackInfo {
  std::string id{};
  std::string name{};
  std::optional<std::string> type{};    // "TType_Audio" …
  std::optional<std::string> format{};  // "TFormat_Stereo" …
  std::optional<std::uint32_t> index{};
  std::optional<std::string> color{};
  std::optional<std::string> parent_folder_name{};
  TrackAttributes track_attributes{};  // null is refused: a record, not an optional value
  friend bool operator==(const TrackInfo&, const TrackInfo&) = default;
};

struct TrackListReply {
  std::vector<TrackInfo> track_list{};  // in session order
  [[nodiscard]] static std::expected<TrackListReply, JsonError> from_json(const Value& v);
  friend bool operator==(const TrackListReply&, const TrackListReply&) = default;
};

struct CreatedClip {
  std::vector<std::string> clip_ids{};
  friend bool operator==(const CreatedClip&, const CreatedClip&) = default;
};

struct CreateAudioClipsReply {
  std::vector<CreatedClip> clip_list{};
  [[nodiscard]] static std::expected<CreateAudioClipsReply, JsonError> from_json(const Value& v);
  friend bool operator==(const CreateAudioClipsReply&, const CreateAudioClipsReply&) = default;
};

struct DestinationFile {
  std::string file_path{};
  std::string file_id{};
  std::vector<std::string> clip_id_list{};
  friend bool operator==(const DestinationFile&, const DestinationFile&) = default;
};

// Field order (for the array form): destination_file_list, original_input_path.
struct ImportedInput {
  std::vector<DestinationFile> destination_file_list{};
  std::string original_input_path{};
  friend bool operator==(const ImportedInput&, const ImportedInput&) = default;
};

struct ImportFailure {
  std::string file_path{};
  std::optional<std::string> error{};
  friend bool operator==(const ImportFailure&, const ImportFailure&) = default;
};

struct ImportAudioReply {
  std::vector<ImportedInput> file_list{};
  std::vector<ImportFailure> failure_list{};
  [[nodiscard]] static std::expected<ImportAudioReply, JsonError> from_json(const Value& v);
  friend bool operator==(const ImportAudioReply&, const ImportAudioReply&) = default;
};

}  // namespace ks_daw::protools::bodies
