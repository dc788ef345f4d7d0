#include "ks_audio/mpeg_frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace ks_audio::detail::mpeg {
namespace {

// mpg123's decoder delay, which its gapless decode drops along with the encoder's.
constexpr std::uint64_t kDecoderDelay = 529;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

bool mpeg1(std::uint32_t h) { return (h >> 19 & 3) == 3; }
bool mono(std::uint32_t h) { return (h >> 6 & 3) == 3; }

// The length of the Layer III frame with header `h`, 0 when `h` is none.
std::uint32_t frame_length(std::uint32_t h) {
  // kbit/s by index, for MPEG-1 and for MPEG-2 and 2.5.
  static constexpr std::uint32_t kKbps[2][16] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
                                                 {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
  static constexpr std::uint32_t kRates[3] = {44100, 48000, 32000};
  const std::uint32_t version = h >> 19 & 3, layer = h >> 17 & 3, rate = h >> 10 & 3;
  if ((h & 0xFFE00000u) != 0xFFE00000u || version == 1 || layer != 1 || rate == 3 || (h & 3) == 2) return 0;
  const std::uint32_t bitrate = (h >> 12) & 15u;
  const std::uint32_t kbps = kKbps[version == 3 ? 0 : 1][bitrate];
  if (kbps == 0) return 0;  // free format or forbidden
  const std::uint32_t hz = kRates[rate] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  return (version == 3 ? 144000 : 72000) * kbps / hz + (h >> 9 & 1);
}

std::uint32_t key_of(std::uint32_t h) { return (h & 0xFFFE0C00u) | (mono(h) ? 1u : 0u); }

// The four bytes at `at` as a header; 0 (no frame) past the end.
std::uint32_t header_at(File& file, std::int64_t at) {
  std::uint8_t b[4] = {};
  if (file.seek(at, SEEK_SET) < 0 || file.read(b, 4) != 4) return 0;
  return be32(b);
}

}  // namespace

std::optional<Stream> probe(File& file) {
  std::uint8_t id3[10] = {};
  std::int64_t first = 0;
  if (file.seek(0, SEEK_SET) == 0 && file.read(id3, 10) == 10 && std::memcmp(id3, "ID3", 3) == 0)
    first = 10 + (std::int64_t{id3[6] & 0x7F} << 21 | std::int64_t{id3[7] & 0x7F} << 14 |
                  std::int64_t{id3[8] & 0x7F} << 7 | std::int64_t{id3[9] & 0x7F}) +
            ((id3[5] & 0x10) != 0 ? 10 : 0);
  const std::uint32_t h = header_at(file, first);
  const std::uint32_t length = frame_length(h);
  if (length == 0) return std::nullopt;
  Stream s;
  s.key = key_of(h);
  s.samples_per_frame = mpeg1(h) ? 1152 : 576;
  s.first_audio = first;
  // A Xing or Info frame sits where the side information of an audio frame would.
  const std::int64_t side = mpeg1(h) ? (mono(h) ? 17 : 32) : (mono(h) ? 9 : 17);
  const std::int64_t tag = first + 4 + side + ((h >> 16 & 1) == 0 ? 2 : 0);
  std::uint8_t x[8] = {};
  if (file.seek(tag, SEEK_SET) < 0 || file.read(x, 8) != 8 ||
      (std::memcmp(x, "Xing", 4) != 0 && std::memcmp(x, "Info", 4) != 0))
    return s;
  s.first_audio = first + length;
  const std::uint32_t flags = be32(x + 4);
  const std::int64_t fields = ((flags & 1) != 0 ? 4 : 0) + ((flags & 2) != 0 ? 4 : 0) + ((flags & 4) != 0 ? 100 : 0);
  std::uint8_t f[108] = {};
  // "Info" is LAME's name for the tag of a CBR stream, where the byte distance places exactly.
  if (std::memcmp(x, "Xing", 4) == 0 && tag + 8 + fields <= first + length && file.seek(tag + 8, SEEK_SET) >= 0 &&
      file.read(f, static_cast<std::size_t>(fields)) == fields) {
    const std::uint8_t* p = f;
    if ((flags & 1) != 0) {
      s.frames = be32(p);
      p += 4;
    }
    s.toc_base = first;
    s.toc_bytes = file.size() - first;
    if ((flags & 2) != 0) {
      if (be32(p) > 0) s.toc_bytes = be32(p);
      p += 4;
    }
    if ((flags & 4) != 0 && s.toc_bytes > 0) {
      s.has_toc = true;
      std::memcpy(s.toc.data(), p, s.toc.size());
    }
  }
  const std::int64_t lame = tag + 8 + fields + ((flags & 8) != 0 ? 4 : 0);
  // The LAME tag: a 9-byte encoder name, then 12 more bytes before the 12-bit delay and padding.
  std::uint8_t t[24] = {};
  if (lame + 24 > first + length || file.seek(lame, SEEK_SET) < 0 || file.read(t, 24) != 24) return s;
  if (std::memcmp(t, "LAME", 4) != 0 && std::memcmp(t, "Lavc", 4) != 0 && std::memcmp(t, "Lavf", 4) != 0) return s;
  s.skip = (std::uint64_t{t[21]} << 4 | t[22] >> 4) + kDecoderDelay;
  return s;
}

Chain::Chain(File file, Stream stream) : file_(std::move(file)), stream_(stream), at_(stream.first_audio) {
  runs_.push_back(Run{stream.first_audio, INT64_MAX, 0, 0});
}

std::uint32_t Chain::length_at(std::int64_t at) {
  const std::uint32_t h = header_at(file_, at);
  return key_of(h) == stream_.key ? frame_length(h) : 0;
}

bool Chain::followed(std::int64_t at, std::uint32_t length) {
  // The last frame may end the file, or an ID3v1 tag may follow it.
  if (at + length >= file_.size()) return at + length == file_.size();
  if (length_at(at + length) != 0) return true;
  std::uint8_t tag[3] = {};
  return at + length + 128 == file_.size() && file_.seek(at + length, SEEK_SET) >= 0 && file_.read(tag, 3) == 3 &&
         std::memcmp(tag, "TAG", 3) == 0;
}

void Chain::walk_until(std::int64_t until) {
  while (!done_ && at_ <= until) step();
}

void Chain::walk_past_frame(std::uint64_t frame) {
  while (!done_ && index_ <= frame) step();
}

void Chain::step() {
  const std::uint32_t length = length_at(at_);
  if (length != 0 && followed(at_, length)) {
    at_ += length;
    ++index_;
    if (at_ + 4 > file_.size() || length_at(at_) == 0) {
      // The file's end (or its ID3v1 tag).
      runs_.back().end = at_;
      runs_.back().frames = index_ - runs_.back().first_frame;
      done_ = true;
    }
    return;
  }
  // The frame at at_ is not followed by the next one: the run ends before it.
  Run& run = runs_.back();
  run.end = at_;
  run.frames = index_ - run.first_frame;
  const double mean = index_ > 0 ? static_cast<double>(at_ - stream_.first_audio) / static_cast<double>(index_)
                                 : static_cast<double>(length != 0 ? length : 417);
  std::int64_t next = at_ + 1;
  for (; next + 4 <= file_.size(); ++next) {
    const std::uint32_t l = length_at(next);
    if (l != 0 && followed(next, l)) break;
  }
  if (next + 4 > file_.size()) {
    // No frame follows: the stream ends there, before a tag of some other kind perhaps.
    if (length != 0 && at_ + length <= file_.size()) {
      run.end = at_ + length;
      ++run.frames;
    }
    done_ = true;
    return;
  }
  // The frame at at_ is lost with the damage, so the next run begins one frame on at least. Off
  // the frame grid bytes were cut out, and the frame they cut into is lost as well; the margin
  // covers the odd padding byte of the mean.
  const auto lost = static_cast<std::uint64_t>(std::max(1.0, std::ceil(static_cast<double>(next - at_) / mean - 0.1)));
  index_ += lost;
  at_ = next;
  runs_.push_back(Run{next, INT64_MAX, index_, 0});
  if (stream_.frames != 0 && !whole_) {
    // Only a damaged file is walked through.
    whole_ = true;
    while (!done_) step();
    place_by_count();
  }
}

void Chain::place_by_count() {
  std::uint64_t kept = 0;
  for (const Run& r : runs_) kept += r.frames;
  const std::size_t gaps = runs_.size() - 1;
  // Each gap loses a frame at least, and no more than its bytes can hold: a count outside that
  // is not this file's (its end cut off, or a tag left from before an edit).
  const std::uint32_t shortest = frame_length((stream_.key & ~1u) | 1u << 12);
  std::uint64_t most = 0;
  for (std::size_t g = 0; g < gaps; ++g)
    most += static_cast<std::uint64_t>(runs_[g + 1].begin - runs_[g].end) / shortest + 1;
  if (gaps == 0 || stream_.frames < kept + gaps || stream_.frames - kept > most) return;
  // Each gap's share of the duration, by the table of contents, else by its bytes.
  std::vector<double> weight(gaps);
  double sum = 0;
  for (std::size_t g = 0; g < gaps; ++g) {
    const std::int64_t from = runs_[g].end, to = runs_[g + 1].begin;
    weight[g] = stream_.has_toc ? percent_at(to) - percent_at(from) : static_cast<double>(to - from);
    sum += weight[g];
  }
  // One frame each, the rest by the weights, rounded by largest remainder so that the shares add
  // up to the lost frames exactly.
  const std::uint64_t rest = stream_.frames - kept - gaps;
  std::vector<std::uint64_t> share(gaps, 1);
  std::vector<std::pair<double, std::size_t>> remainder(gaps);
  std::uint64_t given = 0;
  for (std::size_t g = 0; g < gaps; ++g) {
    const double quota =
        sum > 0 ? static_cast<double>(rest) * weight[g] / sum : static_cast<double>(rest) / static_cast<double>(gaps);
    const auto whole = std::min(static_cast<std::uint64_t>(quota), rest - given);
    share[g] += whole;
    given += whole;
    remainder[g] = {quota - static_cast<double>(whole), g};
  }
  std::sort(remainder.begin(), remainder.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; given < rest; i = (i + 1) % gaps, ++given) ++share[remainder[i].second];
  std::uint64_t index = runs_[0].frames;
  for (std::size_t g = 0; g < gaps; ++g) {
    index += share[g];
    runs_[g + 1].first_frame = index;
    index += runs_[g + 1].frames;
  }
  index_ = index;
}

double Chain::percent_at(std::int64_t at) const {
  const double f = static_cast<double>(at - stream_.toc_base) * 256.0 / static_cast<double>(stream_.toc_bytes);
  // Entry i is where i% of the duration begins; 100% is the end, at 256.
  std::size_t i = 0;
  while (i < 99 && stream_.toc[i + 1] <= f) ++i;
  const double lo = stream_.toc[i], hi = i < 99 ? stream_.toc[i + 1] : 256.0;
  return static_cast<double>(i) + (hi > lo ? std::clamp((f - lo) / (hi - lo), 0.0, 1.0) : 0.0);
}

}  // namespace ks_audio::detail::mpeg
