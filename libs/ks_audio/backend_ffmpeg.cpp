// FFmpeg: FLAC in Ogg, AAC in MP4/M4A, Ogg (Vorbis, Opus; its decoders give WAVE channel order and its
// seeks land exactly), and the last probe for files whose extension names no format.
// FFmpeg's packets carry timestamps but its seeks land on packet boundaries and its decoders
// deliver priming and padding samples, so this backend keeps one timeline of its own: the first
// frame after an open or a seek is placed by its timestamp, every later one right after the one
// before. Samples before the stream start (priming) or before a seek's landing frame are dropped,
// samples at or after the stream's duration (padding) are cut; the header's frame count is then
// exactly what decoding yields.
// A damaged packet is skipped and its span reads as silence, so that a decode from the start and
// a seek put every later sample in the same place. The span shows as a frame stamped later than
// the one before ended. Ogg's demuxer stamps a frame after a long-to-short block switch late
// without a loss, by less than a long block (mid-stream the frame after it is stamped on the old
// timeline again; on the last page the rest follow it), so a jump counts as a loss only when it
// spans at least the longest frame seen and the frame after it follows the new timestamp.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "ks_audio/backend.hpp"
#include "ks_core/model.hpp"
#include "ks_core/numeric.hpp"

namespace ks_audio::detail {
namespace {

// How far before the target a seek enters the stream, so that the decoder's state (the MDCT
// overlap of AAC, SBR's history) has settled by the target.
constexpr std::uint64_t kRunUp = 8192;
// Seeks tried, each from four times as far back as the one before (8192 to 524288 frames).
constexpr int kSeekAttempts = 4;
// Without a length from the header, a timestamp jump larger than this is not taken for a loss.
constexpr std::int64_t kMaxUnboundedGapSeconds = 600;

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

__extension__ using u128 = unsigned __int128;
__extension__ using i128 = __int128;

// x × num / den rounded to nearest (halves up), for x ≥ 0, in 128 bits, saturated. num and den
// stay below 2^63 here (rates and time bases are 32-bit), so nothing overflows.
std::uint64_t scale_round(std::uint64_t x, std::uint64_t num, std::uint64_t den) {
  if (den == 0) return 0;
  const u128 v = (u128{x} * num * 2 + den) / (u128{den} * 2);
  return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(v);
}

// x × num / den rounded towards minus infinity, for any sign of x, saturated to int64.
std::int64_t scale_floor(std::int64_t x, std::int64_t num, std::int64_t den) {
  if (den <= 0 || num <= 0) return 0;
  const i128 p = i128{x} * num;
  i128 q = p / den;
  if (p % den != 0 && p < 0) --q;
  if (q > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (q < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(q);
}

int io_read(void* opaque, std::uint8_t* buf, int size) {
  auto* file = static_cast<File*>(opaque);
  const auto got = file->read(buf, static_cast<std::size_t>(std::max(size, 0)));
  if (got < 0) return AVERROR(file->last_error().value() != 0 ? file->last_error().value() : EIO);
  if (got == 0) return AVERROR_EOF;
  return static_cast<int>(got);
}

std::int64_t io_seek(void* opaque, std::int64_t offset, int whence) {
  auto* file = static_cast<File*>(opaque);
  if (whence & AVSEEK_SIZE) return file->size();
  const auto at = file->seek(offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(EINVAL) : at;
}

// Demuxers that open further files (playlists, concatenation lists) get nothing: a sound file
// is read on its own.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

bool is_float32_codec(AVCodecID id) { return id == AV_CODEC_ID_PCM_F32LE || id == AV_CODEC_ID_PCM_F32BE; }
bool is_float64_codec(AVCodecID id) { return id == AV_CODEC_ID_PCM_F64LE || id == AV_CODEC_ID_PCM_F64BE; }

// The demuxer's name list ("mov,mp4,m4a,3gp,3g2,mj2") reduced to the first name that is an
// accepted extension, else its first name.
std::string short_name_of(const char* names) {
  const std::string_view all = names != nullptr ? names : "";
  std::string_view first;
  std::size_t begin = 0;
  while (begin <= all.size()) {
    const auto comma = all.find(',', begin);
    const auto part = all.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    if (first.empty()) first = part;
    if (ks_core::model::from_extension(part)) return std::string(part);
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return std::string(first);
}

struct Contexts {
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwrContext* swr = nullptr;
  int swr_format = -1;           // the input sample format `swr` converts from
  AVChannelLayout swr_layout{};  // and its channel layout
  bool packet_held = false;      // `packet` holds data the decoder has not yet taken

  Contexts() = default;
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;
  ~Contexts() {
    swr_free(&swr);
    av_channel_layout_uninit(&swr_layout);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

OpenFailure open_failure(const std::filesystem::path& path, int code, bool probing) {
  if (code == AVERROR(ENOMEM)) return {AudioError::decode(path, av_text(code))};
  if (code == AVERROR_EOF || code == AVERROR_INVALIDDATA) {
    // Nothing FFmpeg can read as a container: an unknown format, not a damaged one.
    if (probing) return {AudioError::unsupported(path, av_text(code)), true};
    return {AudioError::decode(path, av_text(code))};
  }
  if (code == AVERROR_DECODER_NOT_FOUND || code == AVERROR_DEMUXER_NOT_FOUND || code == AVERROR_PATCHWELCOME ||
      code == AVERROR(ENOSYS))
    return {AudioError::unsupported(path, av_text(code))};
  if (code == AVERROR(EIO) || code == AVERROR(EACCES) || code == AVERROR(EISDIR))
    return {AudioError::unreadable(path, std::error_code(AVUNERROR(code), std::generic_category()))};
  return {AudioError::decode(path, av_text(code))};
}

class FfmpegBackend final : public Backend {
 public:
  FfmpegBackend(std::unique_ptr<File> file, std::unique_ptr<Contexts> ctx, int stream, Track track,
                std::filesystem::path path)
      : file_(std::move(file)),
        ctx_(std::move(ctx)),
        stream_(stream),
        track_(std::move(track)),
        path_(std::move(path)) {
    const AVStream* st = ctx_->format->streams[stream_];
    time_base_ = st->time_base;
    start_ts_ = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  }
  FfmpegBackend(const FfmpegBackend&) = delete;
  FfmpegBackend& operator=(const FfmpegBackend&) = delete;
  ~FfmpegBackend() override {
    ctx_.reset();  // the contexts read file_ until they close
    if (skipped_packets_ > 0) warn_once(path_, skipped_packets_, silent_frames_);
  }

  [[nodiscard]] const Track& track() const override { return track_; }

  [[nodiscard]] std::expected<bool, AudioError> fill(std::vector<float>& out) override {
    if (!pending_.empty()) {
      out.swap(pending_);
      pending_.clear();
      return true;
    }
    auto got = decode_block(out);
    if (!got) return std::unexpected(got.error());
    return *got;
  }

  [[nodiscard]] std::expected<std::uint64_t, SeekFailure> seek(std::uint64_t frame) override {
    // Demuxers that find their place by bisection (Ogg's) can land after the time asked for;
    // each such landing is tried again from further back before decoding from the start.
    for (int attempt = 0; attempt < kSeekAttempts; ++attempt) {
      const std::uint64_t run_up = kRunUp << (attempt * 2);
      const std::uint64_t start = frame - std::min(frame, run_up);
      auto landed = seek_to(start);
      if (!landed) return std::unexpected(std::move(landed.error()));
      if (*landed) return start;
      if (start == 0) break;
    }
    return std::unexpected(SeekFailure{true, {}});
  }

 private:
  // Positions the demuxer before `start` and decodes the first block. false: it landed after
  // `start`, where its samples would be in the wrong place.
  std::expected<bool, SeekFailure> seek_to(std::uint64_t start) {
    const std::int64_t offset = scale_floor(ks_core::saturating_cast<std::int64_t>(start), time_base_.den,
                                            static_cast<std::int64_t>(time_base_.num) * track_.sample_rate);
    // One tick before the landing frame: the seek then takes the packet before it as well, and at
    // frame 0 that is the priming packet, which the decoder needs to settle on the first samples.
    std::int64_t ts = 0;
    if (__builtin_add_overflow(start_ts_, offset, &ts) || __builtin_sub_overflow(ts, 1, &ts))
      return std::unexpected(SeekFailure{true, {}});
    if (av_seek_frame(ctx_->format, stream_, ts, AVSEEK_FLAG_BACKWARD) < 0)
      return std::unexpected(SeekFailure{true, {}});
    avcodec_flush_buffers(ctx_->codec);
    if (ctx_->packet_held) av_packet_unref(ctx_->packet);
    ctx_->packet_held = false;
    demux_ended_ = false;
    flushed_ = false;
    decoder_ended_ = false;
    next_index_.reset();
    drop_below_ = static_cast<std::int64_t>(std::min<std::uint64_t>(start, std::numeric_limits<std::int64_t>::max()));
    first_index_.reset();
    held_.reset();
    silence_left_ = 0;
    ready_.clear();
    pending_.clear();
    auto got = decode_block(pending_);
    if (!got) return std::unexpected(SeekFailure{false, got.error()});
    return !(first_index_ && *first_index_ > drop_below_);
  }

  // The next decoded frames placed on the timeline, priming, run-up and padding cut off, in
  // `out`. true: at least one frame in `out`; false: the stream ended.
  std::expected<bool, AudioError> decode_block(std::vector<float>& out) {
    out.clear();
    AVCodecContext* codec = ctx_->codec;
    AVFrame* frame = ctx_->frame;
    for (;;) {
      if (!out.empty()) return true;
      if (take_waiting(silence_left_, ready_, track_.channels, out)) return true;
      if (decoder_ended_) return false;
      const int r = avcodec_receive_frame(codec, frame);
      if (r == 0) {
        auto placed = place(frame, out);
        av_frame_unref(frame);
        if (!placed) return std::unexpected(placed.error());
        continue;
      }
      if (r == AVERROR_EOF) {
        decoder_ended_ = true;
        if (held_) settle_held(std::nullopt, out);
        continue;
      }
      if (r != AVERROR(EAGAIN)) {
        if (r == AVERROR_INVALIDDATA) {  // a damaged packet: skipped
          ++skipped_packets_;
          ++refused_since_frame_;
          continue;
        }
        return std::unexpected(AudioError::decode(path_, av_text(r)));
      }
      if (demux_ended_) {
        if (flushed_) {
          decoder_ended_ = true;
          if (held_) settle_held(std::nullopt, out);
          continue;
        }
        flushed_ = true;
        avcodec_send_packet(codec, nullptr);  // drains the frames the decoder still holds
        continue;
      }
      if (!ctx_->packet_held) {
        const int rr = av_read_frame(ctx_->format, ctx_->packet);
        if (rr < 0) {
          // The end of the data, a cut one included, is the end of the stream.
          if (rr == AVERROR_EOF || avio_feof(ctx_->format->pb)) {
            demux_ended_ = true;
            continue;
          }
          return std::unexpected(AudioError::decode(path_, av_text(rr)));
        }
        if (ctx_->packet->stream_index != stream_) {
          av_packet_unref(ctx_->packet);
          continue;
        }
        ctx_->packet_held = true;
      }
      const int s = avcodec_send_packet(codec, ctx_->packet);
      if (s == AVERROR(EAGAIN)) continue;  // the decoder has frames to give first
      av_packet_unref(ctx_->packet);
      ctx_->packet_held = false;
      if (s == AVERROR_INVALIDDATA) {
        ++skipped_packets_;
        ++refused_since_frame_;
      } else if (s < 0) return std::unexpected(AudioError::decode(path_, av_text(s)));
    }
  }

  // The frame's timestamp as a frame index from the stream start, if it has one.
  [[nodiscard]] std::optional<std::int64_t> index_of(const AVFrame* frame) const {
    if (frame->best_effort_timestamp == AV_NOPTS_VALUE) return std::nullopt;
    std::int64_t rel = 0;
    if (__builtin_sub_overflow(frame->best_effort_timestamp, start_ts_, &rel)) return std::nullopt;
    return scale_floor(rel, static_cast<std::int64_t>(time_base_.num) * track_.sample_rate, time_base_.den);
  }

  // The largest loss a jump may stand for: up to the header's end, or a bound without one.
  [[nodiscard]] std::int64_t max_gap(std::int64_t at) const {
    if (track_.frames != 0)
      return static_cast<std::int64_t>(std::min<std::uint64_t>(track_.frames, INT64_MAX / 2)) - at;
    return kMaxUnboundedGapSeconds * static_cast<std::int64_t>(track_.sample_rate);
  }

  std::expected<void, AudioError> place(const AVFrame* frame, std::vector<float>& out) {
    if (frame->nb_samples <= 0) return {};
    if (frame->ch_layout.nb_channels != track_.channels || frame->sample_rate != static_cast<int>(track_.sample_rate))
      return std::unexpected(AudioError::decode(path_, "формат звука меняется внутри потока"));
    const auto stamped = index_of(frame);
    if (held_) settle_held(stamped, out);
    const bool after_refusal = refused_since_frame_ > 0;
    refused_since_frame_ = 0;
    if (!configure_converter(frame))
      return std::unexpected(AudioError::decode(path_, "не создаётся преобразователь отсчётов"));
    const std::int64_t count = frame->nb_samples;
    longest_frame_ = std::max(longest_frame_, count);
    std::vector<float>& samples = scratch_;
    samples.resize(static_cast<std::size_t>(count) * track_.channels);
    auto* dst = reinterpret_cast<std::uint8_t*>(samples.data());
    const int converted = swr_convert(ctx_->swr, &dst, static_cast<int>(count),
                                      const_cast<const std::uint8_t**>(frame->extended_data), static_cast<int>(count));
    if (converted < 0) return std::unexpected(AudioError::decode(path_, av_text(converted)));
    samples.resize(static_cast<std::size_t>(converted) * track_.channels);
    if (!next_index_) {
      const std::int64_t at = stamped.value_or(0);
      if (!first_index_) first_index_ = at;
      next_index_ = at;
    } else if (stamped && *stamped - *next_index_ >= longest_frame_ &&
               *stamped - *next_index_ <= max_gap(*next_index_)) {
      // Later than the frame before ended by a packet or more: a loss, or a late stamp; the
      // next frame tells.
      held_ = Held{*stamped, converted, after_refusal};
      held_samples_.swap(scratch_);
      return {};
    }
    emit(samples.data(), converted, out);
    return {};
  }

  // Decides where the held frame goes, now that the frame after it (stamped `after`, or none
  // at the end of the stream) is known, and hands it out.
  void settle_held(std::optional<std::int64_t> after, std::vector<float>& out) {
    const Held held = *held_;
    held_.reset();
    const std::int64_t from = *next_index_;
    bool lost = false;
    if (after) {
      const std::int64_t on_new = held.at + held.count;
      const std::int64_t on_old = from + held.count;
      lost = std::llabs(*after - on_new) < std::llabs(*after - on_old);
    }
    if (lost) {
      // A packet the decoder refused is counted already; one the demuxer dropped (a damaged Ogg
      // page) shows only here.
      if (!held.after_refusal) ++skipped_packets_;
      silent_frames_ += static_cast<std::uint64_t>(held.at - from);
      // Only the part of the span that is handed out: not before the seek's start, not past the end.
      const std::int64_t begin = std::max(from, drop_below_);
      std::int64_t end = held.at;
      if (track_.frames != 0)
        end = std::min<std::int64_t>(end,
                                     static_cast<std::int64_t>(std::min<std::uint64_t>(track_.frames, INT64_MAX / 2)));
      next_index_ = held.at;
      if (end > begin) silence_left_ = static_cast<std::uint64_t>(end - begin);
    }
    emit(held_samples_.data(), held.count, out);
  }

  // Where newly placed frames go: after the silence and the frames already waiting, if any.
  std::vector<float>& sink(std::vector<float>& out) { return silence_left_ > 0 || !ready_.empty() ? ready_ : out; }

  // Hands out `count` frames that start at next_index_, trimmed to [drop_below_, frames): into
  // `out`, or after the silence and frames already waiting.
  void emit(const float* samples, std::int64_t count, std::vector<float>& out) {
    const std::int64_t index = *next_index_;
    next_index_ = index + count;
    const std::int64_t begin = std::max<std::int64_t>(0, drop_below_ - index);
    std::int64_t end = count;
    if (track_.frames != 0) {
      const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(track_.frames, INT64_MAX / 2));
      end = std::clamp<std::int64_t>(limit - index, 0, count);
    }
    if (begin >= end) return;
    std::vector<float>& to = sink(out);
    const auto ch = static_cast<std::size_t>(track_.channels);
    to.insert(to.end(), samples + static_cast<std::size_t>(begin) * ch, samples + static_cast<std::size_t>(end) * ch);
  }

  bool configure_converter(const AVFrame* frame) {
    if (ctx_->swr != nullptr && frame->format == ctx_->swr_format &&
        av_channel_layout_compare(&frame->ch_layout, &ctx_->swr_layout) == 0)
      return true;
    swr_free(&ctx_->swr);
    av_channel_layout_uninit(&ctx_->swr_layout);
    if (av_channel_layout_copy(&ctx_->swr_layout, &frame->ch_layout) < 0) return false;
    ctx_->swr_format = frame->format;
    if (swr_alloc_set_opts2(&ctx_->swr, &ctx_->swr_layout, AV_SAMPLE_FMT_FLT, frame->sample_rate, &ctx_->swr_layout,
                            static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0)
      return false;
    if (swr_init(ctx_->swr) < 0) {
      swr_free(&ctx_->swr);
      return false;
    }
    return true;
  }

  std::unique_ptr<File> file_;
  std::unique_ptr<Contexts> ctx_;
  int stream_;
  Track track_;
  std::filesystem::path path_;
  AVRational time_base_{1, 1};
  std::int64_t start_ts_ = 0;                // the stream's first timestamp: sample 0
  std::int64_t drop_below_ = 0;              // samples placed before this index are not handed out
  std::optional<std::int64_t> next_index_;   // where the next frame goes on the timeline
  std::optional<std::int64_t> first_index_;  // index of the first frame decoded since the seek
  bool demux_ended_ = false;
  bool flushed_ = false;
  bool decoder_ended_ = false;
  // A frame stamped after the one before ended, kept until the frame after it tells whether
  // frames were lost before it; its samples are in held_samples_.
  struct Held {
    std::int64_t at;
    std::int64_t count;
    bool after_refusal;  // the decoder refused a packet just before it
  };
  std::optional<Held> held_;
  std::uint64_t silence_left_ = 0;  // frames of a lost span still to hand out
  std::vector<float> ready_;       // frames placed after that silence, handed out next
  std::vector<float> pending_;     // a block decoded by seek, handed out by the next fill
  std::vector<float> scratch_;
  std::vector<float> held_samples_;
  std::int64_t longest_frame_ = 1;  // the most frames one decoded frame held so far
  std::uint64_t skipped_packets_ = 0;
  std::uint64_t refused_since_frame_ = 0;  // packets refused since the last decoded frame
  std::uint64_t silent_frames_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Backend>, OpenFailure> open_ffmpeg(std::unique_ptr<File>& file,
                                                                 const std::filesystem::path& path) {
  // FFmpeg writes its complaints about damaged input to stderr; the errors reach our callers.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  file->seek(0, SEEK_SET);
  BoundsBytes bytes(*file);
  // The header reader refuses the same files: a container parser never recurses into them.
  if (const auto walk = ks_core::audio_bounds::mp4_walk(bytes); walk == ks_core::audio_bounds::Mp4Walk::too_deep)
    return std::unexpected(OpenFailure{AudioError::decode(
        path, "атомы MP4 вложены глубже " + std::to_string(ks_core::audio_bounds::kMaxMp4Depth))});
  else if (walk == ks_core::audio_bounds::Mp4Walk::too_many)
    return std::unexpected(OpenFailure{AudioError::decode(
        path, "атомов MP4 больше " + std::to_string(ks_core::audio_bounds::kMaxMp4Atoms))});
  auto ctx = std::make_unique<Contexts>();
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(File::kBufferBytes));
  if (buffer == nullptr) return std::unexpected(open_failure(path, AVERROR(ENOMEM), false));
  ctx->io = avio_alloc_context(buffer, static_cast<int>(File::kBufferBytes), 0, file.get(), io_read, nullptr, io_seek);
  if (ctx->io == nullptr) {
    av_free(buffer);
    return std::unexpected(open_failure(path, AVERROR(ENOMEM), false));
  }
  ctx->format = avformat_alloc_context();
  if (ctx->format == nullptr) return std::unexpected(open_failure(path, AVERROR(ENOMEM), false));
  ctx->format->pb = ctx->io;
  ctx->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  ctx->format->io_open = refuse_nested_open;
  // The name only serves as the probe's extension hint; the bytes come from `file`.
  const std::string url = path.filename().string();
  if (const int r = avformat_open_input(&ctx->format, url.c_str(), nullptr, nullptr); r < 0)
    return std::unexpected(open_failure(path, r, true));
  if (const int r = avformat_find_stream_info(ctx->format, nullptr); r < 0)
    return std::unexpected(open_failure(path, r, false));

  const int stream = av_find_best_stream(ctx->format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream < 0) return std::unexpected(OpenFailure{AudioError::unsupported(path, "в файле нет звуковой дорожки")});
  AVStream* st = ctx->format->streams[stream];
  const AVCodecParameters* par = st->codecpar;
  if (par->codec_id == AV_CODEC_ID_NONE)
    return std::unexpected(OpenFailure{AudioError::unsupported(path, "неизвестный кодек дорожки")});
  if (par->sample_rate <= 0)
    return std::unexpected(OpenFailure{AudioError::unsupported(path, "в заголовке нет частоты дискретизации")});
  if (par->ch_layout.nb_channels <= 0)
    return std::unexpected(OpenFailure{AudioError::unsupported(path, "в заголовке нет каналов")});

  Track track;
  track.sample_rate = static_cast<std::uint32_t>(par->sample_rate);
  track.channels = ks_core::saturating_cast<std::uint16_t>(par->ch_layout.nb_channels);
  if (par->bits_per_raw_sample > 0)
    track.bits_per_sample = ks_core::saturating_cast<std::uint16_t>(par->bits_per_raw_sample);
  else if (par->bits_per_coded_sample > 0)
    track.bits_per_sample = ks_core::saturating_cast<std::uint16_t>(par->bits_per_coded_sample);
  else if (is_float32_codec(par->codec_id)) track.bits_per_sample = 32;
  else if (is_float64_codec(par->codec_id)) track.bits_per_sample = 64;
  else track.bits_per_sample = 16;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0)
    track.frames = scale_round(static_cast<std::uint64_t>(st->duration),
                               static_cast<std::uint64_t>(st->time_base.num) * track.sample_rate,
                               static_cast<std::uint64_t>(st->time_base.den));
  else if (ctx->format->duration != AV_NOPTS_VALUE && ctx->format->duration > 0 &&
           ctx->format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
    // A length guessed from the bit rate is no length (a FLAC header that tells none).
    track.frames = scale_round(static_cast<std::uint64_t>(ctx->format->duration), track.sample_rate, AV_TIME_BASE);
  track.short_name = short_name_of(ctx->format->iformat != nullptr ? ctx->format->iformat->name : nullptr);
  if (track.short_name == "ogg") {
    // The last granule a believable page carries, as the header reader takes it: FFmpeg trusts
    // the last page's, however absurd.
    if (const auto ogg = ks_core::audio_bounds::ogg_length(bytes); ogg && ogg->sample_rate == track.sample_rate)
      track.frames = track.frames != 0 ? std::min(track.frames, ogg->frames) : ogg->frames;
  }

  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (decoder == nullptr)
    return std::unexpected(OpenFailure{AudioError::unsupported(path, av_text(AVERROR_DECODER_NOT_FOUND))});
  ctx->codec = avcodec_alloc_context3(decoder);
  if (ctx->codec == nullptr) return std::unexpected(open_failure(path, AVERROR(ENOMEM), false));
  if (const int r = avcodec_parameters_to_context(ctx->codec, par); r < 0)
    return std::unexpected(open_failure(path, r, false));
  // Decoded frames get their timestamps in the stream's time base, priming skips included.
  ctx->codec->pkt_timebase = st->time_base;
  ctx->codec->thread_count = 1;
  // FLAC frames carry a checksum: a damaged one is refused (and its span reads as silence)
  // rather than decoded to noise.
  if (par->codec_id == AV_CODEC_ID_FLAC) ctx->codec->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
  if (const int r = avcodec_open2(ctx->codec, decoder, nullptr); r < 0)
    return std::unexpected(open_failure(path, r, false));
  ctx->packet = av_packet_alloc();
  ctx->frame = av_frame_alloc();
  if (ctx->packet == nullptr || ctx->frame == nullptr)
    return std::unexpected(open_failure(path, AVERROR(ENOMEM), false));
  // Only the chosen track is demuxed.
  for (unsigned i = 0; i < ctx->format->nb_streams; ++i)
    if (static_cast<int>(i) != stream) ctx->format->streams[i]->discard = AVDISCARD_ALL;
  return std::make_unique<FfmpegBackend>(std::move(file), std::move(ctx), stream, std::move(track), path);
}

}  // namespace ks_audio::detail
