#include "ks_audio/decode.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "ks_audio/backend.hpp"
#include "ks_core/text.hpp"

namespace ks_audio::decode {
namespace {

using ks_core::model::AudioFormat;

// A reservation is capped, so that a header promising billions of frames cannot make one read
// allocate them up front; ranges below the cap reserve their whole output once.
constexpr std::uint64_t kMaxReserveSamples = std::uint64_t{1} << 24;

// The text after the last "." of the file name; none for a name that begins with its only dot,
// for "." and "..", and for an extension that is not UTF-8. A name ending in a dot has an empty
// one.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!ks_core::text::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

struct Opened {
  std::unique_ptr<detail::Backend> backend;
  AudioFormat format;
};

std::expected<Opened, AudioError> open_backend(const std::filesystem::path& path) {
  auto file = detail::File::open(path);
  if (!file) return std::unexpected(AudioError::unreadable(path, file.error()));
  auto owned = std::make_unique<detail::File>(std::move(*file));

  const auto ext = extension_of(path);
  const auto by_extension = ext ? ks_core::model::from_extension(*ext) : std::nullopt;
  const bool named = by_extension.has_value();
  const AudioFormat named_format = by_extension.value_or(AudioFormat::wav);
  // Ogg goes to FFmpeg: libsndfile hands Vorbis out in its own channel order (centre second)
  // and its seeks near the end of a stream land some frames late. FLAC goes to libFLAC, whose
  // frames tell their place: libsndfile's reader stops for good at the first damaged frame. MP3
  // goes to libmpg123, fed the runs of frames our own frame reader finds.
  const auto own_backend = [](std::optional<AudioFormat> f) {
    return f == AudioFormat::m4a || f == AudioFormat::ogg || f == AudioFormat::flac || f == AudioFormat::mp3;
  };
  const auto open_own = [&](AudioFormat f) {
    if (f == AudioFormat::mp3) return detail::open_mpg123(owned, path);
    if (f != AudioFormat::flac) return detail::open_ffmpeg(owned, path);
    auto flac = detail::open_flac(owned, path);
    // Not native FLAC (FLAC in Ogg, a file named wrongly): FFmpeg tells what it is.
    if (!flac && flac.error().unrecognised) return detail::open_ffmpeg(owned, path);
    return flac;
  };
  std::expected<std::unique_ptr<detail::Backend>, detail::OpenFailure> backend;
  bool chosen = false;
  if (named && own_backend(named_format)) {
    backend = open_own(named_format);
    // A file named .mp3 that does not begin with an MP3 frame: the other libraries tell what it is.
    chosen = backend || !backend.error().unrecognised || named_format != AudioFormat::mp3;
  }
  if (!chosen) {
    backend = detail::open_sndfile(owned, path);
    // Without a format from the extension FFmpeg gets the last word on what the file is.
    if (!backend && !named && backend.error().unrecognised) backend = detail::open_ffmpeg(owned, path);
    const auto by_content = backend ? ks_core::model::from_extension((*backend)->track().short_name) : std::nullopt;
    if (own_backend(by_content)) {
      auto again = detail::File::open(path);
      if (!again) return std::unexpected(AudioError::unreadable(path, again.error()));
      owned = std::make_unique<detail::File>(std::move(*again));
      backend = open_own(*by_content);
    }
  }
  if (!backend) return std::unexpected(std::move(backend.error().error));

  AudioFormat format = named_format;
  if (!named) {
    const auto by_content = ks_core::model::from_extension((*backend)->track().short_name);
    if (!by_content) return std::unexpected(AudioError::unsupported(path, "расширение не из списка 1.0"));
    format = *by_content;
  }
  return Opened{std::move(*backend), format};
}

}  // namespace

Source::Source(Source&&) noexcept = default;
Source& Source::operator=(Source&&) noexcept = default;
Source::~Source() = default;

std::expected<Source, AudioError> Source::open(const std::filesystem::path& path) {
  auto opened = open_backend(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Source s;
  s.path_ = path;
  const auto& track = opened->backend->track();
  s.frames_ = track.frames;
  s.sample_rate_ = track.sample_rate;
  s.channels_ = track.channels;
  s.bits_per_sample_ = track.bits_per_sample;
  s.format_ = opened->format;
  s.backend_ = std::move(opened->backend);
  return s;
}

std::expected<void, AudioError> Source::reopen() {
  ++counters_.reopens;
  auto opened = open_backend(path_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  backend_ = std::move(opened->backend);
  buffer_.clear();
  offset_ = 0;
  position_ = 0;
  ended_ = false;
  return {};
}

std::expected<bool, AudioError> Source::fill() {
  if (ended_) return false;
  ++counters_.fills;
  auto got = backend_->fill(buffer_);
  offset_ = 0;
  if (!got) {
    buffer_.clear();
    return std::unexpected(std::move(got.error()));
  }
  if (!*got) {
    buffer_.clear();
    ended_ = true;
  }
  return *got;
}

std::expected<void, AudioError> Source::seek(std::uint64_t frame) {
  ++counters_.seeks;
  auto landed = backend_->seek(frame);
  if (!landed) {
    if (!landed.error().unsupported) return std::unexpected(std::move(landed.error().error));
    return reopen();
  }
  position_ = *landed;
  buffer_.clear();
  offset_ = 0;
  ended_ = false;
  return {};
}

std::expected<void, AudioError> Source::read_sequential(std::uint64_t from, std::uint64_t to, std::vector<float>& out,
                                                        bool seek_allowed) {
  if (position_ < from) {
    if (seek_allowed && from - position_ > kMaxDecodeThroughGap)
      if (auto r = seek(from); !r) return r;
  } else if (from < position_) {
    auto r = seek_allowed ? seek(from) : reopen();
    if (!r) return r;
  }
  while (position_ < from) {
    if (offset_ == buffer_.size()) {
      auto got = fill();
      if (!got) return std::unexpected(std::move(got.error()));
      if (!*got) break;
    }
    const auto skip = std::min<std::uint64_t>(from - position_, frames_left_in_buffer());
    position_ += skip;
    offset_ += static_cast<std::size_t>(skip) * channels_;
  }

  const std::uint64_t wanted = to - from;
  out.reserve(static_cast<std::size_t>(std::min(wanted, kMaxReserveSamples / channels_) * channels_));
  std::uint64_t copied = 0;
  while (copied < wanted) {
    if (offset_ == buffer_.size()) {
      auto got = fill();
      if (!got) return std::unexpected(std::move(got.error()));
      if (!*got) break;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames_left_in_buffer(), wanted - copied));
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(offset_);
    out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(n * channels_));
    position_ += n;
    offset_ += n * channels_;
    copied += n;
  }
  return {};
}

std::expected<void, AudioError> Source::read_frames_into(std::uint64_t from, std::uint64_t to,
                                                         std::vector<float>& out) {
  if (to < from) return std::unexpected(AudioError::bad_range(from, to));
  out.clear();
  if (from == to) return {};
  if (auto r = read_sequential(from, to, out, true); !r) return r;
  if (frames_ != 0) {
    const std::uint64_t got = out.size() / channels_;
    const std::uint64_t end = std::min(to, frames_);
    const std::uint64_t expected = end > from ? end - from : 0;
    if (got < expected) {
      // The decoder stopped short of what the header promised (a cut file, or a seek the
      // library got wrong): decode once more from the start, reading straight through.
      if (auto r = reopen(); !r) return r;
      out.clear();
      if (auto r = read_sequential(from, to, out, false); !r) return r;
    }
  }
  return {};
}

}  // namespace ks_audio::decode
