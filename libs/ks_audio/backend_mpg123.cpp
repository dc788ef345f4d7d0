// libmpg123 (checked against 1.31.2, Debian's libmpg123-dev): MP3. What we rely on in it: its
// feeder API (mpg123_open_feed, mpg123_feed, mpg123_decode_frame) decoding each whole Layer III
// frame it is fed into exactly one frame of samples, silence where the frame's data cannot be
// decoded (its bit reservoir before the first fed frame, damage); MPG123_NO_READAHEAD, so a frame
// decodes as soon as it is fed; MPG123_FORCE_FLOAT with MPG123_ENC_FLOAT_32 output at the
// stream's own rate and channels; mpg123_open_feed starting the decoder afresh; MPG123_QUIET
// keeping its messages off standard error.
//
// Everything else is ours: the frame chain (ks_core/mpeg_frames.hpp) says which bytes are frames,
// where each run of them lies and which frame of the stream it begins with, and the length; the
// gapless trim (a LAME tag's delay and padding) is applied here, so mpg123's gapless mode, its
// Xing parsing and its length estimate are all off. A seek starts a fresh decoder some frames
// early, on the same frame phase as a decode of the run from its start, and drops their output.
#include <mpg123.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "ks_audio/backend.hpp"
#include "ks_core/mpeg_frames.hpp"

namespace ks_audio::detail {
namespace {

namespace mpeg = ks_core::mpeg;

// Output frames per fill, about: whole MPEG frames are decoded until a block holds this many.
constexpr std::uint64_t kBlockFrames = 4096;
// Frames decoded and dropped before the one a seek lands in: a Layer III frame may take its data
// from up to 511 bytes before it (255 in MPEG-2), up to 11 of the shortest frames, and the
// overlap of the transform and the synthesis filter need one more.
constexpr std::uint64_t kRunUpFrames = 16;
// A fresh decoder starts on a frame this many frames from its run's first, so that its synthesis
// filter is in the phase a decode of the run from its start has there, and the samples agree.
constexpr std::uint64_t kPhaseFrames = 8;

// The bytes of a File, for the frame chain.
class FileBytes final : public mpeg::Bytes {
 public:
  explicit FileBytes(File file) : file_(std::move(file)) {}
  [[nodiscard]] std::int64_t size() const override { return file_.size(); }
  [[nodiscard]] std::int64_t read_at(std::int64_t at, std::span<std::uint8_t> out) override {
    if (file_.seek(at, SEEK_SET) < 0) return -1;
    return file_.read(out.data(), out.size());
  }

 private:
  File file_;
};

// The bytes of a File that stays its owner's.
class BorrowedBytes final : public mpeg::Bytes {
 public:
  explicit BorrowedBytes(File& file) : file_(file) {}
  [[nodiscard]] std::int64_t size() const override { return file_.size(); }
  [[nodiscard]] std::int64_t read_at(std::int64_t at, std::span<std::uint8_t> out) override {
    if (file_.seek(at, SEEK_SET) < 0) return -1;
    return file_.read(out.data(), out.size());
  }

 private:
  File& file_;
};

bool library_ready() {
  // mpg123_init is a no-op since 1.27 but still the documented first call.
  static const bool ready = mpg123_init() == MPG123_OK;
  return ready;
}

struct HandleDeleter {
  void operator()(mpg123_handle* h) const { mpg123_delete(h); }
};
using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

Handle new_handle(const mpeg::Stream& s) {
  if (!library_ready()) return nullptr;
  int error = MPG123_OK;
  Handle h(mpg123_new(nullptr, &error));
  if (!h) return nullptr;
  const long flags = MPG123_QUIET | MPG123_NO_READAHEAD | MPG123_FORCE_FLOAT | MPG123_IGNORE_INFOFRAME |
                     MPG123_IGNORE_STREAMLENGTH | MPG123_SKIP_ID3V2 | MPG123_NO_RESYNC;
  if (mpg123_param(h.get(), MPG123_FLAGS, flags, 0.0) != MPG123_OK || mpg123_format_none(h.get()) != MPG123_OK ||
      mpg123_format(h.get(), static_cast<long>(s.sample_rate), s.channels == 1 ? MPG123_MONO : MPG123_STEREO,
                    MPG123_ENC_FLOAT_32) != MPG123_OK)
    return nullptr;
  return h;
}

class Mpg123Backend final : public Backend {
 public:
  Mpg123Backend(std::unique_ptr<File> file, mpeg::Chain chain, Handle handle, Track track, std::filesystem::path path)
      : file_(std::move(file)),
        chain_(std::move(chain)),
        handle_(std::move(handle)),
        track_(std::move(track)),
        path_(std::move(path)),
        spf_(chain_.stream().samples_per_frame),
        skip_(chain_.stream().skip) {}
  ~Mpg123Backend() override { tell_damage(); }
  Mpg123Backend(const Mpg123Backend&) = delete;
  Mpg123Backend& operator=(const Mpg123Backend&) = delete;

  [[nodiscard]] const Track& track() const override { return track_; }

  [[nodiscard]] std::expected<bool, AudioError> fill(std::vector<float>& out) override {
    out.clear();
    const std::uint16_t channels = track_.channels;
    while (at_ < track_.frames && out.size() < kBlockFrames * channels) {
      const std::uint64_t raw = at_ + skip_;  // the stream's sample
      const std::uint64_t frame = raw / spf_;
      chain_.walk_past_frame(frame);
      const auto& runs = chain_.runs();
      std::size_t run = runs.size() - 1;
      while (run > 0 && runs[run].first_frame > frame) --run;
      const mpeg::Run& r = runs[run];
      std::uint64_t n = 0;
      if (r.end != INT64_MAX && frame >= r.first_frame + r.frames) {
        // Between runs (or past the last): silence up to the next one.
        const std::uint64_t next = run + 1 < runs.size() ? runs[run + 1].first_frame * spf_ : track_.frames + skip_;
        n = std::min({std::max(next, raw + 1) - raw, track_.frames - at_, kBlockFrames});
        out.resize(out.size() + n * channels, 0.0f);
      } else {
        const float* samples = decode(run, frame - r.first_frame);
        const std::uint64_t within = raw - frame * spf_;
        n = std::min<std::uint64_t>(spf_ - within, track_.frames - at_);
        if (samples != nullptr) out.insert(out.end(), samples + within * channels, samples + (within + n) * channels);
        else out.resize(out.size() + n * channels, 0.0f);
      }
      at_ += n;
    }
    return !out.empty();
  }

  [[nodiscard]] std::expected<std::uint64_t, SeekFailure> seek(std::uint64_t frame) override {
    // The decoder is placed when the frames are read; past the end is the end.
    at_ = std::min(frame, track_.frames);
    return at_;
  }

 private:
  // The samples of frame `offset` of run `run` (spf_ × channels), nullptr where mpg123 gives none;
  // the decoder is left at the next frame.
  const float* decode(std::size_t run, std::uint64_t offset) {
    if (run != run_ || offset != next_ || !byte_) {
      // A fresh decoder, early enough for its output to settle and in the run's frame phase.
      const std::uint64_t start = (offset - std::min(offset, kRunUpFrames)) / kPhaseFrames * kPhaseFrames;
      run_ = run;
      next_ = start;
      byte_ = chain_.frame_byte(run, start);
      if (mpg123_open_feed(handle_.get()) != MPG123_OK) byte_.reset();
      while (byte_ && next_ < offset) (void)decode_next();
    }
    return byte_ ? decode_next() : nullptr;
  }

  // Feeds the frame at byte_ and decodes it.
  const float* decode_next() {
    std::uint8_t header[4] = {};
    std::uint32_t length = 0;
    if (file_->seek(*byte_, SEEK_SET) >= 0 && file_->read(header, 4) == 4)
      length = mpeg::frame_length(std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                                  std::uint32_t{header[2]} << 8 | header[3]);
    frame_.resize(length);
    if (length < 4 || file_->seek(*byte_, SEEK_SET) < 0 ||
        file_->read(frame_.data(), length) != static_cast<std::int64_t>(length)) {
      byte_.reset();
      return nullptr;
    }
    *byte_ += length;
    ++next_;
    if (mpg123_feed(handle_.get(), frame_.data(), length) != MPG123_OK) return nullptr;
    off_t number = 0;
    unsigned char* audio = nullptr;
    std::size_t bytes = 0;
    int got = mpg123_decode_frame(handle_.get(), &number, &audio, &bytes);
    if (got == MPG123_NEW_FORMAT) got = mpg123_decode_frame(handle_.get(), &number, &audio, &bytes);
    if (got != MPG123_OK || audio == nullptr || bytes != std::size_t{spf_} * track_.channels * sizeof(float))
      return nullptr;
    return reinterpret_cast<const float*>(audio);
  }

  // Says in the log the gaps the chain has walked: the MPEG frames lost in them and the output
  // frames that read as silence in their place.
  void tell_damage() const {
    const auto& runs = chain_.runs();
    std::uint64_t lost = 0, silent = 0;
    const auto output = [&](std::uint64_t frame) {
      const std::uint64_t raw = frame * spf_;
      return std::min(raw - std::min(raw, skip_), track_.frames);
    };
    for (std::size_t run = 1; run < runs.size(); ++run) {
      const std::uint64_t stop = runs[run - 1].first_frame + runs[run - 1].frames;
      lost += runs[run].first_frame - std::min(runs[run].first_frame, stop);
      silent += output(runs[run].first_frame) - std::min(output(runs[run].first_frame), output(stop));
    }
    if (lost > 0) warn_once(path_, lost, silent);
  }

  std::unique_ptr<File> file_;  // the frames' bytes, read for the decoder
  mpeg::Chain chain_;           // walks a file of its own
  Handle handle_;
  Track track_;
  std::filesystem::path path_;  // for the log
  std::uint64_t spf_;
  std::uint64_t skip_;
  std::uint64_t at_ = 0;  // the next output frame fill hands out
  // The decoder: fed from run run_, whose frame next_ (at byte_) it decodes next; no byte_ when it
  // must start afresh.
  std::size_t run_ = 0;
  std::uint64_t next_ = 0;
  std::optional<std::int64_t> byte_;
  std::vector<std::uint8_t> frame_;
};

}  // namespace

std::expected<std::unique_ptr<Backend>, OpenFailure> open_mpg123(std::unique_ptr<File>& file,
                                                                 const std::filesystem::path& path) {
  BorrowedBytes bytes(*file);
  const auto stream = mpeg::probe(bytes);
  if (!stream) return std::unexpected(OpenFailure{AudioError::unsupported(path, "нет кадров MPEG Layer III"), true});
  auto chain_file = File::open(path);
  if (!chain_file) return std::unexpected(OpenFailure{AudioError::unreadable(path, chain_file.error())});
  mpeg::Chain chain(std::make_unique<FileBytes>(std::move(*chain_file)), *stream);
  Handle handle = new_handle(*stream);
  if (!handle) return std::unexpected(OpenFailure{AudioError::decode(path, "mpg123 не запускается")});
  Track track;
  track.frames = mpeg::length(chain);
  track.sample_rate = stream->sample_rate;
  track.channels = stream->channels;
  track.bits_per_sample = 16;
  track.short_name = "mp3";
  return std::make_unique<Mpg123Backend>(std::move(file), std::move(chain), std::move(handle), std::move(track), path);
}

}  // namespace ks_audio::detail
