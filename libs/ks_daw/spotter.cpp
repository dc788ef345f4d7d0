/*
 * Reads and writes the fade settings of a spot, and remembers rendered files so that an equal
 * request can reuse one. Settings are read in two stages: the wire form records what the JSON
 * gave, then SpotFadeSettings::from lays that over the defaults and spreads the older shared
 * preset. The render memory is a list ordered by last use plus a map from RenderKey to list
 * positions; both change together under one mutex. A remembered file is compared with the disk at
 * each lookup before its path is handed out.
 */
#include "ks_daw/spotter.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "ks_core/json.hpp"

namespace ks_daw::spotter {

namespace {

using ks_core::json::JsonError;
using ks_core::json::Value;

// Keys in their array positions; "preset" is the older spelling of "fadePreset".
enum Slot : std::size_t { kSync, kFill, kCrossfade, kFadeIn, kFadeOut, kCrossfadePresetSlot, kFadePreset, kSlots };
// The index serves two purposes: it is the Slot value and also the place in the array form of the
// settings. Reordering the keys would change what existing arrays mean.
constexpr std::string_view kKeys[kSlots] = {
    "sync", "fill", "crossfade", "fadeInPreset", "fadeOutPreset", "crossfadePreset", "fadePreset"};

// Null is a valid answer here and gives an empty optional; a value that as_string cannot read is
// an error, with `what` passed along to name the key.
std::expected<std::optional<std::string>, JsonError> text_or_null(const Value& v, std::string_view what) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = ks_core::json::as_string(v, what);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Stores one value in the field its slot stands for, for the array and the object form alike. The
// first three slots hold fade profiles, the others a preset name or null. On an error the field is
// left as it was.
std::expected<void, JsonError> take(SpotFadeSettingsWire& w, std::size_t slot, const Value& v) {
  const auto what = kKeys[slot];
  std::optional<ks_spot::FadeProfile>* profile = slot == kSync        ? &w.sync
                                                 : slot == kFill      ? &w.fill
                                                 : slot == kCrossfade ? &w.crossfade
                                                                      : nullptr;
  if (profile != nullptr) {
    auto p = ks_spot::FadeProfile::from_json(v);
    if (!p) return std::unexpected(p.error());
    *profile = *p;
    return {};
  }
  auto t = text_or_null(v, what);
  if (!t) return std::unexpected(t.error());
  switch (slot) {
    case kFadeIn: w.fade_in_preset = std::move(*t); break;
    case kFadeOut: w.fade_out_preset = std::move(*t); break;
    case kCrossfadePresetSlot: w.crossfade_preset = std::move(*t); break;
    default: w.fade_preset = std::move(*t); break;  // null stays absent
  }
  return {};
}

// Returns kSlots, one past the last valid slot, for a key it does not know; the object reader
// skips such keys instead of refusing them.
std::size_t slot_of(std::string_view key) {
  if (key == "preset") return kFadePreset;
  for (std::size_t i = 0; i < kSlots; ++i)
    if (kKeys[i] == key) return i;
  return kSlots;
}

// An absent preset is written as an explicit null, so the key is present in the output either way.
void write_preset(ks_core::json::Writer& w, std::string_view key, const std::optional<std::string>& preset) {
  w.key(key);
  if (preset) w.string(*preset);
  else w.null();
}

// The running seed is shifted into the result, so the order of calls matters: channels 0, 1 and
// channels 1, 0 follow different paths to their hashes.
void mix(std::size_t& seed, std::size_t h) noexcept { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

std::expected<SpotFadeSettingsWire, JsonError> SpotFadeSettingsWire::from_json(const Value& v) {
  SpotFadeSettingsWire w;
  if (v.is_array()) {
    // A shorter array is fine and leaves the remaining fields unset: two values fill only sync and
    // fill. An eighth value has no slot and is refused.
    if (v.size() > kSlots)
      return std::unexpected(ks_core::json::value_error(
          JsonError::Kind::invalid_value,
          fmt::format("в массиве настроек фейдов {} значений, а можно не больше {}", v.size(), std::size_t{kSlots})));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto ok = take(w, i, v[i]); !ok) return std::unexpected(ok.error());
    return w;
  }
  if (!v.is_object())
    return std::unexpected(ks_core::json::value_error(JsonError::Kind::wrong_type, "spotFadeSettings"));
  // The two spellings of the older key count as one key given twice.
  if (v.contains("fadePreset") && v.contains("preset"))
    return std::unexpected(ks_core::json::value_error(JsonError::Kind::duplicate_key, "ключ «fadePreset» повторён"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto slot = slot_of(it.key());
    if (slot == kSlots) continue;
    if (auto ok = take(w, slot, it.value()); !ok) return std::unexpected(ok.error());
  }
  return w;
}

std::expected<SpotFadeSettingsWire, JsonError> SpotFadeSettingsWire::read(std::string_view text) {
  const auto doc = ks_core::json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return from_json(*doc);
}

// A field the wire did not give keeps the default it has in SpotFadeSettings.
SpotFadeSettings SpotFadeSettings::from(const SpotFadeSettingsWire& wire) {
  SpotFadeSettings s;
  if (wire.sync) s.sync = *wire.sync;
  if (wire.fill) s.fill = *wire.fill;
  if (wire.crossfade) s.crossfade = *wire.crossfade;
  // The specific preset wins and the older shared one only fills the gap: fadePreset "A" with
  // fadeOutPreset "B" gives "A" at the head and "B" at the tail. The crossfade preset never takes
  // the shared value.
  if (wire.fade_in_preset) s.fade_in_preset = *wire.fade_in_preset;
  else if (wire.fade_preset) s.fade_in_preset = wire.fade_preset;
  if (wire.fade_out_preset) s.fade_out_preset = *wire.fade_out_preset;
  else if (wire.fade_preset) s.fade_out_preset = wire.fade_preset;
  if (wire.crossfade_preset) s.crossfade_preset = *wire.crossfade_preset;
  return s;
}

// The older shared key is not written, because from has already copied it into the fade-in and
// fade-out presets.
void SpotFadeSettings::write(ks_core::json::Writer& w) const {
  w.begin_object();
  w.key("sync");
  sync.write(w);
  w.key("fill");
  fill.write(w);
  w.key("crossfade");
  crossfade.write(w);
  write_preset(w, "fadeInPreset", fade_in_preset);
  write_preset(w, "fadeOutPreset", fade_out_preset);
  write_preset(w, "crossfadePreset", crossfade_preset);
  w.end_object();
}

std::string SpotFadeSettings::to_json() const {
  ks_core::json::Writer w;
  write(w);
  return std::move(w).take();
}

std::expected<SpotFadeSettings, JsonError> SpotFadeSettings::from_json(const Value& v) {
  // Going through the wire form keeps the older key working here too, as this type has no field
  // for it.
  const auto wire = SpotFadeSettingsWire::from_json(v);
  if (!wire) return std::unexpected(wire.error());
  return from(*wire);
}

std::expected<SpotFadeSettings, JsonError> SpotFadeSettings::read(std::string_view text) {
  const auto wire = SpotFadeSettingsWire::read(text);
  if (!wire) return std::unexpected(wire.error());
  return from(*wire);
}

std::expected<SourceStamp, std::error_code> SourceStamp::of(const std::filesystem::path& path) {
  // stat follows links, so time and size are those of the file a link leads to, while the path is
  // kept as given.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  SourceStamp s;
  s.path = path;
  // One count of nanoseconds: 2 s and 5 ns give 2000000005. A time before the epoch is not
  // converted and leaves the field at its initial value.
  if (st.st_mtim.tv_sec >= 0)
    s.modified = static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000U + static_cast<u128>(st.st_mtim.tv_nsec);
  s.size = static_cast<std::uint64_t>(st.st_size);
  return s;
}

// Equal keys must hash alike, so whatever is mixed in here has to take part in the key's equality
// as well. A collision does no harm, since the map still compares the keys themselves.
std::size_t RenderKeyHash::operator()(const RenderKey& k) const noexcept {
  std::size_t seed = k.channels.size();
  for (const auto c : k.channels) mix(seed, c);
  mix(seed, k.channel_mode);
  mix(seed, std::filesystem::hash_value(k.source.path));
  // The 128-bit time goes in as two 64-bit halves, low half first, so that no bits are dropped.
  mix(seed, std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.source.modified)));
  mix(seed, std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.source.modified >> 64)));
  mix(seed, std::hash<std::uint64_t>{}(k.source.size));
  // Whether the envelope is there is mixed in by itself, so a missing one and one with zero values
  // take different paths.
  mix(seed, k.envelope.has_value());
  if (k.envelope) {
    mix(seed, std::hash<std::uint64_t>{}(k.envelope->len));
    mix(seed, static_cast<std::size_t>(k.envelope->shape));
  }
  mix(seed, std::filesystem::hash_value(k.folder));
  mix(seed, k.normalize.has_value());
  if (k.normalize) mix(seed, std::hash<std::int32_t>{}(*k.normalize));
  mix(seed, std::hash<std::uint64_t>{}(k.render_from));
  mix(seed, std::hash<std::uint64_t>{}(k.render_to));
  mix(seed, std::hash<std::uint64_t>{}(k.clip_from));
  mix(seed, std::hash<std::uint64_t>{}(k.clip_to));
  mix(seed, k.session_rate);
  mix(seed, k.file_rate);
  mix(seed, k.bit_depth);
  mix(seed, k.reverse);
  mix(seed, k.swap_lr);
  return seed;
}

// lstat does not follow links, so a link has no identity, nor has a missing file or a folder.
// Device and inode reveal a file swapped for another of the same size and time. Nanoseconds stay
// below 2^32, so they never run into the seconds packed above them.
std::optional<FileIdentity> FileIdentity::of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  // The seconds and nanoseconds side by side, so a time before the epoch stays exact too.
  id.modified = (static_cast<u128>(static_cast<std::uint64_t>(st.st_mtim.tv_sec)) << 32U) |
                static_cast<u128>(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  return id;
}

// The lock is held across the disk check, so the entry cannot be changed or dropped by another
// thread between finding it and using it.
std::optional<std::filesystem::path> Spotter::lookup(const RenderKey& key) {
  const std::lock_guard lock(mutex_);
  const auto it = renders_.find(key);
  if (it == renders_.end()) return std::nullopt;
  // The list position is copied out first because it is still needed on both paths below. A file
  // that has vanished yields no identity, which compares unequal to the stored one and drops the
  // entry.
  const auto entry = it->second;
  // A file rewritten, replaced or deleted since is not the render remembered: render again.
  if (FileIdentity::of(entry->path) != entry->identity) {
    order_.erase(entry);
    renders_.erase(it);
    return std::nullopt;
  }
  // Moves the entry to the front as the latest used. splice relinks the node without invalidating
  // iterators, so the position stored in the map stays good.
  order_.splice(order_.begin(), order_, entry);
  return entry->path;
}

void Spotter::remember(RenderKey key, std::filesystem::path path) {
  // Taken before the lock, so other threads do not wait for this disk access.
  auto identity = FileIdentity::of(path);
  const std::lock_guard lock(mutex_);
  // The old entry goes first, even when the new file turns out to have no identity; the key is
  // then simply forgotten. It also means that replacing a key in a full memory pushes out no other
  // render.
  if (const auto it = renders_.find(key); it != renders_.end()) {
    order_.erase(it->second);
    renders_.erase(it);
  }
  if (!identity) return;
  if (order_.size() >= kCapacity) {
    // The map entry must go before the list node, because the key used to find it lives in that
    // node.
    renders_.erase(order_.back().key);
    order_.pop_back();
  }
  // The key is copied into the list and only then moved into the map; the map needs the position
  // of the new front node.
  order_.push_front(Entry{key, std::move(path), *identity});
  renders_.emplace(std::move(key), order_.begin());
}

std::size_t Spotter::size() {
  const std::lock_guard lock(mutex_);
  return order_.size();
}

std::uint64_t elapsed_ms(const ks_runtime::Clock& clock, ks_runtime::Clock::time_point since) {
  const auto d = clock.now() - since;
  // A start later than now gives 0; cast to unsigned, a difference of -5 would become an enormous
  // number.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count());
}

}  // namespace ks_daw::spotter
