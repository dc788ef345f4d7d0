/*
 * Carries out requests on single sounds, collections and the cache against the application state,
 * turning failures into text for the page. An export checks the folder, opens the sound and works
 * out from the decoded length whether anything changes the audio; then it either copies the file
 * or renders a processing chain, and records the success in the history. The other functions are
 * thin: they get a path, the catalogue or the opened cache from the state, return at the first
 * error and hand the work on. Loose files are the exception, since there each path succeeds or
 * fails on its own.
 */
#include "state/library.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

#include "state/cache_keys.hpp"
#include "state/daw_handles.hpp"
#include "state/history.hpp"
#include "ks_audio/cache_file.hpp"
#include "ks_audio/details_cache.hpp"
#include "ks_audio/sample_source.hpp"
#include "ks_audio/service.hpp"
#include "ks_audio/store.hpp"
#include "ks_core/channels.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/private_files.hpp"
#include "ks_core/source_chain.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/history/history.hpp"
#include "ks_index/library/external.hpp"
#include "ks_spot/export.hpp"
#include "contract/messages.hpp"
#include "platform/desktop.hpp"
#include "contract/requests.hpp"
#include "state/state.hpp"

namespace kestrun::library {

namespace {

using ks_core::UiMessage;
using ks_core::channels::SpotChannels;
using ks_core::channels::SpotMix;

// Bits of a render when the catalogue has no audio properties for the sound.
constexpr std::uint16_t kDefaultBitDepth = 24;

// The selection after snapping its end to the decoded length: an end at or past the catalogued
// length means "to the end" even when decoding finds another length; an empty or cut-away
// selection becomes the whole file. A backwards selection is left for the renderer to refuse.
std::pair<std::uint64_t, std::uint64_t> normalised_selection(std::uint64_t start, std::uint64_t end,
                                                             std::optional<std::uint64_t> catalogued,
                                                             std::uint64_t decoded) {
  if (start > end) return {start, end};
  // With 1000 frames catalogued and 990 decoded, 200..1000 becomes 200..990; if 1010 were decoded
  // it would become 200..1010. A missing or zero catalogued length only cuts the end to the
  // decoded one.
  if (catalogued && *catalogued > 0 && end >= *catalogued) end = decoded;
  else end = std::min(end, decoded);
  if (start < end) return {start, end};
  // Reached for 0..0, and also when the cut end falls to or below the start: 995..1000 of 990
  // decoded frames gives 0..990.
  return {0, decoded};
}

// True only when every source channel is picked in its own place. For a stereo source {0, 1}
// passes, while {1, 0} and {0} do not, because either would change the audio.
bool plain_channels(const SpotChannels& picked, std::uint16_t source_channels) {
  if (picked.mix != SpotMix::plain || picked.channels.size() != source_channels) return false;
  for (std::size_t i = 0; i < picked.channels.size(); ++i) {
    if (picked.channels[i] != i) return false;
  }
  return true;
}

// Serves both open_paths overloads. A path that fails goes into `problems` and the loop goes on,
// so the call itself returns a value even when no path opened.
template <class P>
std::expected<dto::ExternalOpened, std::string> open_each(state::AppState& state, std::span<const P> paths) {
  dto::ExternalOpened out;
  auto& loose = state.external();
  for (const auto& path : paths) {
    auto opened = loose.open(std::filesystem::path(path));
    if (opened) out.files.push_back(std::move(*opened));
    else out.problems.push_back(std::move(opened.error()));
  }
  return out;
}

}  // namespace

std::expected<dto::ExportResult, std::string> export_files(state::AppState& state, const dto::ExportRequest& request) {
  // Taken before the cancelled check, so this export is already counted when it looks. The other
  // order would leave a gap in which a cancel could fall between the look and the count.
  const state::ExportJobs::Ticket job(state.exports());
  if (state.exports().cancelled()) return std::unexpected(messages::internal(std::string_view("export after close")));
  const settings::Settings settings = state.settings().get();
  if (!settings.export_folder) return std::unexpected(messages::msg("export.noFolder").wire());
  const std::filesystem::path folder(*settings.export_folder);
  std::error_code ec;
  // With `ec` passed in, a folder that cannot be examined does not throw; it is answered like a
  // missing one.
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(UiMessage("export.folderMissing").with("path", folder).wire());
  }

  auto located = state.file_path_and_len(request.file_id);
  if (!located) return std::unexpected(std::move(located.error()));
  const auto& [path, catalogued_len] = *located;

  // Opened even when a plain copy will follow, because only the decoded length and channel count
  // can tell whether the request changes anything. A sound that does not decode is therefore not
  // exported at all.
  auto decoded = ks_audio::sample_source::DecodedSource::open(path);
  if (!decoded) {
    ks_core::log::warn(kLogTarget, "звук для «в папку» не открылся", {{"path", path}, {"error", decoded.error()}});
    return std::unexpected(UiMessage("audio.unreadable").with("path", path).wire());
  }
  const ks_core::SourceProps props = decoded->props();

  SpotChannels picked = SpotChannels::all(props.channels);
  if (request.channels) {
    auto chosen = request.channels->spot_channels(props.channels);
    if (!chosen) return std::unexpected(messages::coded(chosen.error()));
    picked = std::move(*chosen);
  }

  auto [start, end] =
      normalised_selection(request.selection_start, request.selection_end, catalogued_len, props.frames);

  std::optional<ks_spot::Envelope> envelope;
  if (request.envelope && request.envelope->ms > 0) {
    // Milliseconds become frames in 64 bits, multiplied before the division so that short times
    // keep their precision: 5 ms at 44100 Hz gives 220 frames, the half frame being cut off.
    envelope = ks_spot::Envelope{static_cast<std::uint64_t>(request.envelope->ms) * props.sample_rate / 1000,
                                 request.envelope->shape};
  }

  const auto& processing = request.processing;
  // Compares the normalised selection, so one that reaches the catalogued end still counts as the
  // whole file. A new processing option that alters the sound must be added here, or a request
  // using only that option would get an unprocessed copy.
  const bool unchanged = plain_channels(picked, props.channels) && start == 0 && end == props.frames && !envelope &&
                         !processing.swap_lr && !processing.reverse && processing.rate == 1.0 &&
                         !processing.normalize_dbfs;

  std::expected<std::filesystem::path, ks_spot::SpotError> written;
  if (unchanged) {
    written = ks_spot::export_::copy_to(path, folder);
  } else {
    // The chain delivers the file back to front, so the selection is mirrored to keep the same
    // sound: in 1000 frames, 200..300 becomes 700..800. The old end gives the new start. A
    // backwards selection stays as it is, since mirroring must not hide it from the renderer's
    // refusal.
    if (processing.reverse && start <= end) {
      const std::uint64_t mirrored_start = props.frames - std::min(end, props.frames);
      const std::uint64_t mirrored_end = props.frames - std::min(start, props.frames);
      start = mirrored_start;
      end = mirrored_end;
    }
    std::optional<ks_spot::FrameRate> frame_rate;
    const dto::DawState daw = state.last_daw_state();
    // The frame rate is passed on only while the link is up and reports a positive rate; otherwise
    // the render gets none.
    if (daw.link == dto::DawLinkState::connected && daw.frame_rate > 0) {
      frame_rate = ks_spot::FrameRate::from_fps(daw.frame_rate);
    }
    const auto [head, tail] = daw::handles(request.handles);

    auto sound = state.sound_file(request.file_id);
    if (!sound) return std::unexpected(std::move(sound.error()));
    const std::uint16_t bit_depth = sound->props ? sound->props->bit_depth : kDefaultBitDepth;

    // Holds the complete file name with its extension, such as "door.wav", not what
    // std::filesystem calls the stem.
    const std::string stem = path.has_filename() ? ks_core::text::path_text(path.filename()) : std::string();

    // The decoder and the channel pick are moved into the chain, so neither may be used below.
    // `props` and `unchanged` were taken earlier as values and stay valid.
    auto chain = ks_core::processing::export_chain(
        std::make_unique<ks_audio::sample_source::DecodedSource>(std::move(*decoded)), std::move(picked),
        {.reverse = processing.reverse, .swap = processing.swap_lr});
    if (!chain) return std::unexpected(messages::internal(chain.error()));

    const ks_spot::ExportRender render{
        .normalize = processing.normalize_dbfs,
        .head = head,
        .tail = tail,
        .envelope = envelope,
        .sel_start = start,
        .sel_end = end,
        .speed = processing.rate,
        .frame_rate = frame_rate,
    };
    // Sits between the chain and the renderer so that a cancel can stop the render at a read. It
    // works on the chain's source, which must outlive it. The copy branch has no such wrapper.
    const state::CancellableSource guarded(**chain, state.exports());
    written = ks_spot::export_::render_to(guarded, stem, bit_depth, render, folder);
  }
  if (!written) {
    // The page shows only the coded text; the reason is for the log file, which keeps INFO and up.
    ks_core::log::warn(kLogTarget, "экспорт в папку не удался",
                       {{"folder", folder}, {"file", path}, {"error", written.error().display()}});
    return std::unexpected(messages::coded(written.error()));
  }

  // Sent only once the file is written. Sending neither waits nor reports, so a history that
  // cannot record the event does not turn a finished export into a failure.
  state.history().send(history::Mail::record(
      ks_index::history::HistoryEvent{ks_index::history::HistoryEvent::Export{.at = history::now_unix_ms()}}));
  return dto::ExportResult{.path = ks_core::text::path_text(*written), .copied = unchanged};
}

std::expected<void, std::string> reveal_in_file_manager(platform::Desktop& desktop, const std::filesystem::path& path) {
  auto shown = desktop.reveal(path);
  if (shown) return {};
  ks_core::log::warn(kLogTarget, "файловый менеджер не открылся", {{"error", shown.error().display()}});
  return std::unexpected(UiMessage("app.openFailed").with("program", shown.error().program).wire());
}

std::expected<void, std::string> reveal_file(state::AppState& state, platform::Desktop& desktop,
                                             ks_core::model::FileId id) {
  auto located = state.file_path_and_len(id);
  if (!located) return std::unexpected(std::move(located.error()));
  const std::filesystem::path& path = located->first;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // An error while asking, such as a denied folder, is answered like a missing file. status
  // follows links, so a link whose target is gone counts as missing too.
  if (ec || !std::filesystem::exists(status)) {
    return std::unexpected(UiMessage("app.fileMissing").with("path", path).wire());
  }
  return reveal_in_file_manager(desktop, path);
}

std::expected<void, std::string> reveal_cache(state::AppState& state, platform::Desktop& desktop) {
  auto opened = state.opened();
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::filesystem::path folder = (*opened)->cache->dir();
  if (const auto ec = ks_core::private_files::make_dirs(folder))
    return std::unexpected(ks_core::text::path_text(folder) + ": " + ec.message());
  return reveal_in_file_manager(desktop, folder);
}

std::expected<dto::ExternalOpened, std::string> open_paths(state::AppState& state, std::span<const std::string> paths) {
  return open_each(state, paths);
}

std::expected<dto::ExternalOpened, std::string> open_paths(state::AppState& state,
                                                           std::span<const std::filesystem::path> paths) {
  return open_each(state, paths);
}

std::expected<std::vector<ks_core::model::SoundFile>, std::string> list_external(state::AppState& state) {
  auto held = state.external().files();  // the latest first, the order the page shows
  std::vector<ks_core::model::SoundFile> out;
  out.reserve(held.size());
  for (auto& entry : held) out.push_back(std::move(entry.file));
  return out;
}

std::expected<void, std::string> set_starred(state::AppState& state, ks_core::model::FileId id, bool on) {
  auto index = state.index();
  if (!index) return std::unexpected(std::move(index.error()));
  auto done = (*index)->set_starred(id, on);
  if (!done) return std::unexpected(messages::coded(done.error()));
  return {};
}

std::expected<void, std::string> update_collection(state::AppState& state, std::int64_t id, std::string_view name,
                                                   std::optional<std::string_view> note,
                                                   std::optional<std::string_view> category,
                                                   std::optional<std::string_view> color) {
  auto index = state.index();
  if (!index) return std::unexpected(std::move(index.error()));
  auto done = (*index)->update_collection(id, name, note, category, color);
  if (!done) return std::unexpected(messages::coded(done.error()));
  return {};
}

std::expected<std::vector<std::int64_t>, std::string> collections_of_file(state::AppState& state,
                                                                          ks_core::model::FileId id) {
  auto index = state.index();
  if (!index) return std::unexpected(std::move(index.error()));
  auto ids = (*index)->collections_of_file(id);
  if (!ids) return std::unexpected(messages::coded(ids.error()));
  return std::move(*ids);
}

std::expected<std::string, std::string> file_location(state::AppState& state, ks_core::model::FileId id) {
  auto located = state.file_path_and_len(id);
  if (!located) return std::unexpected(std::move(located.error()));
  return ks_core::text::path_text(located->first);
}

std::expected<std::string, std::string> choose_export_folder(state::AppState& state,
                                                             const std::filesystem::path& folder) {
  const std::string text = ks_core::text::path_text(folder);
  auto saved = state.settings().update([&](settings::Settings& s) { s.export_folder = text; });
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Only settings that were saved reach the running services; after a failed save they keep
  // working with the old ones.
  state.apply_settings(*saved);
  return text;
}

std::expected<dto::CacheInfo, std::string> cache_info(state::AppState& state) {
  auto opened = state.opened();
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto& cache = *(*opened)->cache;
  dto::CacheInfo info;
  // The sizes of the detail files are added up from the folder's entries at each call, while the
  // sketches' size comes from the cache itself.
  for (const auto& entry : ks_audio::cache::entries(cache.dir())) info.details_bytes += entry.size;
  info.sketches_bytes = cache.sketches_size();
  info.limit_bytes = cache.limit();
  info.folder = ks_core::text::path_text(cache.dir());
  return info;
}

std::expected<std::uint64_t, std::string> clear_cache(state::AppState& state) {
  auto opened = state.opened();
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto& preview = (*opened)->preview;
  // Without a preview there is nothing to ask for the deletion, and the answer is 0 bytes.
  return preview ? preview->clear_derived() : 0;
}

std::expected<std::uint64_t, std::string> clear_cache_gently(state::AppState& state) {
  const std::uint32_t days = state.settings().get().cache_gentle_days;
  std::vector<std::filesystem::path> paths;
  {
    auto index = state.index();
    if (!index) return std::unexpected(std::move(index.error()));
    auto listed = cache_keys::library_paths(**index);
    if (!listed) return std::unexpected(std::move(listed.error()));
    paths = std::move(*listed);
  }
  auto opened = state.opened();
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& cache = *(*opened)->cache;
  const auto& preview = (*opened)->preview;

  const std::uint64_t before = cache.sketches_size();
  // The preview or its store may be absent; then the sketches are left alone and only the old
  // detail files are cleaned.
  if (preview) {
    if (const auto* store = preview->store()) (void)store->retain_paths(paths);
  }
  const std::uint64_t after = cache.sketches_size();
  // Widened to 64 bits before multiplying: 30 days give 2,592,000 seconds, but from 49,711 days on
  // the product would wrap in 32 bits.
  const std::uint64_t details = cache.clear_details_older(std::chrono::seconds(std::int64_t{days} * 86400));
  // The sizes are unsigned, so a store that grew from 500 to 620 bytes meanwhile would otherwise
  // add a huge wrapped number instead of 0.
  return details + (before >= after ? before - after : 0);
}

}  // namespace kestrun::library
