#include "ks_spot/render.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ks_core/log.hpp"
#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_spot/naming.hpp"
#include "ks_spot/part_file.hpp"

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
// Samples per block of a render, all channels together.
constexpr std::size_t kBlockSamples = std::size_t{1} << 14;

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
using Converter = std::unique_ptr<soxr, SoxrDeleter>;

std::expected<Converter, SpotError> make_converter(std::uint16_t c, std::uint32_t from, std::uint32_t to) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  quality.passband_end = kPassbandEnd;
  soxr_error_t failure = nullptr;
  Converter converter(soxr_create(from, to, c, &failure, &io, &quality, nullptr));
  if (failure != nullptr || !converter) return std::unexpected(SpotError::resample(failure ? failure : "soxr_create"));
  return converter;
}

// Runs the converter over all of `in` (interleaved, c channels) and its flush, fed in chunks of
// kChunkFrames so that its own buffers stay small; the output is the same as one call over the
// whole input. The run stops once `dest` is full. Returns the number of frames written.
std::expected<std::size_t, SpotError> convert(std::span<const float> in, std::uint16_t c, std::uint32_t from,
                                              std::uint32_t to, std::span<float> dest) {
  const auto converter = make_converter(c, from, to);
  if (!converter) return std::unexpected(converter.error());

  const std::size_t frames = in.size() / c;
  const std::size_t wanted = dest.size() / c;
  const std::size_t chunk = std::min<std::size_t>(std::max<std::size_t>(frames, 1), kChunkFrames);
  std::size_t fed = 0, written = 0;
  while (written < wanted) {
    const std::size_t len = std::min(chunk, frames - fed);
    std::size_t used = 0, got = 0;
    // A null input tells the converter that the input has ended: it then drains its filter.
    const soxr_error_t failure = soxr_process(converter->get(), len > 0 ? in.data() + fed * c : nullptr, len, &used,
                                              dest.data() + written * c, wanted - written, &got);
    if (failure != nullptr) return std::unexpected(SpotError::resample(failure));
    fed += used;
    written += got;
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

// Which file samples a render reads and where the converter's output goes: output frame 0 of
// the render lies on render_from.
struct Layout {
  std::uint64_t read_from = 0;  // file samples read, pre-roll included
  std::uint64_t read_to = 0;
  std::uint64_t skip = 0;     // converter output frames dropped in front (the pre-roll's)
  std::uint64_t silence = 0;  // render frames of silence in front, where the pre-roll is lacking
};

std::expected<Layout, SpotError> layout_for(std::uint64_t source_frames, const SpotPlan& plan, std::uint16_t c) {
  if (plan.file_rate == plan.session_rate) return Layout{plan.render_from, plan.render_to, 0, 0};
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
  const auto lead_out = to_session(lead, f, s);
  if (!lead_out) return std::unexpected(lead_out.error());

  // The pre-roll's frames are skipped, a lack of them is silence in front, and what lies past
  // render_len is never kept.
  Layout out{plan.render_from - lead, plan.render_to + trail, 0, 0};
  out.skip = *lead_out >= *advance ? *lead_out - *advance : 0;
  out.silence = std::min(*lead_out >= *advance ? 0 : *advance - *lead_out, plan.render_len);
  return out;
}

// The render's frames in order, block by block: exactly render_len frames at the session rate.
// Reads the source a block at a time and carries the converter from block to block, so memory
// stays at a few blocks whatever the length; the converter's output does not depend on how its
// input is cut.
class FrameStream {
 public:
  FrameStream(const ks_core::SampleSource& source, const SpotPlan& plan, std::uint16_t c, const Layout& layout,
              std::size_t block_frames)
      : source_(source), plan_(plan), c_(c), layout_(layout), block_frames_(block_frames),
        read_at_(layout.read_from) {}

  // Required before the first block when the rates differ.
  std::expected<void, SpotError> open() {
    if (plan_.file_rate == plan_.session_rate) return {};
    auto converter = make_converter(c_, plan_.file_rate, plan_.session_rate);
    if (!converter) return std::unexpected(converter.error());
    converter_ = std::move(*converter);
    if (layout_.skip > 0) scratch_.resize(block_frames_ * c_);
    return {};
  }

  // The next `frames` frames into `out`.
  std::expected<void, SpotError> next(std::size_t frames, std::vector<float>& out) {
    const std::uint64_t at = emitted_;
    emitted_ += frames;
    if (!converter_) {
      // Equal rates: the file samples themselves, silence past them.
      const std::uint64_t have = layout_.read_to - layout_.read_from;
      const std::uint64_t n = at < have ? std::min<std::uint64_t>(frames, have - at) : 0;
      if (n == frames) {
        auto block = read(source_, layout_.read_from + at, layout_.read_from + at + n);
        if (!block) return std::unexpected(block.error());
        out = std::move(*block);
        return {};
      }
      out.assign(frames * c_, 0.0f);
      if (n == 0) return {};
      auto block = read(source_, layout_.read_from + at, layout_.read_from + at + n);
      if (!block) return std::unexpected(block.error());
      std::copy(block->begin(), block->end(), out.begin());
      return {};
    }
    out.assign(frames * c_, 0.0f);
    const std::uint64_t quiet = at < layout_.silence ? std::min<std::uint64_t>(frames, layout_.silence - at) : 0;
    return pull(std::span(out).subspan(static_cast<std::size_t>(quiet) * c_));
  }

 private:
  [[nodiscard]] std::size_t input_frames() const { return input_.size() / c_; }

  // Converter output into `dest` until it is full or the converter has drained.
  std::expected<void, SpotError> pull(std::span<float> dest) {
    const std::size_t want = dest.size() / c_;
    std::size_t written = 0;
    while (written < want && !drained_) {
      if (used_ == input_frames() && read_at_ < layout_.read_to) {
        const std::uint64_t n = std::min<std::uint64_t>(block_frames_, layout_.read_to - read_at_);
        auto block = read(source_, read_at_, read_at_ + n);
        if (!block) return std::unexpected(block.error());
        input_ = std::move(*block);
        used_ = 0;
        read_at_ += n;
      }
      // A null input tells the converter that the input has ended: it then drains its filter.
      const bool ended = used_ == input_frames();
      const bool skipping = produced_ < layout_.skip;
      float* to = skipping ? scratch_.data() : dest.data() + written * c_;
      const std::size_t room = skipping ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                              block_frames_, layout_.skip - produced_))
                                        : want - written;
      std::size_t used = 0, got = 0;
      const soxr_error_t failure =
          soxr_process(converter_.get(), ended ? nullptr : input_.data() + used_ * c_, ended ? 0 : input_frames() - used_,
                       &used, to, room, &got);
      if (failure != nullptr) return std::unexpected(SpotError::resample(failure));
      used_ += used;
      produced_ += got;
      if (!skipping) written += got;
      if (ended && got == 0) drained_ = true;
    }
    return {};
  }

  const ks_core::SampleSource& source_;
  const SpotPlan& plan_;
  std::uint16_t c_;
  Layout layout_;
  std::size_t block_frames_;
  Converter converter_;
  std::vector<float> input_;    // the last block read
  std::size_t used_ = 0;        // its frames fed to the converter
  std::uint64_t read_at_;       // the next file sample to read
  std::uint64_t produced_ = 0;  // converter output frames so far, skipped ones included
  std::uint64_t emitted_ = 0;   // render frames delivered
  std::vector<float> scratch_;  // where skipped output goes
  bool drained_ = false;
};

float peak_of(std::span<const float> samples) {
  float p = 0.0f;
  for (const float x : samples) p = std::max(p, std::fabs(x));  // NaN never wins a comparison
  return p;
}

// Frames per block of a render: about a megabyte of samples, at least one frame.
std::size_t block_frames(std::uint16_t c) { return std::max<std::size_t>(1, kBlockSamples / c); }

// Where the clip part starts in the render: after the head handle.
std::uint64_t clip_offset(const SpotPlan& plan) {
  return plan.clip_start > plan.render_start ? plan.clip_start - plan.render_start : 0;
}

// One pass over the render: each block read, converted and shaped (baked fades, then the
// envelope), then given to `sink` with its first frame.
template <class Sink>
std::expected<void, SpotError> each_block(const ks_core::SampleSource& source, const SpotPlan& plan,
                                          const Layout& layout, std::uint16_t c, const RenderOptions& options,
                                          Sink&& sink) {
  const std::size_t per_block = block_frames(c);
  FrameStream stream(source, plan, c, layout, per_block);
  if (auto opened = stream.open(); !opened) return opened;
  const std::uint64_t offset = clip_offset(plan);
  std::vector<float> block;
  for (std::uint64_t at = 0; at < plan.render_len;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(per_block, plan.render_len - at));
    if (auto got = stream.next(n, block); !got) return got;
    const fade::Window window{at, plan.render_len};
    if (options.bake_fades)
      fade::apply_baked_fades(block, c, offset, plan.clip_len, plan.fade_in, plan.fade_out, plan.equal_power, window);
    if (options.envelope) fade::apply_envelope(block, c, offset, plan.clip_len, *options.envelope, window);
    if (auto taken = sink(std::span<float>(block), at); !taken) return taken;
    at += n;
  }
  return {};
}

// The peaks normalising needs: of the clip part and of the whole render.
struct Peaks {
  float clip = 0.0f, all = 0.0f;
};
std::expected<Peaks, SpotError> measure(const ks_core::SampleSource& source, const SpotPlan& plan,
                                        const Layout& layout, std::uint16_t c, const RenderOptions& options) {
  const fade::ClipPart part = fade::clip_part(plan.render_len, clip_offset(plan), plan.clip_len);
  Peaks peaks;
  auto done = each_block(source, plan, layout, c, options,
                         [&](std::span<float> block, std::uint64_t at) -> std::expected<void, SpotError> {
                           peaks.all = std::max(peaks.all, peak_of(block));
                           const std::uint64_t end = at + block.size() / c;
                           const std::uint64_t from = std::max(part.from, at), to = std::min(part.to, end);
                           if (from < to)
                             peaks.clip = std::max(peaks.clip, peak_of(block.subspan((from - at) * c, (to - from) * c)));
                           return {};
                         });
  if (!done) return std::unexpected(done.error());
  return peaks;
}

// The file being written: the folder, the part file and the writer, all made at the first
// block, so that a render failing before it leaves no folder behind. A render that does not
// complete removes its part file, if the name still holds it.
class Output {
 public:
  Output(const std::filesystem::path& folder, const SpotPlan& plan, std::uint16_t c, const RenderOptions& options)
      : folder_(folder), plan_(plan), c_(c), options_(options) {}
  ~Output() {
    if (part_ && !claimed_) part_->unlink_if_ours(*dir_, part_->name());
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::expected<void, SpotError> write(std::span<const float> samples) {
    if (!writer_)
      if (auto opened = open(); !opened) return opened;
    if (const auto ec = writer_->write(samples); ec) return std::unexpected(SpotError::io(ec));
    return {};
  }

  std::expected<Rendered, SpotError> finish() {
    if (!writer_)
      if (auto opened = open(); !opened) return std::unexpected(opened.error());
    if (const auto ec = writer_->finish(); ec) return std::unexpected(SpotError::io(ec));
    if (const auto ec = part_->close(); ec) return std::unexpected(SpotError::io(ec));
    auto final_path = folder_ / final_name_;
    if (auto claimed = part_->claim(*dir_, final_name_); !claimed) {
      // Only a failed flush of the folder leaves the file under its final name.
      claimed_ = part_->is_named(*dir_, final_name_);
      return std::unexpected(SpotError::io(claimed.error()));
    }
    claimed_ = true;
    ks_core::log::debug("ks_spot::render", "фрагмент отрендерен", {{"path", final_path}, {"frames", plan_.render_len}});
    return Rendered{std::move(final_path), plan_.render_len, plan_.session_rate, c_, options_.format, part_->id()};
  }

 private:
  std::expected<void, SpotError> open() {
    if (folder_.native().find('\0') != std::string::npos)
      return std::unexpected(SpotError::io(std::make_error_code(std::errc::invalid_argument)));
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return std::unexpected(SpotError::io(ec));
    auto dir = part_file::Folder::open(folder_);
    if (!dir) return std::unexpected(SpotError::io(dir.error()));
    dir_.emplace(std::move(*dir));
    // A name found free can be taken before the file is created under it, by a link too: then
    // the next number is tried.
    for (std::uint32_t after = 0;;) {
      auto name = naming::next_free(folder_, options_.name, after);
      if (!name) return std::unexpected(name.error());
      auto part = part_file::PartFile::create(*dir_, name->part_path.filename().native());
      if (part) {
        part_.emplace(std::move(*part));
        final_name_ = name->final_path.filename().native();
        break;
      }
      if (part.error() != std::errc::file_exists) return std::unexpected(SpotError::io(part.error()));
      after = name->number;
    }
    const Bext bext{options_.description(), "Kestrun", options_.name, "", "", plan_.render_start};
    writer_.emplace(part_->fd(), WavSpec{plan_.session_rate, c_, options_.format});
    if (const auto started = writer_->start(bext, plan_.render_len * c_); started)
      return std::unexpected(SpotError::io(started));
    return {};
  }

  const std::filesystem::path& folder_;
  const SpotPlan& plan_;
  std::uint16_t c_;
  const RenderOptions& options_;
  std::optional<part_file::Folder> dir_;
  std::optional<part_file::PartFile> part_;
  std::string final_name_;
  std::optional<wav::BlockWriter> writer_;
  bool claimed_ = false;
};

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
  const auto done = convert(samples, channels, from, to, out);
  if (!done) return std::unexpected(done.error());
  out.resize(*done * channels);
  return out;
}

std::optional<float> normal_gain(float clip_peak, float render_peak, float target_db) {
  if (std::isnan(target_db) || !(clip_peak > 1e-6f) || !std::isfinite(clip_peak)) return std::nullopt;
  const float target = std::clamp(target_db, -24.0f, 0.0f);
  float gain = std::pow(10.0f, target / 20.0f) / clip_peak;
  if (std::isfinite(render_peak) && render_peak > 1e-6f) gain = std::min(gain, 1.0f / render_peak);
  if (std::fabs(gain - 1.0f) <= 1.1920929e-7f) return std::nullopt;
  return gain;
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

  // Blocks of many channels may still be more than memory holds.
  try {
    const auto layout = layout_for(props.frames, plan, c);
    if (!layout) return std::unexpected(layout.error());
    // Normalising needs the peaks of the shaped render before its first sample is written: the
    // render is read and converted twice then.
    std::optional<float> gain;
    if (options.normalize && !std::isnan(*options.normalize)) {
      const auto peaks = measure(source, plan, *layout, c, options);
      if (!peaks) return std::unexpected(peaks.error());
      gain = normal_gain(peaks->clip, peaks->all, *options.normalize);
    }
    Output out(folder, plan, c, options);
    auto written = each_block(source, plan, *layout, c, options,
                              [&](std::span<float> block, std::uint64_t) -> std::expected<void, SpotError> {
                                if (gain)
                                  for (float& x : block) x *= *gain;
                                return out.write(block);
                              });
    if (!written) return std::unexpected(written.error());
    return out.finish();
  } catch (const std::bad_alloc&) {
    return std::unexpected(SpotError::render_too_long(plan.render_len, plan.session_rate, most));
  }
}

}  // namespace ks_spot::render
