// contract/requests.hpp: the strict readers of the structured command arguments. Unlike the tolerant
// settings records, a request refuses what it does not expect: a required key that is absent
// (the first one in the record's key order), a value of the wrong JSON type (naming the type
// found and the one expected), null where the field does not allow it, an integer written with a
// fraction or exponent, a number outside the field, an enumeration text that is not one of its
// values exactly. Every error detail starts with the key at fault; unknown keys are ignored.
// The `read_*` text forms also refuse a key given twice (the parser names it).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "contract/dto.hpp"
#include "contract/dto_results.hpp"
#include "ks_core/channels.hpp"
#include "ks_core/filter.hpp"
#include "ks_core/json.hpp"
#include "ks_daw/spotter.hpp"
#include "ks_daw/types.hpp"
#include "ks_index/search/search_sql.hpp"
#include "ks_spot/fade.hpp"

namespace kestrun::dto {

struct SearchRequest {
  ks_core::filter::FilterSet filter;
  ks_index::search::SortBy sort = ks_index::search::SortBy::relevance;
  ks_index::search::SortDir dir = ks_index::search::SortDir::asc;
  std::uint32_t limit = 0;
  std::uint32_t offset = 0;
  [[nodiscard]] static std::expected<SearchRequest, JsonError> from_json(const Value& v);
};

struct PreviewRequest {
  std::int64_t file_id = 0;  // negative: a loose file outside the libraries
  std::uint64_t from_sample = 0;
  std::uint64_t to_sample = 0;
  std::uint32_t columns = 0;
  bool spectro = false;
  [[nodiscard]] static std::expected<PreviewRequest, JsonError> from_json(const Value& v);
  friend bool operator==(const PreviewRequest&, const PreviewRequest&) = default;
};

struct EnvelopeSpec {
  std::uint32_t ms = 0;  // at each end
  ks_spot::EnvelopeShape shape = ks_spot::EnvelopeShape::sine;
  [[nodiscard]] static std::expected<EnvelopeSpec, JsonError> from_json(const Value& v);
  friend bool operator==(const EnvelopeSpec&, const EnvelopeSpec&) = default;
};

struct Processing {
  bool swap_lr = false;
  bool reverse = false;
  std::optional<float> normalize_dbfs;  // none: no normalisation
  double rate = 1.0;                    // varispeed factor
  [[nodiscard]] static std::expected<Processing, JsonError> from_json(const Value& v);
  friend bool operator==(const Processing&, const Processing&) = default;
};

enum class SpotMode { start, sync, end };
[[nodiscard]] std::string_view name(SpotMode m) noexcept;

// The page's spot request; the workstation side has its own record of this name.
struct SpotRequest {
  std::int64_t file_id = 0;
  std::uint64_t selection_start = 0;
  std::uint64_t selection_end = 0;
  std::uint64_t sync_point = 0;
  SpotMode mode = SpotMode::start;
  HandleSettings handles;
  ks_daw::SpotFadeSettings fades;
  ks_daw::NeighbourPolicy neighbours = ks_daw::NeighbourPolicy::trim;
  std::optional<ks_core::channels::ChannelPick> channels;  // none: every channel
  bool repeat = false;
  std::optional<EnvelopeSpec> envelope;
  Processing processing;
  ks_core::channels::ChannelFitPolicy channel_fit;
  [[nodiscard]] static std::expected<SpotRequest, JsonError> from_json(const Value& v);
};

struct ExportRequest {
  std::int64_t file_id = 0;
  std::uint64_t selection_start = 0;
  std::uint64_t selection_end = 0;
  HandleSettings handles;
  std::optional<ks_core::channels::ChannelPick> channels;
  std::optional<EnvelopeSpec> envelope;
  Processing processing;
  [[nodiscard]] static std::expected<ExportRequest, JsonError> from_json(const Value& v);
};

enum class SpeechSettingsPane { microphone, speech_recognition, dictation };

// Bare enumeration arguments: a JSON string naming one value exactly.
[[nodiscard]] std::expected<SpeechSettingsPane, JsonError> read_speech_settings_pane(const Value& v);
[[nodiscard]] std::expected<JoyDirection, JsonError> read_joy_direction(const Value& v);

// Parses `text` strictly, then reads the record.
template <class R>
[[nodiscard]] std::expected<R, JsonError> read_request(std::string_view text) {
  const auto doc = ks_core::json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return R::from_json(*doc);
}

}  // namespace kestrun::dto
