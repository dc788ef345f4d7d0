// contract/dispatch_args.hpp: reading a command's arguments against its table entry, strictly and before
// any body runs. The arguments are members of one JSON object: unknown keys are ignored, a key
// given twice is refused by the parser, a missing required key or a value of the wrong form is
// refused naming the command and the key (the first one at fault in the entry's order), and null
// for an optional key means absent. A body then takes its typed values from `Args` without
// reading JSON again.
//
// Values of the right form that break a limit answer a coded message instead of the rejection
// text, naming the command and key only in the log: a name (of a library, collection or saved
// search, and each tag of a filter) longer than kMaxNameChars code points is "app.nameTooLong"
// {max}, one holding a NUL or another control character "app.nameInvalid"; a list (an argument,
// or one inside a filter) of more than kMaxListEntries entries "app.listTooLong" {max}; a
// collection colour other than "#rrggbb" (hex digits in either case) "app.colorInvalid".
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/dispatch_table.hpp"

namespace kestrun::run {

inline constexpr std::size_t kMaxNameChars = 256;
inline constexpr std::size_t kMaxListEntries = 10'000;

// The loop region of "set_loop", frames at the file's rate: {"start":…,"end":…} or [start, end].
struct LoopRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const LoopRange&, const LoopRange&) = default;
};

// The checked arguments of one call, by key. The value types per ArgType: i64 → std::int64_t,
// u64 → std::uint64_t, u32 → std::uint32_t, number → double, boolean → bool, text and json →
// std::string, list<i64> → std::vector<std::int64_t>, list<text> → std::vector<std::string>, the
// records and enumerations → their own types (ks_core::filter::FilterSet, dto::SearchRequest,
// ks_daw::nav::AfterSpot, ks_index::history::HistoryKind, …), except the settings record, kept as
// its JSON object (ks_core::json::Value) for its body to read. channel is not stored here.
class Args {
 public:
  // The value of a key the entry declares with that type; absent optional keys give null.
  // Asking for an undeclared key or another type gives null too (a body bug, never a crash).
  template <class T>
  [[nodiscard]] const T* find(std::string_view key) const {
    for (const auto& [k, v] : values_)
      if (k == key) return std::any_cast<T>(&v);
    return nullptr;
  }
  // A copy of an optional key's value; nothing when it was absent or null.
  template <class T>
  [[nodiscard]] std::optional<T> maybe(std::string_view key) const {
    if (const T* v = find<T>(key)) return *v;
    return std::nullopt;
  }
  // A required key's value: the check has already made sure it is there.
  template <class T>
  [[nodiscard]] const T& get(std::string_view key) const {
    static const T fallback{};
    const T* v = find<T>(key);
    return v ? *v : fallback;
  }
  [[nodiscard]] bool has(std::string_view key) const;
  [[nodiscard]] std::size_t size() const noexcept { return values_.size(); }

  void put(std::string_view key, std::any value) { values_.emplace_back(key, std::move(value)); }

 private:
  std::vector<std::pair<std::string_view, std::any>> values_;  // keys point into the table
};

// What the framework hands over as the arguments: a JSON text (empty counts as {}) or raw bytes.
// Raw bytes satisfy only a command without JSON arguments.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};

// Reads `json_text` for `entry`. `has_channel` tells whether the framework passed a streaming
// channel (required by a `channel` argument). The error is the bridge's rejection text, naming the
// command and, where one is at fault, the key.
[[nodiscard]] std::expected<Args, std::string> read_arguments(const Entry& entry, std::string_view json_text,
                                                              bool has_channel);
[[nodiscard]] std::expected<Args, std::string> read_arguments(const Entry& entry, const RawBytes& raw,
                                                              bool has_channel);

// The rejection text of one argument's value, in the form read_arguments gives it: for a body that
// reads a record the contract carries as a plain object (the settings).
[[nodiscard]] std::string argument_rejection(std::string_view command, std::string_view key, std::string_view detail);

}  // namespace kestrun::run
