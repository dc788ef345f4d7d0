/*
 * Converts request records to JSON text and reply JSON to typed records. A request's write emits
 * its keys in a fixed order and nests the writes of the records it holds; to_json runs it on a
 * fresh writer. A reply's from_json goes through read_top to read_into, which picks a reader by
 * the type of the destination. Records are read by read_record from their Fields table, and their
 * fields lead back into read_into. The first error stops the read and carries the place of the
 * offending value.
 */
#include "ks_daw/protools/bodies.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "ks_daw/protools/parse.hpp"

namespace ks_daw::protools::bodies {

namespace {

// ---- Writing

template <class R>
std::string compact(const R& record) {
  // The writer serves one record and is given up by the move, so no state passes from one body to
  // the next.
  Writer w;
  record.write(w);
  return std::move(w).take();
}

// An empty list is still written, as an empty array, so the key before it gets its value.
void write_strings(Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

// Each record's write must emit exactly one complete JSON value, since it becomes one array
// element.
template <class R>
void write_records(Writer& w, const std::vector<R>& records) {
  w.begin_array();
  for (const auto& r : records) r.write(w);
  w.end_array();
}

// Objects at every depth with their keys in ascending byte order (std::string compares bytes as
// unsigned, as memcmp does).
void write_sorted(Writer& w, const Value& v) {
  if (v.is_object()) {
    // The pairs point into v, so sorting moves pointers and copies no subtree. v must stay
    // unchanged until the loop below ends.
    std::vector<std::pair<const std::string*, const Value*>> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    w.begin_object();
    for (const auto& [k, item] : items) {
      w.key(*k);
      write_sorted(w, *item);
    }
    w.end_object();
  } else if (v.is_array()) {
    w.begin_array();
    // Element order is kept because it is part of an array's value; objects inside the elements
    // are still sorted.
    for (const auto& item : v) write_sorted(w, item);
    w.end_array();
  } else {
    w.value(v);
  }
}

// ---- Reading

using Status = std::expected<void, JsonError>;

// Where a value sits in the reply, rendered only for an error: "track_list[0].index".
struct Path {
  // Each node lives on the stack of the reader that made it and points to its caller's node. A
  // Path must therefore not be kept after that reader returns.
  const Path* parent = nullptr;
  std::string_view key;   // a field
  std::size_t index = 0;  // an element, when key is empty
};

// Recursing to the parent first puts the outermost name first. For the chain root, track_list,
// element 0, index, the text grows as "track_list", "track_list[0]", "track_list[0].index".
void append_path(std::string& out, const Path* p) {
  if (p == nullptr || p->parent == nullptr) return;  // the root has no name of its own
  append_path(out, p->parent);
  if (!p->key.empty()) {
    // The dot goes between names only, so the first field below the root has none in front.
    if (!out.empty()) out += '.';
    out += p->key;
  } else {
    out += fmt::format("[{}]", p->index);
  }
}

// An error at the root itself gives an empty path, so a fixed word is used in its place.
std::string path_text(const Path& p) {
  std::string out;
  append_path(out, &p);
  return out.empty() ? std::string("тело") : out;
}

std::unexpected<JsonError> wrong(JsonError::Kind kind, const Path& p) {
  return std::unexpected(ks_core::json::value_error(kind, path_text(p)));
}

// A field reader's own error, with the place of the value added.
std::unexpected<JsonError> located(JsonError e, const Path& p) {
  e.detail += fmt::format(" (в «{}»)", path_text(p));
  return std::unexpected(std::move(e));
}

// One row of a record's table. The field's own type is hidden behind the function pointer, so
// fields of different types fit in one constexpr array.
template <class R>
struct FieldSpec {
  std::string_view key;
  Status (*read)(const Value&, R&, const Path&);
  bool required;
};

// Every record read through read_into lists its fields here, in field order.
template <class R>
struct Fields;

// Declared together ahead of their bodies because they call one another: a list reads records, and
// a record reads its optional values, lists and further records.
Status read_into(const Value& v, std::string& out, const Path& p);
Status read_into(const Value& v, bool& out, const Path& p);
Status read_into(const Value& v, std::uint32_t& out, const Path& p);
Status read_into(const Value& v, Value& out, const Path& p);
template <class T>
Status read_into(const Value& v, std::optional<T>& out, const Path& p);
template <class T>
Status read_into(const Value& v, std::vector<T>& out, const Path& p);
// A type without a Fields table fails the constraint, which keeps this overload away from strings,
// numbers and the other types handled above.
template <class R>
requires requires { Fields<R>::list; }
Status read_into(const Value& v, R& out, const Path& p);

Status read_into(const Value& v, std::string& out, const Path& p) {
  // Null is refused here too; it is accepted where the destination is optional or a raw Value.
  if (!v.is_string()) return wrong(JsonError::Kind::wrong_type, p);
  out = v.get_ref<const std::string&>();
  return {};
}

Status read_into(const Value& v, bool& out, const Path& p) {
  // No conversion is made: 0, 1 or "true" is a wrong type.
  if (!v.is_boolean()) return wrong(JsonError::Kind::wrong_type, p);
  out = v.get<bool>();
  return {};
}

Status read_into(const Value& v, std::uint32_t& out, const Path& p) {
  // The reader wants the place as text up front and returns a finished error, so the error is
  // passed on without adding the place again.
  auto n = ks_core::json::as_integer<std::uint32_t>(v, path_text(p));
  if (!n) return std::unexpected(std::move(n.error()));
  out = *n;
  return {};
}

// Copies whatever JSON is there, null included, so this overload cannot fail and needs no place.
Status read_into(const Value& v, Value& out, const Path& /*p*/) {
  out = v;
  return {};
}

template <class T>
Status read_into(const Value& v, std::optional<T>& out, const Path& p) {
  // An explicit null clears the value. A key that is absent from an object does not get here, and
  // the member keeps its initial state.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Read into a local first, so a failed read leaves out as it was.
  T value{};
  if (auto s = read_into(v, value, p); !s) return s;
  out = std::move(value);
  return {};
}

template <class T>
Status read_into(const Value& v, std::vector<T>& out, const Path& p) {
  if (!v.is_array()) return wrong(JsonError::Kind::wrong_type, p);
  // Whatever the list held before is replaced, not extended.
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The empty key marks this node as an element, so it is rendered as an index such as [0].
    const Path at{&p, {}, i};
    T item{};
    if (auto s = read_into(v[i], item, at); !s) return s;
    out.push_back(std::move(item));
  }
  return {};
}

template <class R, std::size_t N>
Status read_record(const Value& v, R& out, const std::array<FieldSpec<R>, N>& fields, const Path& p) {
  // Records which fields were read, by table position, for the check of required fields at the
  // end.
  std::array<bool, N> seen{};
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A key that matches no row falls out of this loop and is ignored, so extra keys in a reply
      // do no harm to the read.
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != it.key()) continue;
        const Path at{&p, fields[i].key, 0};
        if (auto s = fields[i].read(it.value(), out, at); !s) return s;
        seen[i] = true;
        break;
      }
    }
  } else if (v.is_array()) {
    // The array form matches by position, so surplus values have no field to go to and are
    // refused. A shorter array is accepted as far as the required fields allow: two values for
    // TrackInfo set id and name and leave the other six at their defaults.
    if (v.size() > N)
      return std::unexpected(
          JsonError{JsonError::Kind::invalid_value,
                    fmt::format("в «{}» значений {}, а полей у записи {}", path_text(p), v.size(), N)});
    for (std::size_t i = 0; i < v.size(); ++i) {
      const Path at{&p, fields[i].key, 0};
      // Row i takes value i, so moving a row in a table changes the meaning of the array form.
      if (auto s = fields[i].read(v[i], out, at); !s) return s;
      seen[i] = true;
    }
  } else {
    return wrong(JsonError::Kind::wrong_type, p);
  }
  // Both forms end here. The first required row that was not read is reported under its own name;
  // an empty object passes when the table has no required rows.
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required && !seen[i]) return wrong(JsonError::Kind::missing_key, Path{&p, fields[i].key, 0});
  return {};
}

template <class R>
requires requires { Fields<R>::list; }
Status read_into(const Value& v, R& out, const Path& p) { return read_record(v, out, Fields<R>::list, p); }

// Turns a member pointer, known at compile time, into a plain function with the signature
// FieldSpec expects. The member's type then selects the read_into overload.
template <auto Member>
struct Read;
template <class R, class T, T R::*Member>
struct Read<Member> {
  static Status field(const Value& v, R& r, const Path& p) { return read_into(v, r.*Member, p); }
};

// Reads a sample position through parse::samples_string instead of the general readers. That
// reader is not given the path, so located adds the place to its error.
template <class R, std::uint64_t R::*Member>
Status read_samples(const Value& v, R& r, const Path& p) {
  auto n = parse::samples_string::read(v);
  if (!n) return located(std::move(n.error()), p);
  r.*Member = *n;
  return {};
}

// Extracts the record type from a member pointer's type, so a table row names the member and need
// not repeat the record.
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using type = C;
};

template <auto Member>
constexpr auto optional_field(std::string_view key) {
  using R = typename MemberOf<decltype(Member)>::type;
  // With the flag false, an absent key leaves the member at its initial value and is not an error.
  return FieldSpec<R>{key, &Read<Member>::field, false};
}

template <auto Member>
constexpr auto required_field(std::string_view key) {
  // Same row as the optional one with the flag turned on, so both kinds read a value that is
  // present in the same way.
  auto spec = optional_field<Member>(key);
  spec.required = true;
  return spec;
}

template <class R>
std::expected<R, JsonError> read_top(const Value& v) {
  // Value-initialised, so fields absent from the reply have a defined value. On an error the
  // partly filled record is dropped with this local.
  R out{};
  // With no parent this node marks the root, where append_path stops.
  const Path root{};
  if (auto s = read_into(v, out, root); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Field tables, in field order (the order of the array form). A record's table comes after the
// tables of the records it holds.
template <>
struct Fields<RegisterConnectionReply> {
  // The field is optional, so a reply without session_id reads successfully; a caller that needs
  // the id must check it.
  static constexpr std::array list{optional_field<&RegisterConnectionReply::session_id>("session_id")};
};
template <>
struct Fields<CurrentSettingReply> {
  static constexpr std::array list{optional_field<&CurrentSettingReply::current_setting>("current_setting")};
};
template <>
struct Fields<SessionSampleRateReply> {
  // Required: a reply without the rate fails with missing_key instead of yielding a default rate.
  static constexpr std::array list{required_field<&SessionSampleRateReply::sample_rate>("sample_rate")};
};
template <>
struct Fields<FileLocation> {
  static constexpr std::array list{optional_field<&FileLocation::path>("path")};
};
template <>
struct Fields<SessionPathReply> {
  static constexpr std::array list{optional_field<&SessionPathReply::session_path>("session_path")};
};
template <>
struct Fields<SessionInfoReply> {
  static constexpr std::array list{optional_field<&SessionInfoReply::session_info>("session_info")};
};
template <>
struct Fields<EditModeOptionsReply> {
  static constexpr std::array list{optional_field<&EditModeOptionsReply::edit_mode_options>("edit_mode_options")};
};
template <>
struct Fields<TimelineSelectionReply> {
  // These rows are spelled out because they use read_samples in place of Read. Both ends are
  // required, so a selection with one end missing is an error.
  static constexpr std::array list{
      FieldSpec<TimelineSelectionReply>{"in_time",
                                        &read_samples<TimelineSelectionReply, &TimelineSelectionReply::in_time>, true},
      FieldSpec<TimelineSelectionReply>{"out_time",
                                        &read_samples<TimelineSelectionReply, &TimelineSelectionReply::out_time>, true},
  };
};
template <>
struct Fields<TrackAttributes> {
  static constexpr std::array list{
      optional_field<&TrackAttributes::is_selected>("is_selected"),
      optional_field<&TrackAttributes::contains_clips>("contains_clips"),
      optional_field<&TrackAttributes::is_hidden>("is_hidden"),
      optional_field<&TrackAttributes::is_open>("is_open"),
  };
};
template <>
struct Fields<TrackInfo> {
  // The row order is the order of the array form: id is value 0 and index is value 4. Add a new
  // field at the end, so that the positions before it stay the same.
  static constexpr std::array list{
      optional_field<&TrackInfo::id>("id"),
      optional_field<&TrackInfo::name>("name"),
      optional_field<&TrackInfo::type>("type"),
      optional_field<&TrackInfo::format>("format"),
      optional_field<&TrackInfo::index>("index"),
      optional_field<&TrackInfo::color>("color"),
      optional_field<&TrackInfo::parent_folder_name>("parent_folder_name"),
      optional_field<&TrackInfo::track_attributes>("track_attributes"),
  };
};
template <>
struct Fields<TrackListReply> {
  // The list is optional, so a missing track_list and an empty one can both be read without an
  // error.
  static constexpr std::array list{optional_field<&TrackListReply::track_list>("track_list")};
};
template <>
struct Fields<CreatedClip> {
  static constexpr std::array list{optional_field<&CreatedClip::clip_ids>("clip_ids")};
};
template <>
struct Fields<CreateAudioClipsReply> {
  static constexpr std::array list{optional_field<&CreateAudioClipsReply::clip_list>("clip_list")};
};
template <>
struct Fields<DestinationFile> {
  // File path, file id and clip ids are independent here: one may be absent while the others are
  // filled.
  static constexpr std::array list{
      optional_field<&DestinationFile::file_path>("file_path"),
      optional_field<&DestinationFile::file_id>("file_id"),
      optional_field<&DestinationFile::clip_id_list>("clip_id_list"),
  };
};
template <>
struct Fields<ImportedInput> {
  static constexpr std::array list{
      optional_field<&ImportedInput::destination_file_list>("destination_file_list"),
      optional_field<&ImportedInput::original_input_path>("original_input_path"),
  };
};
template <>
struct Fields<ImportFailure> {
  static constexpr std::array list{
      optional_field<&ImportFailure::file_path>("file_path"),
      optional_field<&ImportFailure::error>("error"),
  };
};
template <>
struct Fields<ImportAudioReply> {
  // Imported files and failures are read side by side, so one reply can fill both lists.
  static constexpr std::array list{
      optional_field<&ImportAudioReply::file_list>("file_list"),
      optional_field<&ImportAudioReply::failure_list>("failure_list"),
  };
};

}  // namespace

// ---- Request writers

void RegisterConnection::write(Writer& w) const {
  w.begin_object();
  w.key("company_name").string(company_name);
  w.key("application_name").string(application_name);
  w.end_object();
}
std::string RegisterConnection::to_json() const { return compact(*this); }

void PaginationRequest::write(Writer& w) const {
  w.begin_object();
  w.key("limit").integer(limit);
  w.key("offset").integer(offset);
  w.end_object();
}

void TrackListFilter::write(Writer& w) const {
  w.begin_object();
  w.key("filter").string(filter);
  w.key("is_inverted").boolean(is_inverted);
  w.end_object();
}

// Builds a request with one filter that is not inverted; the additive flag and the pagination keep
// their initial values.
GetTrackList GetTrackList::with_filter(std::string filter) {
  GetTrackList body;
  body.track_filter_list.push_back({std::move(filter), false});
  return body;
}
void GetTrackList::write(Writer& w) const {
  w.begin_object();
  w.key("track_filter_list");
  write_records(w, track_filter_list);
  w.key("is_filter_list_additive").boolean(is_filter_list_additive);
  // A key must be followed by exactly one value, which the nested write supplies; nothing may be
  // written between the two.
  w.key("pagination_request");
  pagination_request.write(w);
  w.end_object();
}
std::string GetTrackList::to_json() const { return compact(*this); }

void SelectTracksByName::write(Writer& w) const {
  w.begin_object();
  w.key("track_names");
  write_strings(w, track_names);
  w.key("selection_mode").string(selection_mode);
  w.key("pagination_request");
  pagination_request.write(w);
  w.end_object();
}
std::string SelectTracksByName::to_json() const { return compact(*this); }

void SetTimelineSelection::write(Writer& w) const {
  w.begin_object();
  // The unit is fixed here and not a field of the record, so in_time and out_time must be given in
  // samples.
  w.key("location_type").string("TLType_Samples");
  w.key("in_time");
  parse::samples_string::write(w, in_time);
  w.key("out_time");
  parse::samples_string::write(w, out_time);
  w.end_object();
}
std::string SetTimelineSelection::to_json() const { return compact(*this); }

void GetTimelineSelection::write(Writer& w) const {
  w.begin_object();
  // Asks for the same unit that SetTimelineSelection sends, so a position read can be sent back
  // without conversion.
  w.key("location_type").string("TLType_Samples");
  w.end_object();
}
std::string GetTimelineSelection::to_json() const { return compact(*this); }

void ImportAudioToClipList::write(Writer& w) const {
  w.begin_object();
  w.key("file_list");
  write_strings(w, file_list);
  // The operation is a constant of this request; callers choose the files and the destination.
  w.key("audio_operations").string("AOperations_AddAudio");
  w.key("destination_path").string(destination_path);
  w.end_object();
}
std::string ImportAudioToClipList::to_json() const { return compact(*this); }

void CreateFadesBasedOnPreset::write(Writer& w) const {
  w.begin_object();
  // An empty name leaves the key out altogether instead of sending an empty string.
  if (!fade_preset_name.empty()) w.key("fade_preset_name").string(fade_preset_name);
  w.key("auto_adjust_bounds").boolean(auto_adjust_bounds);
  w.end_object();
}
std::string CreateFadesBasedOnPreset::to_json() const { return compact(*this); }

void FilePoint::write(Writer& w) const {
  w.begin_object();
  // The position is written as a JSON number, unlike the timeline positions, which go through
  // parse::samples_string.
  w.key("position").integer(position);
  w.key("time_type").string("BTType_Samples");
  w.end_object();
}

void SourceChannel::write(Writer& w) const {
  w.begin_object();
  w.key("index").integer(index);
  w.end_object();
}

void DestinationChannel::write(Writer& w) const {
  w.begin_object();
  w.key("name").string(name);
  w.end_object();
}

void ClipChannel::write(Writer& w) const {
  w.begin_object();
  w.key("file_id").string(file_id);
  w.key("src_start_point");
  src_start_point.write(w);
  w.key("src_end_point");
  src_end_point.write(w);
  w.key("src_sync_point");
  src_sync_point.write(w);
  w.key("src_channel");
  src_channel.write(w);
  w.key("dst_channel");
  dst_channel.write(w);
  w.end_object();
}

// Makes one channel per name, with the same start, end and sync point for each. Source channel k
// goes to name k: for "L" and "R", index 0 goes to "L" and 1 to "R". The number of names is not
// compared with channel_format, so the caller must pass a matching pair.
NewClip NewClip::for_channels(std::string channel_format, std::span<const std::string_view> channel_names,
                              std::uint64_t start, std::uint64_t end, std::uint64_t sync) {
  NewClip clip;
  clip.channel_format = std::move(channel_format);
  clip.clip_info.reserve(channel_names.size());
  for (std::size_t k = 0; k < channel_names.size(); ++k) {
    ClipChannel c;
    c.src_start_point.position = start;
    c.src_end_point.position = end;
    c.src_sync_point.position = sync;
    // Formats have at most six channels; the cast only guards the record's 16-bit field.
    c.src_channel.index = static_cast<std::uint16_t>(std::min<std::size_t>(k, 0xFFFF));
    // Copied into a string because the views belong to the caller and the clip may outlive them.
    c.dst_channel.name = std::string(channel_names[k]);
    clip.clip_info.push_back(std::move(c));
  }
  return clip;
}
void NewClip::write(Writer& w) const {
  w.begin_object();
  w.key("channel_format").string(channel_format);
  w.key("clip_info");
  write_records(w, clip_info);
  w.end_object();
}

void CreateAudioClips::write(Writer& w) const {
  w.begin_object();
  w.key("clip_list");
  write_records(w, clip_list);
  w.end_object();
}
std::string CreateAudioClips::to_json() const { return compact(*this); }

std::string_view name(SpotLocationType t) noexcept {
  switch (t) {
    case SpotLocationType::start: return "SLType_Start";
    case SpotLocationType::sync_point: return "SLType_SyncPoint";
    case SpotLocationType::end: return "SLType_End";
  }
  // Reached by a value that matches no case, which is written as the start point.
  return "SLType_Start";
}

void TimelineLocation::write(Writer& w) const {
  w.begin_object();
  w.key("time_type").string("TLType_Samples");
  w.key("location");
  parse::samples_string::write(w, location);
  w.end_object();
}

// The type tells which point of the clip is placed, and the nested record tells where. The
// position thus ends up two levels down, under "location" inside "location".
void SpotLocationData::write(Writer& w) const {
  w.begin_object();
  w.key("location_type").string(name(location_type));
  w.key("location");
  location.write(w);
  w.end_object();
}

void SpotClipsById::write(Writer& w) const {
  w.begin_object();
  w.key("src_clips");
  // Several clip ids share the one destination track and the one location that follow.
  write_strings(w, src_clips);
  w.key("dst_track_id").string(dst_track_id);
  w.key("dst_location_data");
  dst_location_data.write(w);
  w.end_object();
}
std::string SpotClipsById::to_json() const { return compact(*this); }

void SetEditModeOptions::write(Writer& w) const {
  w.begin_object();
  w.key("edit_mode_options");
  // Sorted keys make the text depend on the options alone: {"b":1,"a":2} and {"a":2,"b":1} give
  // the same body.
  write_sorted(w, edit_mode_options);
  w.end_object();
}
std::string SetEditModeOptions::to_json() const { return compact(*this); }

// Sets up the export of the selected tracks' edit lists, returned as a string. Members not
// assigned here keep their initial values, so a change to those defaults also changes this
// request.
ExportSessionInfoAsText ExportSessionInfoAsText::selected_track_edl() {
  ExportSessionInfoAsText body;
  body.include_track_edls = true;
  body.track_list_type = "TListType_SelectedTracksOnly";
  body.fade_handling_type = "FHType_ShowCrossfades";
  body.text_as_file_format = "TFFormat_UTF8";
  body.output_type = "ESIOType_String";
  return body;
}
void ExportSessionInfoAsText::write(Writer& w) const {
  w.begin_object();
  // The flags are written when false as well, so the request states each choice and does not rely
  // on the receiver's defaults.
  w.key("include_file_list").boolean(include_file_list);
  w.key("include_clip_list").boolean(include_clip_list);
  w.key("include_markers").boolean(include_markers);
  w.key("include_plugin_list").boolean(include_plugin_list);
  w.key("include_track_edls").boolean(include_track_edls);
  w.key("show_sub_frames").boolean(show_sub_frames);
  w.key("include_user_timestamps").boolean(include_user_timestamps);
  w.key("track_list_type").string(track_list_type);
  w.key("fade_handling_type").string(fade_handling_type);
  w.key("text_as_file_format").string(text_as_file_format);
  w.key("output_type").string(output_type);
  w.key("location_type").string("TLType_Samples");
  w.end_object();
}
std::string ExportSessionInfoAsText::to_json() const { return compact(*this); }

// ---- Reply readers

Value EditModeOptionsReply::with_link(bool link) const {
  // Works on a copy, so the reply keeps the options as they were received.
  Value out = edit_mode_options;
  // Sets or adds this one key and leaves the other options as received. A value that is not an
  // object cannot hold the key and is returned unchanged.
  if (out.is_object()) out["link_timeline_and_edit_selection"] = link;
  return out;
}

// Like the readers below, this names the record type and leaves the work to read_top. Texts are
// copied out of v, so v is needed only during the call.
std::expected<RegisterConnectionReply, JsonError> RegisterConnectionReply::from_json(const Value& v) {
  return read_top<RegisterConnectionReply>(v);
}
std::expected<CurrentSettingReply, JsonError> CurrentSettingReply::from_json(const Value& v) {
  return read_top<CurrentSettingReply>(v);
}
std::expected<SessionSampleRateReply, JsonError> SessionSampleRateReply::from_json(const Value& v) {
  return read_top<SessionSampleRateReply>(v);
}
std::expected<SessionPathReply, JsonError> SessionPathReply::from_json(const Value& v) {
  return read_top<SessionPathReply>(v);
}
std::expected<SessionInfoReply, JsonError> SessionInfoReply::from_json(const Value& v) {
  return read_top<SessionInfoReply>(v);
}
std::expected<EditModeOptionsReply, JsonError> EditModeOptionsReply::from_json(const Value& v) {
  return read_top<EditModeOptionsReply>(v);
}
// Fails unless both times are present and readable, so a successful result has two real positions.
std::expected<TimelineSelectionReply, JsonError> TimelineSelectionReply::from_json(const Value& v) {
  return read_top<TimelineSelectionReply>(v);
}
std::expected<TrackListReply, JsonError> TrackListReply::from_json(const Value& v) {
  return read_top<TrackListReply>(v);
}
std::expected<CreateAudioClipsReply, JsonError> CreateAudioClipsReply::from_json(const Value& v) {
  return read_top<CreateAudioClipsReply>(v);
}
// Failed files do not make this an error: they arrive as data in failure_list, which the caller
// has to look at even when the read succeeds.
std::expected<ImportAudioReply, JsonError> ImportAudioReply::from_json(const Value& v) {
  return read_top<ImportAudioReply>(v);
}

}  // namespace ks_daw::protools::bodies
