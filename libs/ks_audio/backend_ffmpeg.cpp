// FFmpeg: AAC in MP4/M4A, Ogg (Vorbis, Opus; its decoders give WAVE channel order and its seeks
// land exactly), and the last probe for files whose extension names no format.
// FFmpeg's packets carry timestamps but its seeks land on packet boundaries and its decoders
// deliver priming and padding samples, so this backend places every decoded sample by its
// timestamp: samples before the stream start (priming) or before a seek's landing frame are
// dropped, samples at or after the stream's duration (padding) are cut. The header's frame
// count is then exactly what decoding yields.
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
  ~FfmpegBackend() override { ctx_.reset(); }  // the contexts read file_ until they close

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
    next_index_.reset();
    drop_below_ = static_cast<std::int64_t>(std::min<std::uint64_t>(start, std::numeric_limits<std::int64_t>::max()));
    first_index_.reset();
    pending_.clear();
    auto got = decode_block(pending_);
    if (!got) return std::unexpected(SeekFailure{false, got.error()});
    return !(first_index_ && *first_index_ > drop_below_);
  }

  // One decoded frame placed by its timestamp, priming, run-up and padding cut off, appended to
  // `out`. true: at least one frame in `out`; false: the stream ended.
  std::expected<bool, AudioError> decode_block(std::vector<float>& out) {
    out.clear();
    AVCodecContext* codec = ctx_->codec;
    AVFrame* frame = ctx_->frame;
    for (;;) {
      const int r = avcodec_receive_frame(codec, frame);
      if (r == 0) {
        auto placed = place(frame, out);
        av_frame_unref(frame);
        if (!placed) return std::unexpected(placed.error());
        if (!out.empty()) return true;
        continue;
      }
      if (r == AVERROR_EOF) return false;
      if (r != AVERROR(EAGAIN)) {
        if (r == AVERROR_INVALIDDATA) continue;  // a damaged packet: skipped
        return std::unexpected(AudioError::decode(path_, av_text(r)));
      }
      if (demux_ended_) {
        if (flushed_) return false;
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
      if (s < 0 && s != AVERROR_INVALIDDATA) return std::unexpected(AudioError::decode(path_, av_text(s)));
    }
  }

  std::expected<void, AudioError> place(const AVFrame* frame, std::vector<float>& out) {
    if (frame->nb_samples <= 0) return {};
    if (frame->ch_layout.nb_channels != track_.channels || frame->sample_rate != static_cast<int>(track_.sample_rate))
      return std::unexpected(AudioError::decode(path_, "формат звука меняется внутри потока"));
    std::int64_t index = 0;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
      std::int64_t rel = 0;
      if (__builtin_sub_overflow(frame->best_effort_timestamp, start_ts_, &rel)) rel = 0;
      index = scale_floor(rel, static_cast<std::int64_t>(time_base_.num) * track_.sample_rate, time_base_.den);
    } else if (next_index_) {
      index = *next_index_;
    }
    const std::int64_t count = frame->nb_samples;
    next_index_ = index + count;
    if (!first_index_) first_index_ = index;
    std::int64_t begin = std::max<std::int64_t>(0, drop_below_ - index);
    std::int64_t end = count;
    if (track_.frames != 0) {
      const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(track_.frames, INT64_MAX / 2));
      end = std::clamp<std::int64_t>(limit - index, 0, count);
    }
    if (begin >= end) return {};
    if (!configure_converter(frame))
      return std::unexpected(AudioError::decode(path_, "не создаётся преобразователь отсчётов"));
    scratch_.resize(static_cast<std::size_t>(count) * track_.channels);
    auto* dst = reinterpret_cast<std::uint8_t*>(scratch_.data());
    const int converted = swr_convert(ctx_->swr, &dst, static_cast<int>(count),
                                      const_cast<const std::uint8_t**>(frame->extended_data), static_cast<int>(count));
    if (converted < 0) return std::unexpected(AudioError::decode(path_, av_text(converted)));
    end = std::min<std::int64_t>(end, converted);
    if (begin >= end) return {};
    const auto ch = static_cast<std::size_t>(track_.channels);
    out.insert(out.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(begin) * ch),
               scratch_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(end) * ch));
    return {};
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
  std::optional<std::int64_t> next_index_;   // where a frame without a timestamp goes
  std::optional<std::int64_t> first_index_;  // index of the first frame decoded since the seek
  bool demux_ended_ = false;
  bool flushed_ = false;
  std::vector<float> pending_;  // a block decoded by seek, handed out by the next fill
  std::vector<float> scratch_;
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
  else if (ctx->format->duration != AV_NOPTS_VALUE && ctx->format->duration > 0)
    track.frames = scale_round(static_cast<std::uint64_t>(ctx->format->duration), track.sample_rate, AV_TIME_BASE);
  track.short_name = short_name_of(ctx->format->iformat != nullptr ? ctx->format->iformat->name : nullptr);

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
