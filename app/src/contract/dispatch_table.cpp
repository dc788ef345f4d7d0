/*
 * Keeps the command contract as compile-time rows of text and turns them into entries with parsed
 * argument lists, plus an index by name. The work happens once, on the first call that reaches
 * table(); entries() and find_entry() then hand out views and pointers into that one constant
 * object. parse_args and args_text are inverses that share the "key:type?" form, and both rely on
 * the type names standing in the order of ArgType. The strings are views of literals, so entries
 * can be copied without owning any text.
 */
#include "contract/dispatch_table.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <unordered_map>

namespace kestrun::run {
namespace {

// Indexed by the numeric value of ArgType, so the order must follow the enumerators exactly:
// "list<i64>" stands at 7, as list_i64 does. A new enumerator needs its name at the same position
// and a larger size. With a string too few the array still compiles and leaves an empty name at
// the end.
constexpr std::array<std::string_view, 25> kTypeNames{
    "i64",
    "u64",
    "u32",
    "number",
    "boolean",
    "text",
    "json",
    "list<i64>",
    "list<text>",
    "FilterSet",
    "QuickFilter",
    "SavedSearch",
    "ChannelPick",
    "LoopRange",
    "Settings",
    "SearchRequest",
    "PreviewRequest",
    "SpotRequest",
    "ExportRequest",
    "AfterSpot",
    "PresetWindow",
    "JoyDirection",
    "SpeechSettingsPane",
    "HistoryKind",
    "channel",
};

constexpr Kind S = Kind::sync;
constexpr Kind A = Kind::async;
constexpr bool P = true;   // called by the pages
constexpr bool N = false;  // in the contract without a caller in the pages
constexpr ResultForm Nul = ResultForm::null;
constexpr ResultForm Js = ResultForm::json;
constexpr ResultForm By = ResultForm::bytes;

// One command as it is typed in the table, before its argument text is parsed. The order of the
// members is the order of the values in each row.
struct Row {
  std::string_view name;
  Kind kind;
  std::string_view args;  // the commands.tsv form
  bool pages;
  ResultForm result;
};

// clang-format off
constexpr Row kRows[] = {
    // Playback
    {"play", A, "fileId:i64,fromSample:u64,channels:ChannelPick?", P, Nul},
    {"seek", A, "sample:u64", P, Nul},
    {"set_channels", S, "channels:ChannelPick?", P, Nul},
    {"set_gain", S, "db:number", P, Nul},
    {"set_listen_processing", S, "swapLr:boolean,reverse:boolean", P, Nul},
    {"set_loop", S, "region:LoopRange?", P, Nul},
    {"set_rate", S, "rate:number", P, Nul},
    {"stop", S, "-", P, Nul},
    // Search and browsing
    {"search", A, "request:SearchRequest", P, Js},
    {"list_folders", A, "libraryIds:list<i64>", P, Js},
    {"list_tags", A, "-", P, Js},
    // Libraries, files and export
    {"add_library", A, "-", P, Js},
    {"choose_export_folder", A, "-", P, Js},
    {"choose_external", A, "-", P, Js},
    {"choose_library_cover", A, "id:i64", P, Js},
    {"cover_thumbnail", A, "id:i64", N, Js},
    {"export_to_folder", A, "request:ExportRequest", P, Js},
    {"file_location", A, "fileId:i64", P, Js},
    {"list_external", A, "-", P, Js},
    {"list_libraries", A, "-", P, Js},
    {"list_pack_covers", A, "-", P, Js},
    {"open_external", A, "paths:list<text>", P, Js},
    {"remove_library", A, "id:i64", P, Js},
    {"rename_library", A, "id:i64,name:text", P, Js},
    {"rescan_library", A, "id:i64", P, Js},
    {"reset_library_cover", A, "id:i64", P, Nul},
    {"reveal_file", A, "fileId:i64", P, Nul},
    {"reveal_library", A, "id:i64", P, Nul},
    {"scan_folder", A, "path:text", N, Nul},
    {"scanning_libraries", S, "-", N, Js},
    {"set_starred", A, "fileId:i64,on:boolean", P, Nul},
    {"open_url", A, "url:text", P, Nul},
    // Collections, saved searches and quick filters
    {"add_to_collection", A, "id:i64,fileIds:list<i64>", P, Js},
    {"collections_of_file", A, "fileId:i64", P, Js},
    {"create_collection", A, "name:text,parentId:i64?,note:text?", P, Js},
    {"create_quick_filter", A, "label:text,filter:FilterSet,order:i64?", N, Js},
    {"create_saved_search", A, "name:text,filter:FilterSet,category:text?,note:text?", P, Js},
    {"delete_collection", A, "id:i64", P, Js},
    {"delete_quick_filter", A, "id:i64", N, Js},
    {"delete_saved_search", A, "id:i64", P, Js},
    {"list_collections", A, "-", P, Js},
    {"list_quick_filters", A, "-", P, Js},
    {"list_saved_searches", A, "-", P, Js},
    {"move_collection", A, "id:i64,parentId:i64?,order:i64?", N, Nul},
    {"remove_from_collection", A, "id:i64,fileIds:list<i64>", P, Js},
    {"rename_collection", A, "id:i64,name:text", N, Nul},
    {"set_collection_note", A, "id:i64,note:text?", N, Nul},
    {"update_collection", A, "id:i64,name:text,note:text?,category:text?,color:text?", P, Nul},
    {"update_quick_filter", A, "quick:QuickFilter", N, Nul},
    {"update_saved_search", A, "saved:SavedSearch", P, Nul},
    // History and glossary
    {"heard_since", A, "since:i64", P, Js},
    {"list_history", A, "kind:HistoryKind,since:i64,query:text", P, Js},
    {"glossary_export", A, "-", P, Js},
    {"glossary_find", A, "query:text,limit:u32", P, Js},
    {"glossary_import", A, "-", P, Js},
    {"glossary_remove", A, "key:text", P, Js},
    {"glossary_set", A, "ru:text,en:text,previous:text?", P, Nul},
    // Previews and cache
    {"get_preview_window", A, "request:PreviewRequest", P, By},
    {"get_sketch", A, "fileId:i64,onPartial:channel", P, By},
    {"get_sync_point", A, "fileId:i64,fromSample:u64,toSample:u64", P, Js},
    {"warm_previews", A, "fileIds:list<i64>", P, Nul},
    {"cache_info", A, "-", P, Js},
    {"cache_usage", A, "-", N, Js},  // [used, limit]
    {"clear_cache", A, "-", P, Js},
    {"clear_cache_gently", A, "-", P, Js},
    {"reveal_cache", A, "-", P, Nul},
    // Settings
    {"get_settings", A, "-", P, Js},
    {"save_settings", A, "settings:Settings", P, Js},
    {"set_after_spot", A, "mode:AfterSpot", P, Js},
    // DAW link and spotting
    {"get_daw_state", A, "-", P, Js},
    {"set_daw_watch", S, "watch:boolean", P, Nul},
    {"spot", A, "request:SpotRequest", P, Js},
    {"check_fade_preset", A, "window:PresetWindow,name:text", P, Js},  // every check names its window
    {"install_fade_presets", A, "-", P, Js},
    // Joystick
    {"joystick", A, "direction:JoyDirection,fromWindow:boolean", P, Js},
    {"joystick_spot", S, "-", P, Nul},
    {"joystick_hover", S, "-", P, Nul},
    {"joystick_window_open", S, "-", P, Js},
    {"toggle_joystick_window", A, "-", P, Js},
    {"global_joystick_status", S, "-", P, Js},
    {"joystick_capture", A, "active:boolean", P, Js},
    // Voice input
    {"speech_start", A, "language:text", P, Nul},
    {"speech_stop", A, "-", P, Nul},
    {"speech_cancel", A, "-", P, Nul},
    {"open_speech_settings", A, "pane:SpeechSettingsPane", P, Nul},
    // Support and information
    {"get_backend_info", S, "-", P, Js},
    {"copy_log", A, "-", P, Js},
    {"open_logs_folder", A, "-", P, Nul},
    // Measurement
    {"perf_audio_starts", S, "-", N, Js},
    {"perf_joystick", S, "-", N, Js},
    {"perf_native_stalls", S, "-", N, Js},
    {"perf_preview_stats", S, "-", N, Js},
    {"perf_underruns", S, "-", N, Js},
    {"perf_bring_front", A, "-", N, Nul},
    {"perf_check_sandbox", A, "-", N, Js},
    {"perf_finish", A, "report:json", N, Nul},
    {"perf_window_sight", A, "-", N, Js},
};
// clang-format on
static_assert(std::size(kRows) == 97);

// Splits the text at commas and keeps the order, which is the order in which arguments are later
// checked. For example "id:i64,parentId:i64?,order:i64?" gives three specs of type i64, the last
// two optional. Both "-" and an empty text give an empty list.
std::vector<ArgSpec> parse_args(std::string_view text) {
  std::vector<ArgSpec> out;
  if (text == "-") return out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // With no comma left, the substr above has already taken the whole rest, and the emptied text
    // ends the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto colon = item.find(':');
    // With no colon, npos + 1 wraps to 0 and the whole item is taken as the type, so this line
    // can't throw; the check below then catches the missing colon.
    std::string_view type = item.substr(colon + 1);
    const bool optional = type.ends_with('?');
    // The mark has to go before the lookup, because the names in kTypeNames carry no "?".
    if (optional) type.remove_suffix(1);
    const auto t = arg_type_from_name(type);
    // Rows are parsed when the table is first used, so a bad row stops the program at that moment
    // and not at compile time.
    if (colon == std::string_view::npos || !t) std::abort();  // a typo in the table above
    out.push_back({item.substr(0, colon), *t, optional});
  }
  return out;
}

// The parsed rows in their written order, with an index from name to position in that vector. Both
// members are filled together in the constructor and must stay in step.
struct Table {
  std::vector<Entry> entries;
  std::unordered_map<std::string_view, std::size_t> by_name;
  Table() {
    entries.reserve(std::size(kRows));
    for (const Row& r : kRows) {
      // The size is read before the push below, so it is the position the new entry is about to
      // get: 0 for "play", 1 for "seek". emplace keeps the first position if a name came twice,
      // while the vector would hold both entries.
      by_name.emplace(r.name, entries.size());
      entries.push_back({r.name, r.kind, parse_args(r.args), r.pages, r.result});
    }
  }
};

// The language guards the initialisation of a local static, so threads that arrive together wait
// for a single construction and then only read. Building on first use also lets initialisers of
// other globals call in, since the rows and type names are compile-time constants.
const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

// There is no range check: the value must be a declared enumerator.
std::string_view name(ArgType t) noexcept { return kTypeNames[static_cast<std::size_t>(t)]; }

// An exact search whose position is cast back to the enumerator: "u32" is found at 2 and gives
// ArgType::u32. The optional mark is not understood here, so "u32?" gives nothing.
std::optional<ArgType> arg_type_from_name(std::string_view text) noexcept {
  const auto it = std::find(kTypeNames.begin(), kTypeNames.end(), text);
  if (it == kTypeNames.end()) return std::nullopt;
  return static_cast<ArgType>(it - kTypeNames.begin());
}

std::string_view name(ResultForm r) noexcept {
  switch (r) {
    case ResultForm::null: return "null";
    case ResultForm::json: return "json";
    case ResultForm::bytes: return "bytes";
  }
  // Reached only by a value outside the declared enumerators, since each of those returns inside
  // the switch.
  return "null";
}

std::span<const Entry> entries() { return table().entries; }

// The pointer stays good for as long as the table does, because the vector is never changed after
// construction.
const Entry* find_entry(std::string_view name) noexcept {
  const auto& t = table();
  const auto it = t.by_name.find(name);
  return it == t.by_name.end() ? nullptr : &t.entries[it->second];
}

// Rebuilds the text parse_args read, so an entry of the table gives back its row's argument text
// character for character.
std::string args_text(const Entry& e) {
  if (e.args.empty()) return "-";
  std::string out;
  for (const ArgSpec& a : e.args) {
    // Testing the output puts a comma before each item except the first.
    if (!out.empty()) out += ',';
    out += a.key;
    out += ':';
    out += name(a.type);
    if (a.optional) out += '?';
  }
  return out;
}

}  // namespace kestrun::run
