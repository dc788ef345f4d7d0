#include "daw/render.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "contract/messages.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/source_chain.hpp"
#include "ks_daw/session_files.hpp"
#include "ks_runtime/blocking.hpp"
#include "ks_spot/render.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames, seen in some builds).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrun::daw {

namespace {

using Answer = std::expected<ks_daw::RenderedFile, std::string>;

ks_runtime::Task<Answer> reuse(std::filesystem::path path) { co_return ks_daw::RenderedFile{std::move(path), true}; }

ks_runtime::Task<Answer> render_blocking(RenderJob job, ks_daw::RenderInput in) {
  auto work = [job = std::move(job), in = std::move(in)]() mutable { return job(std::move(in)); };
  auto done = co_await ks_runtime::blocking(std::move(work));
  if (!done) co_return std::unexpected(messages::internal(done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  co_return ks_daw::RenderedFile{std::move(**done), false};
}

}  // namespace

std::expected<ks_spot::SampleFormat, std::string> sample_format(std::uint16_t bits) {
  switch (bits) {
    case 16: return ks_spot::SampleFormat::pcm16;
    case 24: return ks_spot::SampleFormat::pcm24;
    case 32: return ks_spot::SampleFormat::float32;
    default: return std::unexpected(ks_core::UiMessage("spot.badBitDepth").with("bits", std::to_string(bits)).wire());
  }
}

ks_daw::RenderKey render_key(const ks_daw::RenderInput& in) {
  ks_daw::RenderKey key;
  key.channels = in.channels.channels;
  key.channel_mode = static_cast<std::uint8_t>(in.channels.mix);
  key.source = in.stamp;
  key.envelope = in.envelope;
  key.folder = in.folder;
  if (in.normalize_dbfs) key.normalize = ks_core::saturating_round<std::int32_t>(*in.normalize_dbfs * 100.0f);
  key.render_from = in.plan.render_from;
  key.render_to = in.plan.render_to;
  // Both act on the selection only: the same range with the selection elsewhere in it sounds
  // different then.
  if (in.envelope || in.normalize_dbfs) {
    key.clip_from = in.plan.render_from + in.plan.head_handle;
    key.clip_to = in.plan.render_to - in.plan.tail_handle;
  }
  key.session_rate = in.session_rate;
  key.file_rate = in.file_rate;
  key.bit_depth = in.bit_depth;
  key.reverse = in.reverse;
  key.swap_lr = in.swap_lr;
  return key;
}

std::expected<std::filesystem::path, std::string> render_job(ks_daw::RenderInput in) {
  const auto format = sample_format(in.bit_depth);
  if (!format) return std::unexpected(format.error());
  if (!in.source) return std::unexpected(std::string("нет источника для рендера"));

  ks_spot::RenderOptions options;
  options.name = std::move(in.name);
  options.normalize = in.normalize_dbfs;
  options.envelope = in.envelope;
  options.bake_fades = false;  // the workstation makes the spot's fades
  options.format = *format;

  // The one folder beside the session, made here so that nothing later makes a chain of them
  // wherever the session path points.
  // The workstation's answer shows only that the render failed; the reason goes to the log file.
  const auto failed = [&](std::string reason) {
    ks_core::log::warn("kestrun::daw::render", "рендер для спота не удался",
                       {{"folder", in.folder}, {"file", options.name}, {"error", reason}});
    return std::unexpected(std::move(reason));
  };
  if (auto folder = ks_daw::session_files::make_audio_files_folder(in.folder); !folder)
    return failed(std::move(folder.error()));

  auto chain = ks_core::processing::spot_chain(std::move(in.source), std::move(in.channels), in.rate,
                                               ks_core::processing::ChainLayers{in.reverse, in.swap_lr});
  if (!chain) return failed(chain.error().display());
  auto rendered = ks_spot::render::render(**chain, in.plan, in.folder, options);
  if (!rendered) return failed(rendered.error().display());
  return std::move(rendered->path);
}

ks_daw::RenderHalf render_half(ks_daw::Spotter& cache, ks_daw::RenderInput in, RenderJob job) {
  auto key = render_key(in);
  auto found = cache.lookup(key);
  auto keep = [&cache, key = std::move(key)](const std::filesystem::path& path) { cache.remember(key, path); };
  if (found) return ks_daw::RenderHalf{reuse(std::move(*found)), std::move(keep)};
  return ks_daw::RenderHalf{render_blocking(std::move(job), std::move(in)), std::move(keep)};
}

ks_daw::RenderStep render_step(
    std::function<std::expected<std::filesystem::path, std::string>(ks_daw::RenderInput)> job) {
  return [job = std::move(job)](ks_daw::Spotter& cache, ks_daw::RenderInput in) {
    return render_half(cache, std::move(in), job);
  };
}

}  // namespace kestrun::daw

#pragma GCC diagnostic pop
