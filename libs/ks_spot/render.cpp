#include "ks_spot/render.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <numeric>

#include <fmt/format.h>

#include "ks_core/log.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_spot/naming.hpp"
#include "ks_spot/no_replace.hpp"

namespace ks_spot::render {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Where a 256-tap windowed sinc on the squared four-term Blackman-Harris window puts its cutoff,
// as a fraction of the lower Nyquist frequency.
constexpr double kPassbandEnd = 0.947;
// Frames of the latency probe, before rounding to whole rate periods.
constexpr std::uint64_t kProbeFrames = 4096;
// Input frames per call into the converter.
constexpr std::size_t kChunkFrames = 1024;
// Frames read beyond the measured advance on each side, so the filter sees real material.
constexpr double kPrerollMargin = 64.0;

// Whether a block of frames × channels floats has a size a vector can take: beyond it the byte
// count wraps or the vector refuses by throwing.
bool addressable(std::uint64_t frames, std::uint16_t channels) {
  constexpr auto most = static_cast<u128>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(float);
  return static_cast<u128>(frames) * channels <= most;
}

std::expected<std::uint64_t, SpotError> to_session(std::uint64_t x, std::uint32_t from, std::uint32_t to) {
  const u128 q = (static_cast<u128>(x) * to + from / 2) / from;
  if (q > kMax) return std::unexpected(SpotError::overflow(error::overflow::varispeed_to_session_rate));
  return static_cast<std::uint64_t>(q);
}

SpotError from_source(const ks_core::SourceError& e) {
  return e.kind == ks_core::SourceError::Kind::mismatch ? SpotError::source_mismatch(e.text) : SpotError::io(e.text);
}

std::expected<ks_core::source::Block, SpotError> read(const ks_core::SampleSource& source, std::uint64_t from,
                                                      std::uint64_t to) {
  auto block = source.read_frames(from, to);
  if (!block) return std::unexpected(from_source(block.error()));
  return std::move(*block);
}

struct SoxrDeleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};

// Runs the converter over all of `in` (interleaved, c channels) and its flush, fed in chunks of
// kChunkFrames so that its own buffers stay small; the output is the same as one call over the
// whole input. Output frames skip … skip + dest frames land in `dest`; the run stops once
// `dest` is full. Returns the number of frames written.
std::expected<std::size_t, SpotError> convert(std::span<const float> in, std::uint16_t c, std::uint32_t from,
                                              std::uint32_t to, std::uint64_t skip, std::span<float> dest) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  quality.passband_end = kPassbandEnd;
  soxr_error_t failure = nullptr;
  const std::unique_ptr<soxr, SoxrDeleter> converter(soxr_create(from, to, c, &failure, &io, &quality, nullptr));
  if (failure != nullptr || !converter) return std::unexpected(SpotError::resample(failure ? failure : "soxr_create"));

  const std::size_t frames = in.size() / c;
  const std::size_t wanted = dest.size() / c;
  const std::size_t chunk = std::min<std::size_t>(std::max<std::size_t>(frames, 1), kChunkFrames);
  // Room for one chunk's output at any ratio up to 16:1 before it is passed on.
  std::vector<float> scratch(chunk * 16 * c + 64 * c);
  const std::size_t scratch_frames = scratch.size() / c;
  std::size_t fed = 0, produced = 0, written = 0;
  while (written < wanted) {
    const std::size_t len = std::min(chunk, frames - fed);
    std::size_t used = 0, got = 0;
    // A null input tells the converter that the input has ended: it then drains its filter.
    failure = soxr_process(converter.get(), len > 0 ? in.data() + fed * c : nullptr, len, &used, scratch.data(),
                           scratch_frames, &got);
    if (failure != nullptr) return std::unexpected(SpotError::resample(failure));
    fed += used;
    // Of the output frames produced … produced + got, keep those at skip + written onwards.
    const std::uint64_t first = std::max<std::uint64_t>(produced, skip + written);
    if (first < produced + got) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(produced + got - first), wanted - written);
      std::copy_n(scratch.begin() + static_cast<std::ptrdiff_t>((first - produced) * c), n * c,
                  dest.begin() + static_cast<std::ptrdiff_t>(written * c));
      written += n;
    }
    produced += got;
    if (len == 0 && got == 0) break;
  }
  return written;
}

// How many output frames the resampler delivers too early, measured on an impulse: 0 when it is
// aligned (as the converter in use is) or late.
std::expected<std::uint64_t, SpotError> measured_advance(std::uint16_t c, std::uint32_t file_rate,
                                                         std::uint32_t session_rate, std::uint64_t q) {
  const std::uint64_t n = q * std::max<std::uint64_t>(1, kProbeFrames / q);
  std::vector<float> probe(static_cast<std::size_t>(2 * n) * c, 0.0f);
  std::fill_n(probe.begin() + static_cast<std::ptrdiff_t>(n * c), c, 1.0f);
  const auto out = resample(probe, c, file_rate, session_rate);
  if (!out) return std::unexpected(out.error());
  const auto e = to_session(n, file_rate, session_rate);
  if (!e) return std::unexpected(e.error());
  const std::size_t frames = out->size() / c;
  if (frames == 0) return 0;
  std::size_t peak = 0;
  if (frames > 1) {
    float best = -1.0f;
    for (std::size_t f = 0; f < frames; ++f) {
      const float v = std::fabs((*out)[f * c]);
      if (v >= best) best = v, peak = f;
    }
  }
  if (peak >= *e) return 0;
  const std::uint64_t advance = *e - peak;
  return advance >= (std::uint64_t{1} << 32) ? 0 : advance;
}

// The plan's file samples at the session rate: exactly render_len frames, output frame 0 on
// render_from.
std::expected<std::vector<float>, SpotError> read_resampled(const ks_core::SampleSource& source,
                                                            std::uint64_t source_frames, const SpotPlan& plan,
                                                            std::uint16_t c) {
  const std::uint32_t f = plan.file_rate, s = plan.session_rate;
  const std::uint64_t q = std::max<std::uint64_t>(1, f / std::gcd(f, s));
  const auto advance = measured_advance(c, f, s, q);
  if (!advance) return std::unexpected(advance.error());

  // Whole periods of q file frames convert to whole session frames.
  const double least = std::ceil(static_cast<double>(*advance) * f / s) + kPrerollMargin;
  const double periods = std::ceil(least / static_cast<double>(q));
  const std::uint64_t preroll = ks_core::saturating_cast<std::uint64_t>(periods * static_cast<double>(q));
  const std::uint64_t lead = std::min(plan.render_from, preroll);
  const std::uint64_t trail = std::min(source_frames - plan.render_to, preroll);

  if (!addressable(plan.render_to - plan.render_from + lead + trail, c))
    return std::unexpected(SpotError::overflow(error::overflow::render_block));
  const auto block = read(source, plan.render_from - lead, plan.render_to + trail);
  if (!block) return std::unexpected(block.error());
  const auto lead_out = to_session(lead, f, s);
  if (!lead_out) return std::unexpected(lead_out.error());

  // The converter's output goes straight into place: the pre-roll's frames are skipped, a lack of
  // them is silence in front, and what lies past render_len is never kept.
  std::vector<float> out(static_cast<std::size_t>(plan.render_len) * c, 0.0f);
  const std::uint64_t skip = *lead_out >= *advance ? *lead_out - *advance : 0;
  const std::uint64_t silence = std::min(*lead_out >= *advance ? 0 : *advance - *lead_out, plan.render_len);
  const auto done = convert(*block, c, f, s, skip, std::span(out).subspan(static_cast<std::size_t>(silence) * c));
  if (!done) return std::unexpected(done.error());
  return out;
}

float peak_of(std::span<const float> samples) {
  float p = 0.0f;
  for (const float x : samples) p = std::max(p, std::fabs(x));  // NaN never wins a comparison
  return p;
}

}  // namespace

std::uint64_t max_frames(std::uint32_t session_rate) { return kMaxSeconds * session_rate; }

std::string RenderOptions::description() const { return note ? fmt::format("{} — {}", name, *note) : name; }

std::expected<std::vector<float>, SpotError> resample(std::span<const float> samples, std::uint16_t channels,
                                                      std::uint32_t from, std::uint32_t to) {
  if (channels == 0 || samples.size() < channels) return std::vector<float>{};
  const std::size_t frames = samples.size() / channels;
  // The converter delivers round(frames × to ÷ from) frames; the room to spare is never used.
  const u128 room = static_cast<u128>(frames) * to / std::max<std::uint32_t>(from, 1) + 2;
  if (room > std::numeric_limits<std::size_t>::max() / sizeof(float) / channels)
    return std::unexpected(SpotError::resample("выход длиннее адресуемой памяти"));
  std::vector<float> out(static_cast<std::size_t>(room) * channels);
  const auto done = convert(samples, channels, from, to, 0, out);
  if (!done) return std::unexpected(done.error());
  out.resize(*done * channels);
  return out;
}

void normalize(std::span<float> block, std::uint16_t channels, std::uint64_t offset, std::uint64_t clip_len,
               float target_db) {
  if (channels == 0 || std::isnan(target_db)) return;
  const std::uint64_t frames = block.size() / channels;
  const std::uint64_t from = std::min(offset, frames);
  const std::uint64_t to = std::min(frames, from + std::min(clip_len, frames - from));
  const float clip_peak = peak_of(block.subspan(from * channels, (to - from) * channels));
  if (!(clip_peak > 1e-6f) || !std::isfinite(clip_peak)) return;

  const float target = std::clamp(target_db, -24.0f, 0.0f);
  float gain = std::pow(10.0f, target / 20.0f) / clip_peak;
  const float block_peak = peak_of(block);
  if (std::isfinite(block_peak) && block_peak > 1e-6f) gain = std::min(gain, 1.0f / block_peak);
  if (std::fabs(gain - 1.0f) <= 1.1920929e-7f) return;
  for (float& x : block) x *= gain;
}

std::expected<Rendered, SpotError> render(const ks_core::SampleSource& source, const SpotPlan& plan,
                                          const std::filesystem::path& folder, const RenderOptions& options) {
  const ks_core::SourceProps props = source.props();
  if (props.sample_rate != plan.file_rate)
    return std::unexpected(SpotError::source_mismatch(
        fmt::format("частота источника {} Гц, а план считан для {} Гц", props.sample_rate, plan.file_rate)));
  if (props.channels == 0) return std::unexpected(SpotError::source_mismatch("в источнике нет каналов"));
  if (props.frames < plan.render_to)
    return std::unexpected(SpotError::source_mismatch(
        fmt::format("план требует кадры до {}, а в источнике {}", plan.render_to, props.frames)));
  const std::uint16_t c = props.channels;
  const std::uint64_t most = max_frames(plan.session_rate);
  if (plan.render_len > most)
    return std::unexpected(SpotError::render_too_long(plan.render_len, plan.session_rate, most));
  const std::uint64_t read_len = plan.render_to > plan.render_from ? plan.render_to - plan.render_from : 0;
  if (!addressable(plan.render_len, c) || !addressable(read_len, c))
    return std::unexpected(SpotError::overflow(error::overflow::render_block));

  std::expected<std::vector<float>, SpotError> block;
  // Within the limit a block may still be more than memory holds (a day of many channels).
  try {
    block = plan.file_rate == plan.session_rate ? read(source, plan.render_from, plan.render_to)
                                                : read_resampled(source, props.frames, plan, c);
    if (block) block->resize(static_cast<std::size_t>(plan.render_len) * c, 0.0f);
  } catch (const std::bad_alloc&) {
    return std::unexpected(SpotError::render_too_long(plan.render_len, plan.session_rate, most));
  }
  if (!block) return std::unexpected(block.error());

  const std::uint64_t offset = plan.clip_start > plan.render_start ? plan.clip_start - plan.render_start : 0;
  if (options.bake_fades)
    fade::apply_baked_fades(*block, c, offset, plan.clip_len, plan.fade_in, plan.fade_out, plan.equal_power);
  if (options.envelope) fade::apply_envelope(*block, c, offset, plan.clip_len, *options.envelope);
  if (options.normalize) normalize(*block, c, offset, plan.clip_len, *options.normalize);

  if (folder.native().find('\0') != std::string::npos)
    return std::unexpected(SpotError::io(std::make_error_code(std::errc::invalid_argument)));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(SpotError::io(ec));
  auto name = naming::next_free(folder, options.name);
  if (!name) return std::unexpected(name.error());

  const Bext bext{options.description(), "Kestrun", options.name, "", "", plan.render_start};
  const WavSpec spec{plan.session_rate, c, options.format};
  if (auto written = wav::write_wav(name->part_path, spec, bext, *block); !written) {
    std::filesystem::remove(name->part_path, ec);
    return std::unexpected(SpotError::io(written.error()));
  }
  if (auto moved = no_replace::move_durably(name->part_path, name->final_path); !moved) {
    std::filesystem::remove(name->part_path, ec);
    return std::unexpected(SpotError::io(moved.error()));
  }
  ks_core::log::debug("ks_spot::render", "фрагмент отрендерен",
                      {{"path", name->final_path}, {"frames", plan.render_len}});
  return Rendered{std::move(name->final_path), plan.render_len, plan.session_rate, c, options.format};
}

}  // namespace ks_spot::render
