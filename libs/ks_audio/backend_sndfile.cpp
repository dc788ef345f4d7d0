// libsndfile: WAVE, BWF, AIFF and AIFC; it also recognises Ogg, FLAC and MP3, which decode.cpp
// then hands to FFmpeg, libFLAC and libmpg123. Its frame counts are exact and its seeks land on
// the frame asked for; only the lossy decoders need a run-up after a seek before their output matches a
// decode from the start.
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ks_audio/backend.hpp"
#include "ks_core/numeric.hpp"

namespace ks_audio::detail {
namespace {

// Frames decoded per fill: large enough to keep the per-call cost small, small enough to stay
// in cache.
constexpr sf_count_t kBlockFrames = 4096;
// How far before the target a lossy stream is entered after a seek. Vorbis's overlap (long
// blocks up to 8192 samples) settles well within it.
constexpr std::uint64_t kLossyRunUp = 8192;

// The file as libsndfile sees it.
struct Window {
  File* file = nullptr;
  std::int64_t at = 0;
};

sf_count_t vio_length(void* user) { return static_cast<Window*>(user)->file->size(); }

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
  if (count <= 0 || w->file->seek(w->at, SEEK_SET) < 0) return 0;
  const auto got = w->file->read(ptr, static_cast<std::size_t>(count));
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
    case SF_FORMAT_OPUS: return true;
    default: return false;
  }
}

std::string major_extension(SNDFILE* file, int format) {
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_TYPEMASK;
  if (sf_command(file, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.extension == nullptr) return {};
  return info.extension;
}

class SndfileBackend final : public Backend {
 public:
  SndfileBackend(std::unique_ptr<File> file, std::unique_ptr<Window> window, SNDFILE* sf, Track track,
                 std::uint64_t data_frames, bool lossy, bool seekable)
      : file_(std::move(file)),
        window_(std::move(window)),
        sf_(sf),
        track_(std::move(track)),
        data_frames_(data_frames),
        lossy_(lossy),
        seekable_(seekable) {}
  ~SndfileBackend() override { sf_close(sf_); }
  SndfileBackend(const SndfileBackend&) = delete;
  SndfileBackend& operator=(const SndfileBackend&) = delete;

  [[nodiscard]] const Track& track() const override { return track_; }

  [[nodiscard]] std::expected<bool, AudioError> fill(std::vector<float>& out) override {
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
    const sf_count_t at = sf_seek(sf_, ks_core::saturating_cast<sf_count_t>(target), SEEK_SET);
    if (at < 0) return std::unexpected(SeekFailure{true, {}});
    at_ = static_cast<std::uint64_t>(at);
    return at_;
  }

 private:
  std::unique_ptr<File> file_;      // read through sf_; outlives it (destroyed after sf_close)
  std::unique_ptr<Window> window_;  // the whole file, for sf_
  SNDFILE* sf_;
  Track track_;
  std::uint64_t data_frames_;  // what fill reads at most: the length, or all when it is unknown
  std::uint64_t at_ = 0;       // the next frame fill hands out
  bool lossy_;
  bool seekable_;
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
  // Integer data comes out in [-1, 1) (libsndfile's default); float data as stored.
  return std::make_unique<SndfileBackend>(std::move(file), std::move(window), sf, std::move(track), data_frames,
                                          is_lossy(info.format), info.seekable != 0);
}

}  // namespace ks_audio::detail
