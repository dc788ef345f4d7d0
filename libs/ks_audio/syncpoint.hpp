// ks_audio/syncpoint.hpp: the suggested sync point of a frame range, so that a door slam is
// spotted by its hit rather than by its first sample. A stored marker in the range wins;
// otherwise the onset of the loudest event, refined to the sample when it starts sharply;
// otherwise the centre of the loudest 50 ms. Works on the finest mipmap level and reads samples
// only for the short refinement span.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks_audio/error.hpp"
#include "ks_audio/peaks.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/model.hpp"

namespace ks_audio::syncpoint {

// How the point was found. JSON: "marker", "attack", "peak".
enum class SyncKind { marker, attack, peak };

[[nodiscard]] std::string_view name(SyncKind kind) noexcept;
void write(ks_core::json::Writer& w, SyncKind kind);  // the JSON string

struct SmartSync {
  std::uint64_t frame = 0;  // absolute frame in the file
  SyncKind kind = SyncKind::peak;
  std::optional<std::string> marker;  // the marker's name, when the kind is marker and it has one
  friend bool operator==(const SmartSync&, const SmartSync&) = default;
};

// The interleaved frames [from, to) of the file, or why not.
using SampleReader = std::function<std::expected<std::vector<float>, AudioError>(std::uint64_t from, std::uint64_t to)>;

// Never fails: the range is clamped to the file (a reversed one becomes empty) and the result
// lies inside it. Silence, an empty range or a mipmap without levels give the range start as a
// peak. `read` is called at most once, on this thread; a failed read keeps the onset point's
// first frame. Cost: linear in the range's finest-level points.
[[nodiscard]] SmartSync smart_sync(const peaks::Mipmap& mipmap, std::uint64_t from, std::uint64_t to,
                                   std::span<const ks_core::model::FileMarker> markers, const SampleReader& read);

}  // namespace ks_audio::syncpoint
