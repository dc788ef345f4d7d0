// libsndfile: WAVE, BWF, AIFF, AIFC and MP3 (mpg123, gapless); it also recognises Ogg and FLAC,
// which decode.cpp then hands to FFmpeg and libFLAC. Its frame counts are exact and its seeks land on the frame
// asked for; only the lossy decoders need a run-up after a seek before their output matches a
// decode from the start.
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "ks_audio/backend.hpp"
#include "ks_audio/mpeg_frames.hpp"
#include "ks_core/numeric.hpp"

namespace ks_audio::detail {
namespace {

// Frames decoded per fill: large enough to keep the per-call cost small, small enough to stay
// in cache.
constexpr sf_count_t kBlockFrames = 4096;
// How far before the target a lossy stream is entered after a seek. MP3's bit reservoir and
// synthesis window and Vorbis's overlap (long blocks up to 8192 samples) settle well within it.
constexpr std::uint64_t kLossyRunUp = 8192;

// mpg123 tells the length of a stream without a Xing frame from its bytes at the first frame's
// size, and libsndfile reads no further than that. A run of a VBR stream is told this many times
// its bytes, so that the estimate holds its shortest frames: Layer III frames of one stream differ
// in size at most 20-fold.
constexpr std::int64_t kRunLengthFactor = 21;

// A byte range of the file as libsndfile sees it: the whole file, or one run of MP3 frames that
// begins past damage. `end`, when set, tells before each read where the range ends by then.
struct Window {
  File* file = nullptr;
  std::int64_t begin = 0;
  std::int64_t at = 0;  // from begin
  std::function<std::int64_t(std::int64_t upto)> end;
  std::int64_t factor = 1;  // the length libsndfile is told, in the range's bytes
};

sf_count_t vio_length(void* user) {
  const auto* w = static_cast<Window*>(user);
  return (w->file->size() - w->begin) * w->factor;
}

sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
  auto* w = static_cast<Window*>(user);
  const std::int64_t base = whence == SEEK_CUR ? w->at : whence == SEEK_END ? vio_length(user) : 0;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  std::int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  w->at = target;
  return target;
}

sf_count_t vio_read(void* ptr, sf_count_t count, void* user) {
  auto* w = static_cast<Window*>(user);
  if (count <= 0) return 0;
  const std::int64_t from = w->begin + w->at;
  if (from > w->file->size()) {
    // Past the bytes, in what only a run's told length holds: mpg123 looks there for an ID3v1
    // tag, and a short read would make it take the run for a stream it cannot seek.
    const std::int64_t n = std::min<std::int64_t>(count, vio_length(user) - w->at);
    if (n <= 0) return 0;
    std::memset(ptr, 0, static_cast<std::size_t>(n));
    w->at += n;
    return n;
  }
  std::int64_t end = w->file->size();
  if (w->end) end = std::min(end, w->end(from + count));
  const std::int64_t n = std::min<std::int64_t>(count, end - from);
  if (n <= 0 || w->file->seek(from, SEEK_SET) < 0) return 0;
  const auto got = w->file->read(ptr, static_cast<std::size_t>(n));
  if (got <= 0) return 0;
  w->at += got;
  return got;
}

sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t vio_tell(void* user) { return static_cast<Window*>(user)->at; }

SF_VIRTUAL_IO g_vio = {vio_length, vio_seek, vio_read, vio_write, vio_tell};

std::uint16_t bits_of(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
    default: return 16;
  }
}

bool is_lossy(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III: return true;
    default: return false;
  }
}

std::string major_extension(SNDFILE* file, int format) {
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_TYPEMASK;
  if (sf_command(file, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.extension == nullptr) return {};
  return info.extension;
}

// An MP3 file's frame chain and the decoders of its runs past damage. libsndfile's mpg123 stops
// for good after 1 KiB of garbage; each later run of frames gets a decoder of its own, placed at
// the stream's frame the chain gives it, and the frames between runs read as silence.
struct Resume {
  mpeg::Chain chain;
  std::filesystem::path path;  // for the log
  // The decoder of one run after the first, while it is the one read.
  std::size_t run = 0;
  std::unique_ptr<Window> window;
  SNDFILE* sf = nullptr;
  std::uint64_t at = 0;  // the run's frame the decoder reads next

  Resume(mpeg::Chain c, std::filesystem::path p) : chain(std::move(c)), path(std::move(p)) {}
  ~Resume() { close(); }
  Resume(const Resume&) = delete;
  Resume& operator=(const Resume&) = delete;
  void close() {
    if (sf != nullptr) sf_close(sf);
    sf = nullptr;
    window.reset();
  }
};

class SndfileBackend final : public Backend {
 public:
  SndfileBackend(std::unique_ptr<File> file, std::unique_ptr<Window> window, SNDFILE* sf, Track track,
                 std::uint64_t data_frames, bool lossy, bool seekable, std::unique_ptr<Resume> resume)
      : file_(std::move(file)),
        window_(std::move(window)),
        sf_(sf),
        track_(std::move(track)),
        data_frames_(data_frames),
        lossy_(lossy),
        seekable_(seekable),
        resume_(std::move(resume)) {
    if (resume_) {
      // The first run's decoder reads no further than the run goes.
      window_->end = [this](std::int64_t upto) { return run_end(0, upto); };
    }
  }
  ~SndfileBackend() override {
    if (resume_) tell_damage();
    resume_.reset();
    sf_close(sf_);
  }
  SndfileBackend(const SndfileBackend&) = delete;
  SndfileBackend& operator=(const SndfileBackend&) = delete;

  [[nodiscard]] const Track& track() const override { return track_; }

  [[nodiscard]] std::expected<bool, AudioError> fill(std::vector<float>& out) override {
    if (resume_) return fill_runs(out);
    out.resize(static_cast<std::size_t>(kBlockFrames) * track_.channels);
    const sf_count_t want = ks_core::saturating_cast<sf_count_t>(
        std::min<std::uint64_t>(kBlockFrames, data_frames_ - std::min(at_, data_frames_)));
    const sf_count_t got = want > 0 ? sf_readf_float(sf_, out.data(), want) : 0;
    // A short or failed read is where the data ends: a cut file ends at its cut, and libsndfile
    // cannot go on past a damaged block anyway.
    const auto frames = static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
    at_ += frames;
    out.resize(frames * track_.channels);
    return frames > 0;
  }

  [[nodiscard]] std::expected<std::uint64_t, SeekFailure> seek(std::uint64_t frame) override {
    if (!seekable_) return std::unexpected(SeekFailure{true, {}});
    std::uint64_t target = lossy_ ? frame - std::min(frame, kLossyRunUp) : frame;
    // Past the end is the end: landing there reads nothing, as a decode through would.
    if (track_.frames != 0) target = std::min(target, track_.frames);
    if (resume_) {
      // The decoders are placed when the frames are read.
      at_ = target;
      return target;
    }
    const sf_count_t at = sf_seek(sf_, ks_core::saturating_cast<sf_count_t>(target), SEEK_SET);
    if (at < 0) return std::unexpected(SeekFailure{true, {}});
    at_ = static_cast<std::uint64_t>(at);
    return at_;
  }

 private:
  // Says in the log the gaps the chain has walked: the MPEG frames lost in them and the output
  // frames that read as silence in their place.
  void tell_damage() const {
    const auto& runs = resume_->chain.runs();
    std::uint64_t lost = 0, silent = 0;
    for (std::size_t run = 1; run < runs.size(); ++run) {
      lost += runs[run].first_frame - (runs[run - 1].first_frame + runs[run - 1].frames);
      const std::uint64_t next = std::min(run_begin(run), track_.frames);
      silent += next - std::min(next, run_stop(run - 1));
    }
    if (lost > 0) warn_once(resume_->path, lost, silent);
  }

  // Where run `run`'s bytes end, walking the chain past `upto` first.
  std::int64_t run_end(std::size_t run, std::int64_t upto) {
    resume_->chain.walk_until(upto + 65536);
    return resume_->chain.runs()[run].end;
  }

  // The output frame the stream's frame `frame` begins at (negative within the gapless skip).
  [[nodiscard]] std::int64_t frame_start(std::uint64_t frame) const {
    const auto& s = resume_->chain.stream();
    return static_cast<std::int64_t>(frame * s.samples_per_frame) - static_cast<std::int64_t>(s.skip);
  }
  [[nodiscard]] std::uint64_t run_begin(std::size_t run) const {
    return run == 0 ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(
                                 frame_start(resume_->chain.runs()[run].first_frame), 0));
  }
  [[nodiscard]] std::uint64_t run_stop(std::size_t run) const {
    const auto& r = resume_->chain.runs()[run];
    if (r.end == INT64_MAX) return track_.frames;
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(frame_start(r.first_frame + r.frames), 0,
                                                               static_cast<std::int64_t>(track_.frames)));
  }

  // Positions the decoder of `run` at its frame `to`; the decoder to read from.
  SNDFILE* place(std::size_t run, std::uint64_t to, std::vector<float>& scratch) {
    if (run == 0) {
      if (at0_ != to) {
        const sf_count_t at = sf_seek(sf_, ks_core::saturating_cast<sf_count_t>(to), SEEK_SET);
        at0_ = at < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(at);
      }
      return at0_ == to ? sf_ : nullptr;
    }
    auto& r = *resume_;
    // Near its start a run is decoded from its first frame, as a read through does: a seek there
    // could not give the decoder the frames before.
    if (r.sf == nullptr || r.run != run || to < r.at) {
      r.close();
      r.run = run;
      r.at = 0;
      r.window = std::make_unique<Window>();
      r.window->file = file_.get();
      r.window->begin = r.chain.runs()[run].begin;
      r.window->end = [this, run](std::int64_t upto) { return run_end(run, upto); };
      r.window->factor = kRunLengthFactor;
      SF_INFO info{};
      r.sf = sf_open_virtual(&g_vio, SFM_READ, &info, r.window.get());
      if (r.sf == nullptr || info.channels != track_.channels) {
        r.close();
        return nullptr;
      }
    }
    if (to != r.at && to >= kLossyRunUp) {
      const sf_count_t at = sf_seek(r.sf, ks_core::saturating_cast<sf_count_t>(to), SEEK_SET);
      if (at < 0) {
        r.close();
        return nullptr;
      }
      r.at = static_cast<std::uint64_t>(at);
    }
    while (r.at < to) {
      const auto n = std::min<std::uint64_t>(to - r.at, kBlockFrames);
      scratch.resize(static_cast<std::size_t>(n) * track_.channels);
      const sf_count_t got = sf_readf_float(r.sf, scratch.data(), static_cast<sf_count_t>(n));
      if (got <= 0) break;
      r.at += static_cast<std::uint64_t>(got);
    }
    return r.at == to ? r.sf : nullptr;
  }

  std::expected<bool, AudioError> fill_runs(std::vector<float>& out) {
    out.clear();
    if (at_ >= track_.frames) return false;
    auto& chain = resume_->chain;
    const auto& s = chain.stream();
    // Far enough that the runs reaching into this block are known.
    chain.walk_past_frame((at_ + kBlockFrames + s.skip) / s.samples_per_frame + 1);
    const auto& runs = chain.runs();
    std::size_t run = runs.size() - 1;
    while (run > 0 && run_begin(run) > at_) --run;
    const std::uint64_t stop = run_stop(run);
    std::uint64_t frames = 0;
    out.assign(static_cast<std::size_t>(std::min<std::uint64_t>(kBlockFrames, track_.frames - at_)) * track_.channels,
               0.0f);
    if (at_ >= stop) {
      // Between runs: silence up to the next one.
      const std::uint64_t next = run + 1 < runs.size() ? run_begin(run + 1) : track_.frames;
      frames = std::min<std::uint64_t>(out.size() / track_.channels, std::max(next, at_ + 1) - at_);
    } else {
      frames = std::min<std::uint64_t>(out.size() / track_.channels, stop - at_);
      const std::uint64_t local = run == 0 ? at_ : at_ - static_cast<std::uint64_t>(frame_start(runs[run].first_frame));
      SNDFILE* sf = place(run, local, scratch_);
      // What the decoder does not give up to the run's end stays silent: the next read there
      // gets nothing from it either.
      if (sf != nullptr) (void)sf_readf_float(sf, out.data(), static_cast<sf_count_t>(frames));
      if (sf == sf_) at0_ = local + frames;
      else if (sf != nullptr) resume_->at = local + frames;
      // The walk during the read may have found the run ending sooner.
      frames = std::min(frames, std::max(run_stop(run), at_ + 1) - at_);
    }
    at_ += frames;
    out.resize(static_cast<std::size_t>(frames) * track_.channels);
    return frames > 0;
  }

  std::unique_ptr<File> file_;      // read through sf_; outlives it (destroyed after sf_close)
  std::unique_ptr<Window> window_;  // the whole file, for sf_
  SNDFILE* sf_;
  Track track_;
  std::uint64_t data_frames_;  // what fill reads at most: the length, or all when it is unknown
  std::uint64_t at_ = 0;       // the next frame fill hands out
  bool lossy_;
  bool seekable_;
  std::unique_ptr<Resume> resume_;  // MP3 only
  std::uint64_t at0_ = 0;           // the frame sf_ reads next, with resume_
  std::vector<float> scratch_;
};

}  // namespace

std::expected<std::unique_ptr<Backend>, OpenFailure> open_sndfile(std::unique_ptr<File>& file,
                                                                  const std::filesystem::path& path) {
  // The length the header reader gives an AIFF: COMM's count, bounded by the data.
  BoundsBytes bytes(*file);
  const auto bounded = ks_core::audio_bounds::aiff_frames(bytes);
  file->seek(0, SEEK_SET);
  auto window = std::make_unique<Window>();
  window->file = file.get();
  SF_INFO info{};
  SNDFILE* sf = sf_open_virtual(&g_vio, SFM_READ, &info, window.get());
  if (sf == nullptr) {
    const int code = sf_error(nullptr);
    if (code == SF_ERR_SYSTEM)
      return std::unexpected(OpenFailure{AudioError::unreadable(
          path, file->last_error() ? file->last_error() : std::make_error_code(std::errc::io_error))});
    if (code == SF_ERR_UNRECOGNISED_FORMAT)
      return std::unexpected(OpenFailure{AudioError::unsupported(path, sf_strerror(nullptr)), true});
    if (code == SF_ERR_UNSUPPORTED_ENCODING)
      return std::unexpected(OpenFailure{AudioError::unsupported(path, sf_strerror(nullptr))});
    return std::unexpected(OpenFailure{AudioError::decode(path, sf_strerror(nullptr))});
  }
  const auto refuse = [&](const char* reason) {
    sf_close(sf);
    return std::unexpected(OpenFailure{AudioError::unsupported(path, reason)});
  };
  if (info.samplerate <= 0) return refuse("в заголовке нет частоты дискретизации");
  if (info.channels <= 0) return refuse("в заголовке нет каналов");
  Track track;
  // libsndfile says SF_COUNT_MAX when it cannot tell the length.
  track.frames = info.frames > 0 && info.frames != SF_COUNT_MAX ? static_cast<std::uint64_t>(info.frames) : 0;
  if (track.frames != 0 && bounded) track.frames = std::min(track.frames, *bounded);
  const std::uint64_t data_frames = track.frames != 0 ? track.frames : std::numeric_limits<std::uint64_t>::max();
  track.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  track.channels = ks_core::saturating_cast<std::uint16_t>(info.channels);
  track.bits_per_sample = bits_of(info.format);
  track.short_name = major_extension(sf, info.format);
  // An MP3 of known length is read run by run of its frame chain, through a file of its own.
  std::unique_ptr<Resume> resume;
  if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_MPEG_LAYER_III && track.frames != 0 && info.seekable != 0) {
    auto chain_file = File::open(path);
    std::optional<mpeg::Stream> stream;
    if (chain_file) stream = mpeg::probe(*chain_file);
    if (stream) resume = std::make_unique<Resume>(mpeg::Chain(std::move(*chain_file), *stream), path);
  }
  // Integer data comes out in [-1, 1) (libsndfile's default); float data as stored.
  return std::make_unique<SndfileBackend>(std::move(file), std::move(window), sf, std::move(track), data_frames,
                                          is_lossy(info.format), info.seekable != 0, std::move(resume));
}

}  // namespace ks_audio::detail
