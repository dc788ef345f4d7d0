/*
 * Turns channel choices into the list of source channels and the mix that a spot uses, and
 * converts the settings behind them to and from JSON. A ChannelPick is first reduced to the
 * channels the file really has, then spot_channels() accepts or refuses their number, and
 * SpotChannels::fit() adapts the accepted result to the track's width under a ChannelFitPolicy.
 * Enumerations travel as text through one table per type, which serves both writing and reading.
 * Failures come back as values in std::expected or std::optional, and reading stops at the first
 * one.
 */
#include "ks_core/channels.hpp"
#include "ks_core/json.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace ks_core::channels {
namespace {

using json::JsonError;

// Declared without a body on purpose of lookup: name_of and from_name compile only for an
// enumeration that has a specialisation with a `table`.
template <class E>
struct Names;
template <>
struct Names<StereoToMono> {
  // For the policy enumerations these texts are what ChannelFitPolicy::write emits and from_json
  // matches exactly, case included. Renaming one makes JSON written earlier fail with
  // invalid_value.
  static constexpr std::array<std::pair<StereoToMono, std::string_view>, 3> table{
      {{StereoToMono::sum, "sum"}, {StereoToMono::left, "left"}, {StereoToMono::right, "right"}}};
};
template <>
struct Names<SurroundToStereo> {
  static constexpr std::array<std::pair<SurroundToStereo, std::string_view>, 2> table{
      {{SurroundToStereo::left_right, "leftRight"}, {SurroundToStereo::downmix, "downmix"}}};
};
template <>
struct Names<SurroundToMono> {
  static constexpr std::array<std::pair<SurroundToMono, std::string_view>, 2> table{
      {{SurroundToMono::sum, "sum"}, {SurroundToMono::centre, "centre"}}};
};
template <>
struct Names<ChannelFit> {
  static constexpr std::array<std::pair<ChannelFit, std::string_view>, 8> table{{
      {ChannelFit::stereo_to_mono_sum, "stereoToMonoSum"},
      {ChannelFit::stereo_to_mono_left, "stereoToMonoLeft"},
      {ChannelFit::stereo_to_mono_right, "stereoToMonoRight"},
      {ChannelFit::surround_to_stereo_lr, "surroundToStereoLr"},
      {ChannelFit::surround_to_stereo_downmix, "surroundToStereoDownmix"},
      {ChannelFit::surround_to_mono_sum, "surroundToMonoSum"},
      {ChannelFit::surround_to_mono_centre, "surroundToMonoCentre"},
      {ChannelFit::mono_to_stereo, "monoToStereo"},
  }};
};

template <class E>
std::string_view name_of(E v) noexcept {
  for (const auto& [value, text] : Names<E>::table)
    if (value == v) return text;
  // A value with no row in its table gives an empty view. Otherwise the view points at a string
  // literal, so callers may keep it.
  return {};
}

// Reads the optional enumeration under `key` into `out`; leaves `out` as it is when absent.
template <class E>
std::expected<void, JsonError> read_enum_key(const json::Value& obj, std::string_view key, E& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) return {};
  auto v = enum_from_json<E>(*it, key);
  // A key that is present but wrong is an error, not a reason to fall back to the default; `out`
  // is assigned only after the value has been read.
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

}  // namespace

std::string ChannelError::display() const {
  switch (kind) {
    case Kind::none_enabled: return "не включён ни один канал — включите хотя бы один";
    case Kind::unsupported_count:
      return fmt::format(
          "включено каналов: {} — Pro Tools ставит моно (1), стерео (2) или 5.1 (все 6 у 5.1-файла): "
          "оставьте один или два канала или включите «Σ моно»",
          count);
  }
  return {};
}

UiMessage ui(const ChannelError& e) {
  switch (e.kind) {
    case ChannelError::Kind::none_enabled: return UiMessage("channels.noneEnabled");
    case ChannelError::Kind::unsupported_count: return UiMessage("channels.unsupportedCount").with("count", e.count);
  }
  // A kind matching neither case ends here with the noneEnabled message, while display() returns
  // an empty string for it.
  return UiMessage("channels.noneEnabled");
}

std::string_view name(StereoToMono v) noexcept { return name_of(v); }
std::string_view name(SurroundToStereo v) noexcept { return name_of(v); }
std::string_view name(SurroundToMono v) noexcept { return name_of(v); }
std::string_view name(ChannelFit v) noexcept { return name_of(v); }

template <class E>
std::optional<E> from_name(std::string_view text) noexcept {
  for (const auto& [value, known] : Names<E>::table)
    if (known == text) return value;
  return std::nullopt;
}

// A value that is not a string passes on the error of as_string; a string without a row in the
// table becomes invalid_value, naming both the text and `what`.
template <class E>
std::expected<E, JsonError> enum_from_json(const json::Value& v, std::string_view what) {
  auto text = json::as_string(v, what);
  if (!text) return std::unexpected(std::move(text.error()));
  if (const auto value = from_name<E>(*text)) return *value;
  return std::unexpected(
      json::value_error(JsonError::Kind::invalid_value, fmt::format("неизвестное значение «{}» в «{}»", *text, what)));
}

// The template bodies live in this source file, so other translation units can link only against
// the instantiations listed here. A new enumeration needs its Names table and a line in both
// groups.
template std::optional<StereoToMono> from_name<StereoToMono>(std::string_view) noexcept;
template std::optional<SurroundToStereo> from_name<SurroundToStereo>(std::string_view) noexcept;
template std::optional<SurroundToMono> from_name<SurroundToMono>(std::string_view) noexcept;
template std::optional<ChannelFit> from_name<ChannelFit>(std::string_view) noexcept;
template std::expected<StereoToMono, JsonError> enum_from_json<StereoToMono>(const json::Value&, std::string_view);
template std::expected<SurroundToStereo, JsonError> enum_from_json<SurroundToStereo>(const json::Value&,
                                                                                     std::string_view);
template std::expected<SurroundToMono, JsonError> enum_from_json<SurroundToMono>(const json::Value&, std::string_view);
template std::expected<ChannelFit, JsonError> enum_from_json<ChannelFit>(const json::Value&, std::string_view);

// --- ChannelPick ---

std::vector<ChannelIndex> ChannelPick::resolved(std::uint16_t file_channels) const {
  std::vector<ChannelIndex> out;
  out.reserve(enabled.size());
  // `enabled` may be unsorted, repeat an index or name channels this file lacks. With six file
  // channels, {3, 0, 3, 7} loses the 7 here and ends as {0, 3}.
  for (const auto c : enabled)
    if (c < file_channels) out.push_back(c);
  std::sort(out.begin(), out.end());
  // std::unique drops only neighbouring duplicates, so the sort must come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<SpotChannels, ChannelError> ChannelPick::spot_channels(std::uint16_t file_channels) const {
  auto r = resolved(file_channels);
  const std::size_t n = r.size();  // at most file_channels, so it fits 16 bits
  if (n == 0) return std::unexpected(ChannelError{ChannelError::Kind::none_enabled});
  // Tested before the count rules, so a mono sum accepts any non-empty number of channels, such as
  // four of eight. A single channel stays plain because there is nothing to add to it.
  if (sum_mono) return SpotChannels{std::move(r), n >= 2 ? SpotMix::sum : SpotMix::plain};
  if (n == 1 || n == 2) return SpotChannels{std::move(r), SpotMix::plain};
  // Six channels pass only when they are the whole file; six picked from an eight-channel file
  // fall through to unsupported_count with count 6.
  if (n == 6 && file_channels == 6) return SpotChannels{std::move(r), SpotMix::plain};
  return std::unexpected(ChannelError{ChannelError::Kind::unsupported_count, static_cast<std::uint16_t>(n)});
}

void ChannelPick::write(json::Writer& w) const {
  w.begin_object().key("enabled").begin_array();
  // The list is written as stored, not resolved: order, duplicates and indices beyond a given file
  // survive a round trip.
  for (const auto c : enabled) w.integer(c);
  w.end_array().key("sumMono").boolean(sum_mono).end_object();
}

std::string ChannelPick::to_json() const {
  json::Writer w;
  write(w);
  return std::move(w).take();
}

// `enabled` is required but may be an empty array, which is refused only later, by
// spot_channels(). `sumMono` may be absent and then keeps its default. Indices are not compared
// with a channel count here, as no file is known yet.
std::expected<ChannelPick, JsonError> ChannelPick::from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::value_error(JsonError::Kind::wrong_type, "каналы"));
  ChannelPick pick;
  const auto enabled = v.find("enabled");
  if (enabled == v.end()) return std::unexpected(json::value_error(JsonError::Kind::missing_key, "enabled"));
  if (!enabled->is_array()) return std::unexpected(json::value_error(JsonError::Kind::wrong_type, "enabled"));
  pick.enabled.reserve(enabled->size());
  for (const auto& item : *enabled) {
    auto c = json::as_integer<ChannelIndex>(item, "enabled");
    if (!c) return std::unexpected(std::move(c.error()));
    pick.enabled.push_back(*c);
  }
  if (const auto sum = v.find("sumMono"); sum != v.end()) {
    auto b = json::as_bool(*sum, "sumMono");
    if (!b) return std::unexpected(std::move(b.error()));
    pick.sum_mono = *b;
  }
  return pick;
}

std::expected<ChannelPick, JsonError> ChannelPick::read(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return from_json(*doc);
}

// --- ChannelFitPolicy ---

void ChannelFitPolicy::write(json::Writer& w) const {
  w.begin_object()
      .key("stereoToMono")
      .string(name(stereo_to_mono))
      .key("surroundToStereo")
      .string(name(surround_to_stereo))
      .key("surroundToMono")
      .string(name(surround_to_mono))
      .end_object();
}

std::string ChannelFitPolicy::to_json() const {
  json::Writer w;
  write(w);
  return std::move(w).take();
}

std::expected<ChannelFitPolicy, JsonError> ChannelFitPolicy::from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::value_error(JsonError::Kind::wrong_type, "правила каналов"));
  // Starts from the default policy, so each absent key keeps its default and an empty object is
  // valid.
  ChannelFitPolicy p;
  if (auto r = read_enum_key(v, "stereoToMono", p.stereo_to_mono); !r) return std::unexpected(std::move(r.error()));
  if (auto r = read_enum_key(v, "surroundToStereo", p.surround_to_stereo); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = read_enum_key(v, "surroundToMono", p.surround_to_mono); !r) return std::unexpected(std::move(r.error()));
  return p;
}

std::expected<ChannelFitPolicy, JsonError> ChannelFitPolicy::read(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return from_json(*doc);
}

// --- SpotChannels ---

SpotChannels SpotChannels::all(std::uint16_t count) {
  SpotChannels s;
  s.channels.resize(count);
  // The list is the identity: a count of 3 gives {0, 1, 2}, and 0 gives an empty list. `mix` keeps
  // its default.
  for (std::uint16_t i = 0; i < count; ++i) s.channels[i] = i;
  return s;
}

// Counts what comes out after mixing, not the length of the list: four channels under SpotMix::sum
// count as 1.
std::size_t SpotChannels::output_channels() const noexcept {
  switch (mix) {
    case SpotMix::plain: return channels.size();
    case SpotMix::sum: return 1;
    case SpotMix::sum_to_stereo:
    case SpotMix::downmix: return 2;
  }
  return channels.size();
}

// Callable only on an rvalue, because the channel list is moved into the result. The second member
// of the result tells which conversion was applied and is empty when the widths already agree.
std::optional<FittedChannels> SpotChannels::fit(std::uint16_t source_channels, std::uint16_t track_channels,
                                                const ChannelFitPolicy& policy) && {
  const std::size_t n = output_channels();
  const std::size_t t = track_channels;
  const auto fitted = [](std::vector<ChannelIndex> list, SpotMix with, ChannelFit how) {
    return FittedChannels{SpotChannels{std::move(list), with}, how};
  };
  if (n == t) return FittedChannels{std::move(*this), std::nullopt};
  if (n == 1 && t == 2) {
    // A sum keeps its whole list and only changes the mix, whereas a plain single channel is
    // listed twice: {3} becomes {3, 3}.
    if (mix == SpotMix::sum) return fitted(std::move(channels), SpotMix::sum_to_stereo, ChannelFit::mono_to_stereo);
    if (mix == SpotMix::plain) return fitted({channels[0], channels[0]}, SpotMix::plain, ChannelFit::mono_to_stereo);
  }
  // The plain check matters because sum_to_stereo and downmix also report two outputs, though
  // their lists need not hold a left and right pair. For a plain mix the list has exactly two
  // entries, so both subscripts are valid; they are positions in the list, so {2, 5} with the
  // right rule gives {5}.
  if (n == 2 && t == 1 && mix == SpotMix::plain) {
    switch (policy.stereo_to_mono) {
      case StereoToMono::sum: return fitted(std::move(channels), SpotMix::sum, ChannelFit::stereo_to_mono_sum);
      case StereoToMono::left: return fitted({channels[0]}, SpotMix::plain, ChannelFit::stereo_to_mono_left);
      case StereoToMono::right: return fitted({channels[1]}, SpotMix::plain, ChannelFit::stereo_to_mono_right);
    }
  }
  // The literal indices below are file channels, not positions in the list. They hold for a list
  // from resolved(), where six distinct sorted indices of a six-channel file can only be 0 to 5.
  if (source_channels == 6 && mix == SpotMix::plain && n == 6) {
    // The six indices of a 5.1 file: 2 is its centre, 0 and 1 its left and right.
    if (t == 1) {
      if (policy.surround_to_mono == SurroundToMono::centre)
        return fitted({2}, SpotMix::plain, ChannelFit::surround_to_mono_centre);
      return fitted(std::move(channels), SpotMix::sum, ChannelFit::surround_to_mono_sum);
    }
    if (t == 2) {
      if (policy.surround_to_stereo == SurroundToStereo::downmix)
        return fitted(std::move(channels), SpotMix::downmix, ChannelFit::surround_to_stereo_downmix);
      return fitted({0, 1}, SpotMix::plain, ChannelFit::surround_to_stereo_lr);
    }
  }
  // Any other pairing has no conversion, for example stereo onto a six-channel track, or a plain
  // six-channel list onto a track of four.
  return std::nullopt;
}

}  // namespace ks_core::channels
