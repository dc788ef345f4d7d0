// libFLAC: native FLAC (FLAC in Ogg stays with FFmpeg). Every frame header tells the sample the
// frame starts at, so this backend keeps one timeline by those numbers: a span whose frames were
// lost to damage (libFLAC resyncs at the next frame) reads as silence, and a decode from the start
// and a seek put every later sample in the same place. A frame whose checksum fails is not played:
// libFLAC drops it or hands it out zeroed; a zeroed one is kept only where the timeline expects the
// next frame, since its header may be a false sync inside damaged data. The length is
// STREAMINFO's, bounded by the end of the last whole frame (ks_core/audio_bounds.hpp), so a cut
// file is as long as the catalogue says and reads exactly that.
//
// libFLAC's damage behaviour this relies on (its silence for lost frames, the frame after that
// silence handed out wiped, a frame failing its checksum dropped, sample numbers in every frame
// header) was checked against libFLAC 1.4.2 (Debian's 1.4.2+ds-2); flac_behaviour_test.cpp pins
// it and fails when a libFLAC update changes it.
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "ks_audio/backend.hpp"
#include "ks_core/numeric.hpp"

namespace ks_audio::detail {
namespace {

// Without a length from STREAMINFO, a frame numbered later than this past the one before is not
// taken for a loss but placed right after it.
constexpr std::uint64_t kMaxUnboundedGapSeconds = 600;
// Seeks tried when libFLAC finds no frame holding the target (it lies in a lost span), each
// from four times as many blocks before it as the one before.
constexpr int kSeekAttempts = 4;

// Whether the file begins as native FLAC does: "fLaC", after an ID3v2 tag if any.
bool has_flac_marker(File& file) {
  std::array<std::uint8_t, 10> head{};
  file.seek(0, SEEK_SET);
  if (file.read(head.data(), 4) != 4) return false;
  std::int64_t at = 0;
  if (std::memcmp(head.data(), "ID3", 3) == 0) {
    if (file.read(head.data() + 4, 6) != 6) return false;
    // The tag's size: 28 bits, 7 to a byte, after the 10-byte header (and a footer if flagged).
    const std::int64_t size = (std::int64_t{head[6]} << 21) | (std::int64_t{head[7]} << 14) |
                              (std::int64_t{head[8]} << 7) | std::int64_t{head[9]};
    at = 10 + size + ((head[5] & 0x10) != 0 ? 10 : 0);
    if (file.seek(at, SEEK_SET) < 0 || file.read(head.data(), 4) != 4) return false;
  }
  return std::memcmp(head.data(), "fLaC", 4) == 0;
}

class FlacBackend final : public Backend {
 public:
  FlacBackend(std::unique_ptr<File> file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)), decoder_(FLAC__stream_decoder_new()) {}
  FlacBackend(const FlacBackend&) = delete;
  FlacBackend& operator=(const FlacBackend&) = delete;
  ~FlacBackend() override {
    if (decoder_ != nullptr) {
      FLAC__stream_decoder_finish(decoder_);
      FLAC__stream_decoder_delete(decoder_);
    }
    end_padding_run();
    if (skipped_packets_ > 0) warn_once(path_, skipped_packets_, silent_frames_);
  }

  // Reads the metadata up to the first frame and takes the track from STREAMINFO.
  std::expected<void, OpenFailure> open() {
    if (decoder_ == nullptr) return std::unexpected(OpenFailure{AudioError::decode(path_, "нет памяти для декодера")});
    if (FLAC__stream_decoder_init_stream(decoder_, on_read, on_seek, on_tell, on_length, on_eof, on_write, on_metadata,
                                         on_error, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
      return std::unexpected(OpenFailure{AudioError::decode(path_, "декодер FLAC не запускается")});
    const bool read = FLAC__stream_decoder_process_until_end_of_metadata(decoder_);
    if (read_failed_) return std::unexpected(OpenFailure{AudioError::unreadable(path_, io_error())});
    if (!read && !stream_info_) return std::unexpected(OpenFailure{decoder_error()});
    if (!stream_info_) return std::unexpected(OpenFailure{AudioError::unsupported(path_, "в файле нет STREAMINFO")});
    const FLAC__StreamMetadata_StreamInfo& info = *stream_info_;
    if (info.sample_rate == 0)
      return std::unexpected(OpenFailure{AudioError::unsupported(path_, "в заголовке нет частоты дискретизации")});
    // STREAMINFO's total, no more than the last whole frame reaches, as the header reader says:
    // a cut file is as long as its frames, and an absurd total starts no decode of silence.
    BoundsBytes bytes(*file_);
    track_.frames = ks_core::audio_bounds::flac_frames(bytes).value_or(info.total_samples);
    track_.sample_rate = info.sample_rate;
    track_.channels = ks_core::saturating_cast<std::uint16_t>(info.channels);
    track_.bits_per_sample = ks_core::saturating_cast<std::uint16_t>(info.bits_per_sample);
    track_.short_name = "flac";
    max_block_ = std::max<std::uint64_t>(info.max_blocksize, 1);
    return {};
  }

  // The file back, after a failed open.
  std::unique_ptr<File> release_file() {
    FLAC__stream_decoder_finish(decoder_);  // it reads no more
    return std::move(file_);
  }

  [[nodiscard]] const Track& track() const override { return track_; }

  [[nodiscard]] std::expected<bool, AudioError> fill(std::vector<float>& out) override {
    out.clear();
    for (;;) {
      if (take_waiting(silence_left_, ready_, track_.channels, out)) return true;
      if (redo_) {
        if (auto r = decode_again(); !r) return std::unexpected(r.error());
        continue;
      }
      if (ended_) return false;
      const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder_);
      if (state == FLAC__STREAM_DECODER_END_OF_STREAM) return false;
      const bool ok = FLAC__stream_decoder_process_single(decoder_);
      if (failure_) return std::unexpected(*failure_);
      if (read_failed_) return std::unexpected(AudioError::unreadable(path_, io_error()));
      if (!ok) {
        // The end of the data, a cut one included, is the end of the stream.
        if (FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM) continue;
        return std::unexpected(decoder_error());
      }
    }
  }

  [[nodiscard]] std::expected<std::uint64_t, SeekFailure> seek(std::uint64_t frame) override {
    if (track_.frames != 0 && frame >= track_.frames) {
      // Nothing lies there; libFLAC refuses such a seek.
      reset_position(frame);
      ended_ = true;
      return frame;
    }
    for (int attempt = 0; attempt < kSeekAttempts; ++attempt) {
      // The first try lands on the frame itself; later ones before a lost span the target may
      // lie in, decoding through it to the target.
      const std::uint64_t back = attempt == 0 ? 0 : max_block_ << (2 * attempt);
      const std::uint64_t start = frame - std::min(frame, back);
      reset_position(start);
      seeking_ = true;
      const bool ok = FLAC__stream_decoder_seek_absolute(decoder_, start);
      seeking_ = false;
      if (failure_) return std::unexpected(SeekFailure{false, *failure_});
      if (read_failed_) return std::unexpected(SeekFailure{false, AudioError::unreadable(path_, io_error())});
      if (ok) return start;
      // SEEK_ERROR wants a flush before the decoder reads on; anything else a reset.
      if (FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_SEEK_ERROR
              ? !FLAC__stream_decoder_flush(decoder_)
              : !FLAC__stream_decoder_reset(decoder_))
        break;
      if (start == 0) break;
    }
    // The caller decodes from the start instead.
    reset_position(0);
    return std::unexpected(SeekFailure{true, {}});
  }

 private:
  static FlacBackend& self(void* client) { return *static_cast<FlacBackend*>(client); }

  static FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* bytes,
                                               void* client) {
    auto& b = self(client);
    const std::int64_t got = b.file_->read(buffer, *bytes);
    if (got < 0) {
      *bytes = 0;
      b.read_failed_ = true;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = static_cast<std::size_t>(got);
    return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  static FLAC__StreamDecoderSeekStatus on_seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* client) {
    if (offset > static_cast<FLAC__uint64>(INT64_MAX)) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    return self(client).file_->seek(static_cast<std::int64_t>(offset), SEEK_SET) < 0
               ? FLAC__STREAM_DECODER_SEEK_STATUS_ERROR
               : FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamDecoderTellStatus on_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client) {
    *offset = static_cast<FLAC__uint64>(self(client).file_->tell());
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }
  static FLAC__StreamDecoderLengthStatus on_length(const FLAC__StreamDecoder*, FLAC__uint64* length, void* client) {
    *length = static_cast<FLAC__uint64>(self(client).file_->size());
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }
  static FLAC__bool on_eof(const FLAC__StreamDecoder*, void* client) {
    const File& f = *self(client).file_;
    return f.tell() >= f.size();
  }
  static void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client) {
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO) self(client).stream_info_ = metadata->data.stream_info;
  }
  static void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client) {
    // Damage never stops the decode: libFLAC looks for the next frame, and the timeline tells
    // what was lost. During a seek libFLAC decodes frames it does not hand out, so what it says
    // then is about none of the frames that follow.
    auto& b = self(client);
    if (b.seeking_) return;
    b.error_since_frame_ = true;
    if (status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH) b.failed_checksum_ = true;
  }
  static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* client) {
    return self(client).place(*frame, buffer);
  }

  FLAC__StreamDecoderWriteStatus place(const FLAC__Frame& frame, const FLAC__int32* const buffer[]) {
    const FLAC__FrameHeader& h = frame.header;
    // libFLAC itself hands out silence for frames lost before the one it has just read (up to
    // 50 blocks), numbered on from the frame before: all-zero constant subframes, after an error.
    const bool padding = error_since_frame_ && is_zero_constant(frame);
    // A frame that failed its checksum comes zeroed, if at all (libFLAC 1.4 drops it, and the
    // loss shows in the numbers of the frames after it).
    const bool bad_checksum = failed_checksum_ && is_all_zero(h, buffer);
    const bool damaged = padding || bad_checksum;
    // libFLAC 1.4 makes that silence in the buffer it has just decoded the next frame into, so
    // that frame comes out partly or wholly zeroed: it is decoded again, by a seek, before the
    // decode goes on.
    const bool wiped = !padding && padded_ && !bad_checksum;
    padded_ = padding;
    if (!padding) {
      error_since_frame_ = false;
      end_padding_run();
    }
    failed_checksum_ = false;
    // libFLAC turns a fixed-size stream's frame numbers into sample numbers before it hands a
    // frame out.
    const std::uint64_t start = h.number.sample_number;
    std::uint64_t count = h.blocksize;
    if (damaged) {
      // Zeros in either case. A frame that failed its checksum is trusted only where the next
      // frame belongs, since its header may be a false sync inside damaged data; libFLAC's
      // silence is numbered on from the frame before.
      if (padding) padding_run_ += count;
      else ++skipped_packets_;
      if (start != next_ || count > max_block_) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    if (h.channels != track_.channels || h.sample_rate != track_.sample_rate) {
      failure_ = AudioError::decode(path_, "формат звука меняется внутри потока");
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    if (track_.frames != 0) {
      if (start >= track_.frames) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
      count = std::min(count, track_.frames - start);
    }
    std::uint64_t skip = 0;  // frames already handed out, of a frame that overlaps the one before
    if (start > next_) {
      const std::uint64_t gap = start - next_;
      if (track_.frames != 0 || gap <= kMaxUnboundedGapSeconds * track_.sample_rate) {
        skipped_packets_ += (gap + max_block_ - 1) / max_block_;
        silent_frames_ += gap;
        silence_left_ += gap;
        next_ = start;
      }
    } else if (start < next_) {
      skip = next_ - start;
      if (skip >= count) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    if (wiped) {
      redo_ = Redo{start, count};
      return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    if (damaged) silent_frames_ += count;
    convert(buffer, h.bits_per_sample, skip, count);
    next_ += count - skip;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  // libFLAC's silence for one lost span comes in blocks of the frame before it; the span counts
  // as the frames of the stream's block size it covers.
  void end_padding_run() {
    skipped_packets_ += (padding_run_ + max_block_ - 1) / max_block_;
    padding_run_ = 0;
  }

  static bool is_all_zero(const FLAC__FrameHeader& h, const FLAC__int32* const buffer[]) {
    for (unsigned c = 0; c < h.channels; ++c)
      if (std::any_of(buffer[c], buffer[c] + h.blocksize, [](FLAC__int32 x) { return x != 0; })) return false;
    return true;
  }

  static bool is_zero_constant(const FLAC__Frame& frame) {
    for (unsigned c = 0; c < frame.header.channels; ++c) {
      const FLAC__Subframe& sub = frame.subframes[c];
      if (sub.type != FLAC__SUBFRAME_TYPE_CONSTANT || sub.data.constant.value != 0) return false;
    }
    return true;
  }

  // Frames [from, to) of the channel buffers into ready_, interleaved, scaled as FFmpeg scales
  // them (x / 2^(bits - 1)); the power of two keeps every sample of up to 24 bits exact.
  void convert(const FLAC__int32* const buffer[], unsigned bits, std::uint64_t from, std::uint64_t to) {
    const std::size_t ch = track_.channels;
    const auto n = static_cast<std::size_t>(to - from);
    const float scale = std::ldexp(1.0f, -static_cast<int>(std::clamp(bits, 1u, 32u)) + 1);
    const std::size_t base = ready_.size();
    ready_.resize(base + n * ch);
    float* out = ready_.data() + base;
    if (ch == 2) {
      const FLAC__int32* l = buffer[0] + from;
      const FLAC__int32* r = buffer[1] + from;
      for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<float>(l[i]) * scale;
        out[2 * i + 1] = static_cast<float>(r[i]) * scale;
      }
      return;
    }
    for (std::size_t c = 0; c < ch; ++c) {
      const FLAC__int32* in = buffer[c] + from;
      for (std::size_t i = 0; i < n; ++i) out[i * ch + c] = static_cast<float>(in[i]) * scale;
    }
  }

  // Decodes the frame libFLAC handed out wiped once more; the seek hands it to place(). Should
  // libFLAC not find it, it reads as silence and the decode goes on from the next frame found.
  std::expected<void, AudioError> decode_again() {
    const Redo redo = *redo_;
    redo_.reset();
    seeking_ = true;
    const bool ok = FLAC__stream_decoder_seek_absolute(decoder_, redo.start);
    seeking_ = false;
    if (failure_) return std::unexpected(*failure_);
    if (read_failed_) return std::unexpected(AudioError::unreadable(path_, io_error()));
    if (ok) return {};
    if (!FLAC__stream_decoder_flush(decoder_)) return std::unexpected(decoder_error());
    const std::uint64_t end = redo.start + redo.count;
    if (end > next_) {
      ++skipped_packets_;
      silent_frames_ += end - next_;
      silence_left_ += end - next_;
      next_ = end;
    }
    return {};
  }

  void reset_position(std::uint64_t at) {
    next_ = at;
    silence_left_ = 0;
    ready_.clear();
    ended_ = false;
    failed_checksum_ = false;
    error_since_frame_ = false;
    padded_ = false;
    end_padding_run();
    redo_.reset();
  }

  [[nodiscard]] std::error_code io_error() const {
    return file_->last_error() ? file_->last_error() : std::make_error_code(std::errc::io_error);
  }
  [[nodiscard]] AudioError decoder_error() const {
    return AudioError::decode(path_, FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(decoder_)]);
  }

  std::unique_ptr<File> file_;
  std::filesystem::path path_;
  FLAC__StreamDecoder* decoder_;
  Track track_;
  std::optional<FLAC__StreamMetadata_StreamInfo> stream_info_;
  std::uint64_t max_block_ = 1;
  std::uint64_t next_ = 0;          // where the next frame goes on the timeline
  std::uint64_t silence_left_ = 0;  // frames of a lost span still to hand out, before ready_
  std::vector<float> ready_;        // frames placed, handed out next
  bool ended_ = false;              // positioned at or past the end
  bool seeking_ = false;
  bool failed_checksum_ = false;    // libFLAC told of a checksum failure since the last frame
  bool error_since_frame_ = false;  // libFLAC met damage since the last frame it read
  bool padded_ = false;             // the frame handed out last was libFLAC's silence for a loss
  struct Redo {
    std::uint64_t start, count;
  };
  std::optional<Redo> redo_;       // a frame to decode again before going on
  std::uint64_t padding_run_ = 0;  // frames of libFLAC's silence since the last frame read
  bool read_failed_ = false;
  std::optional<AudioError> failure_;
  std::uint64_t skipped_packets_ = 0;
  std::uint64_t silent_frames_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Backend>, OpenFailure> open_flac(std::unique_ptr<File>& file,
                                                               const std::filesystem::path& path) {
  if (!has_flac_marker(*file)) {
    if (file->last_error()) return std::unexpected(OpenFailure{AudioError::unreadable(path, file->last_error())});
    return std::unexpected(OpenFailure{AudioError::unsupported(path, "не FLAC"), true});
  }
  file->seek(0, SEEK_SET);
  // The decoder keeps a pointer to the backend: it is made where it stays.
  auto backend = std::make_unique<FlacBackend>(std::move(file), path);
  if (auto opened = backend->open(); !opened) {
    file = backend->release_file();
    return std::unexpected(std::move(opened.error()));
  }
  return backend;
}

}  // namespace ks_audio::detail
