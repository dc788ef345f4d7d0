// ks_core/channels.hpp: which channels of a sound to use, and how they are fitted to a Pro Tools
// track. The page sends a ChannelPick with every spot, export and listening request; before a spot
// it becomes the SpotChannels to render, which are then fitted to the track's format (mono, stereo
// or 5.1) under the user's ChannelFitPolicy. Pure computation on small values.
//
// Channel indices count from 0 in the file's order; for a 5.1 file that is L R C LFE Ls Rs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/json_write.hpp"
#include "ks_core/message.hpp"

namespace ks_core::channels {

using ChannelIndex = std::uint16_t;

// A choice that cannot be rendered. Coded: "channels.noneEnabled", or "channels.unsupportedCount"
// with the parameter "count".
struct ChannelError {
  enum class Kind {
    none_enabled,       // no enabled channel lies inside the file: the user enables one
    unsupported_count,  // a count Pro Tools cannot take: the user keeps one or two, or sums to mono
  };
  Kind kind;
  std::uint16_t count = 0;  // resolved channels, for unsupported_count

  [[nodiscard]] std::string display() const;  // the Russian log text
  friend bool operator==(const ChannelError&, const ChannelError&) = default;
};
[[nodiscard]] UiMessage ui(const ChannelError& e);

enum class SpotMix {
  plain,          // one output per listed index: that source channel
  sum,            // one output: the average of the listed channels
  sum_to_stereo,  // two outputs, both the average of the listed channels
  downmix,        // two outputs: the 5.1-to-stereo downmix of the listed channels
};

enum class StereoToMono { sum, left, right };         // "sum", "left", "right"
enum class SurroundToStereo { left_right, downmix };  // "leftRight", "downmix"
enum class SurroundToMono { sum, centre };            // "sum", "centre"

// The fitting that was applied, reported back to the page and kept in the history.
enum class ChannelFit {
  stereo_to_mono_sum,          // "stereoToMonoSum"
  stereo_to_mono_left,         // "stereoToMonoLeft"
  stereo_to_mono_right,        // "stereoToMonoRight"
  surround_to_stereo_lr,       // "surroundToStereoLr"
  surround_to_stereo_downmix,  // "surroundToStereoDownmix"
  surround_to_mono_sum,        // "surroundToMonoSum"
  surround_to_mono_centre,     // "surroundToMonoCentre"
  mono_to_stereo,              // "monoToStereo"
};

// The JSON string of each enumeration value above.
[[nodiscard]] std::string_view name(StereoToMono v) noexcept;
[[nodiscard]] std::string_view name(SurroundToStereo v) noexcept;
[[nodiscard]] std::string_view name(SurroundToMono v) noexcept;
[[nodiscard]] std::string_view name(ChannelFit v) noexcept;
// The value with that exact name; none for any other text. E is one of the four enums above.
template <class E>
[[nodiscard]] std::optional<E> from_name(std::string_view text) noexcept;
// A JSON string holding one of E's names: wrong_type for another JSON type, invalid_value for an
// unknown name. `what` names the field in the error.
template <class E>
[[nodiscard]] std::expected<E, json::JsonError> enum_from_json(const json::Value& v, std::string_view what);

struct SpotChannels;

// The user's choice for one sound. Indices may repeat and may lie beyond the file.
// JSON: {"enabled":[...],"sumMono":bool}.
struct ChannelPick {
  std::vector<ChannelIndex> enabled;
  bool sum_mono = false;

  // The enabled indices below `file_channels`, ascending, each once.
  [[nodiscard]] std::vector<ChannelIndex> resolved(std::uint16_t file_channels) const;
  // The channels to render: with sum_mono, the resolved ones summed (plain when only one); without,
  // one, two, or all six of a six-channel file. none_enabled when nothing resolves;
  // unsupported_count with the resolved count otherwise.
  [[nodiscard]] std::expected<SpotChannels, ChannelError> spot_channels(std::uint16_t file_channels) const;

  void write(json::Writer& w) const;          // both keys, in that order
  [[nodiscard]] std::string to_json() const;  // compact
  // "enabled" is required (integers that fit 16 bits), "sumMono" defaults to false, other keys
  // are skipped. `read` also refuses text that is not strict JSON (a key given twice included).
  [[nodiscard]] static std::expected<ChannelPick, json::JsonError> from_json(const json::Value& v);
  [[nodiscard]] static std::expected<ChannelPick, json::JsonError> read(std::string_view text);

  friend bool operator==(const ChannelPick&, const ChannelPick&) = default;
};

// How picks are fitted to a track of another format; each field defaults to its first value.
// JSON: {"stereoToMono":…,"surroundToStereo":…,"surroundToMono":…}.
struct ChannelFitPolicy {
  StereoToMono stereo_to_mono = StereoToMono::sum;
  SurroundToStereo surround_to_stereo = SurroundToStereo::left_right;
  SurroundToMono surround_to_mono = SurroundToMono::sum;

  void write(json::Writer& w) const;          // all three keys; compact or indented as `w` is
  [[nodiscard]] std::string to_json() const;  // compact
  // A missing key takes its default, other keys are skipped; a value that is not one of the
  // names is invalid_value, a value that is not a string wrong_type.
  [[nodiscard]] static std::expected<ChannelFitPolicy, json::JsonError> from_json(const json::Value& v);
  [[nodiscard]] static std::expected<ChannelFitPolicy, json::JsonError> read(std::string_view text);

  friend bool operator==(const ChannelFitPolicy&, const ChannelFitPolicy&) = default;
};

struct FittedChannels;

// The channels that will actually be rendered. An index may appear twice, to duplicate a channel.
struct SpotChannels {
  std::vector<ChannelIndex> channels;
  SpotMix mix = SpotMix::plain;

  // 0, 1, …, count − 1, plain.
  [[nodiscard]] static SpotChannels all(std::uint16_t count);
  // The list length for plain, 1 for sum, 2 for sum_to_stereo and downmix.
  [[nodiscard]] std::size_t output_channels() const noexcept;
  // Adapted to a track of `track_channels` channels: unchanged (no fit recorded) when the counts
  // already agree; mono onto stereo; stereo onto mono by the policy; a 5.1 file's six channels
  // onto stereo or mono by the policy. None when the combination cannot be fitted (the caller
  // reports a track format mismatch).
  [[nodiscard]] std::optional<FittedChannels> fit(std::uint16_t source_channels, std::uint16_t track_channels,
                                                  const ChannelFitPolicy& policy) &&;

  friend bool operator==(const SpotChannels&, const SpotChannels&) = default;
};

struct FittedChannels {
  SpotChannels channels;
  std::optional<ChannelFit> applied;  // none when nothing had to change

  friend bool operator==(const FittedChannels&, const FittedChannels&) = default;
};

}  // namespace ks_core::channels
