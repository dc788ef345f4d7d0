// contract/dispatch_table.hpp: the command contract as data. Every command the pages (or the measurement
// harness) may invoke has one entry: its exact name, whether it runs on the main thread or as a
// task, its argument keys with their types, whether the pages call it, and the form of its
// result. The dispatcher checks arguments against the entry before any body runs; the table test
// keeps it equal to app/contract/commands.tsv, which the front end's facade test reads too.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrun::run {

enum class Kind { sync, async };  // "sync": inside the dispatch on the main thread; "async": a task

// The JSON form an argument must have. Integer types take integer tokens only (no fraction, no
// exponent) within their width; `number` any number; records and enumerations go through their
// own strict readers.
enum class ArgType {
  i64,
  u64,
  u32,
  number,
  boolean,
  text,
  json_text,  // a JSON string whose content the body handles (a measurement report)
  list_i64,
  list_text,
  filter_set,
  quick_filter,
  saved_search,
  channel_pick,
  loop_range,
  settings,
  search_request,
  preview_request,
  spot_request,
  export_request,
  after_spot,
  preset_window,
  joy_direction,
  speech_settings_pane,
  history_kind,
  channel,  // the page's streaming channel, handed over by the framework beside the JSON
};

// The type's name in commands.tsv ("i64", "FilterSet", "list<i64>", …).
[[nodiscard]] std::string_view name(ArgType t) noexcept;
[[nodiscard]] std::optional<ArgType> arg_type_from_name(std::string_view text) noexcept;

enum class ResultForm { null, json, bytes };  // "null", "json", "bytes"
[[nodiscard]] std::string_view name(ResultForm r) noexcept;

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional;  // missing and null both mean absent
};

struct Entry {
  std::string_view name;
  Kind kind;
  std::vector<ArgSpec> args;  // in the order the rejection checks them
  bool pages;                 // called by the pages
  ResultForm result;
};

// The 97 entries, in contract order. Built once; safe to read from any thread.
[[nodiscard]] std::span<const Entry> entries();
// The entry named exactly `name` (byte for byte, no case folding); null for any other text.
[[nodiscard]] const Entry* find_entry(std::string_view name) noexcept;

// An entry's arguments as commands.tsv writes them: "key:type" joined by ",", a "?" after the type
// of an optional key, "-" for none.
[[nodiscard]] std::string args_text(const Entry& e);

}  // namespace kestrun::run
