#include "ks_core/mpeg_frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace ks_core::mpeg {
namespace {

// mpg123's decoder delay, which its gapless decode drops along with the encoder's.
constexpr std::uint64_t kDecoderDelay = 529;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

bool mpeg1(std::uint32_t h) { return (h >> 19 & 3) == 3; }
bool mono(std::uint32_t h) { return (h >> 6 & 3) == 3; }

std::uint32_t rate_of(std::uint32_t h) {
  static constexpr std::uint32_t kRates[3] = {44100, 48000, 32000};
  const std::uint32_t version = h >> 19 & 3;
  return kRates[std::min<std::uint32_t>(h >> 10 & 3, 2)] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
}

std::uint32_t key_of(std::uint32_t h) { return (h & 0xFFFE0C00u) | (mono(h) ? 1u : 0u); }

// Frames whose place the chain remembers, so that a seek walks at most this many headers.
constexpr std::uint64_t kMarkEvery = 32;
constexpr std::size_t kBlockBytes = 64 * 1024;

// The `n` bytes at `at`, all of them or false.
bool read_exact(Bytes& file, std::int64_t at, std::uint8_t* out, std::size_t n) {
  return at >= 0 && file.read_at(at, std::span(out, n)) == static_cast<std::int64_t>(n);
}

// The frames `bytes` of the stream of first header `h` can hold at most: every one as short as
// the lowest bit rate makes it (a CBR stream too: bytes cut out of it hold none).
std::uint64_t most_frames(std::uint32_t h, std::int64_t bytes) {
  const std::uint32_t shortest = frame_length((h & ~0xF200u) | 1u << 12);
  return bytes <= 0 || shortest == 0 ? 0 : static_cast<std::uint64_t>(bytes) / shortest + 1;
}

}  // namespace

// The length of the Layer III frame with header `h`, 0 when `h` is none.
std::uint32_t frame_length(std::uint32_t h) {
  // kbit/s by index, for MPEG-1 and for MPEG-2 and 2.5.
  static constexpr std::uint32_t kKbps[2][16] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
                                                 {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
  const std::uint32_t version = h >> 19 & 3, layer = h >> 17 & 3, rate = h >> 10 & 3;
  if ((h & 0xFFE00000u) != 0xFFE00000u || version == 1 || layer != 1 || rate == 3 || (h & 3) == 2) return 0;
  const std::uint32_t bitrate = (h >> 12) & 15u;
  const std::uint32_t kbps = kKbps[version == 3 ? 0 : 1][bitrate];
  if (kbps == 0) return 0;  // free format or forbidden
  return (version == 3 ? 144000 : 72000) * kbps / rate_of(h) + (h >> 9 & 1);
}

std::optional<Stream> probe(Bytes& file) {
  std::uint8_t id3[10] = {};
  std::int64_t first = 0;
  if (read_exact(file, 0, id3, 10) && std::memcmp(id3, "ID3", 3) == 0)
    first = 10 +
            (std::int64_t{id3[6] & 0x7F} << 21 | std::int64_t{id3[7] & 0x7F} << 14 | std::int64_t{id3[8] & 0x7F} << 7 |
             std::int64_t{id3[9] & 0x7F}) +
            ((id3[5] & 0x10) != 0 ? 10 : 0);
  std::uint8_t hb[4] = {};
  const std::uint32_t h = read_exact(file, first, hb, 4) ? be32(hb) : 0;
  const std::uint32_t length = frame_length(h);
  if (length == 0) return std::nullopt;
  Stream s;
  s.key = key_of(h);
  s.samples_per_frame = mpeg1(h) ? 1152 : 576;
  s.sample_rate = rate_of(h);
  s.channels = mono(h) ? 1 : 2;
  s.first_audio = first;
  // A Xing or Info frame sits where the side information of an audio frame would.
  const std::int64_t side = mpeg1(h) ? (mono(h) ? 17 : 32) : (mono(h) ? 9 : 17);
  const std::int64_t tag = first + 4 + side + ((h >> 16 & 1) == 0 ? 2 : 0);
  std::uint8_t x[8] = {};
  if (!read_exact(file, tag, x, 8) || (std::memcmp(x, "Xing", 4) != 0 && std::memcmp(x, "Info", 4) != 0)) return s;
  s.first_audio = first + length;
  // "Info" is LAME's name for the tag of a CBR stream, "Xing" for a VBR one; both count frames.
  const std::uint32_t flags = be32(x + 4);
  const std::int64_t fields = ((flags & 1) != 0 ? 4 : 0) + ((flags & 2) != 0 ? 4 : 0) + ((flags & 4) != 0 ? 100 : 0);
  std::uint8_t f[108] = {};
  if (tag + 8 + fields <= first + length && read_exact(file, tag + 8, f, static_cast<std::size_t>(fields))) {
    const std::uint8_t* p = f;
    if ((flags & 1) != 0) {
      s.frames = be32(p);
      p += 4;
      // A count the bytes cannot hold is not this file's.
      if (s.frames > most_frames(h, file.size() - s.first_audio)) s.frames = 0;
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
  if (lame + 24 > first + length || !read_exact(file, lame, t, 24)) return s;
  if (std::memcmp(t, "LAME", 4) != 0 && std::memcmp(t, "Lavc", 4) != 0 && std::memcmp(t, "Lavf", 4) != 0) return s;
  s.gapless = true;
  s.delay = std::uint32_t{t[21]} << 4 | t[22] >> 4;
  s.padding = std::uint32_t{t[22] & 0x0Fu} << 8 | t[23];
  s.skip = s.delay + kDecoderDelay;
  return s;
}

Chain::Chain(std::unique_ptr<Bytes> file, Stream stream)
    : file_(std::move(file)), size_(file_->size()), stream_(stream), at_(stream.first_audio) {
  runs_.push_back(Run{stream.first_audio, INT64_MAX, 0, 0});
}

std::uint32_t Chain::header_at(std::int64_t at) {
  if (at < 0 || at + 4 > size_) return 0;
  if (block_at_ < 0 || at < block_at_ || at + 4 > block_at_ + static_cast<std::int64_t>(block_.size())) {
    block_.resize(kBlockBytes);
    const std::int64_t got = file_->read_at(at, block_);
    block_.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    block_at_ = at;
    if (block_.size() < 4) return 0;
  }
  return be32(block_.data() + (at - block_at_));
}

std::uint32_t Chain::length_at(std::int64_t at) {
  const std::uint32_t h = header_at(at);
  return key_of(h) == stream_.key ? frame_length(h) : 0;
}

bool Chain::followed(std::int64_t at, std::uint32_t length) {
  // The last frame may end the file, or an ID3v1 tag may follow it.
  if (at + length >= size_) return at + length == size_;
  if (length_at(at + length) != 0) return true;
  std::uint8_t tag[3] = {};
  return at + length + 128 == size_ && read_exact(*file_, at + length, tag, 3) && std::memcmp(tag, "TAG", 3) == 0;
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
    const std::uint64_t offset = index_ - runs_.back().first_frame;
    if (offset % kMarkEvery == 0) marks_.push_back(Mark{runs_.size() - 1, offset, at_});
    at_ += length;
    ++index_;
    if (at_ + 4 > size_ || length_at(at_) == 0) {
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
  for (; next + 4 <= size_; ++next) {
    const std::uint32_t l = length_at(next);
    if (l != 0 && followed(next, l)) break;
  }
  if (next + 4 > size_) {
    // No frame follows: the stream ends there, before a tag of some other kind perhaps, or the
    // file was cut off in the frame.
    if (length != 0 && at_ + length <= size_) {
      run.end = at_ + length;
      ++run.frames;
    }
    tail_cut_ = length != 0 && at_ + length > size_;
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
  // Each gap loses a frame at least: a count below that is not this file's (a tag left from before
  // an edit). Bytes cut out take their frames with them unseen, so a gap may have lost more than
  // its bytes can hold; but when the file's end is cut off too, the frames missing there are
  // not the gaps', and each gap gets no more than its bytes can hold.
  const std::uint32_t shortest = frame_length((stream_.key & ~1u) | 1u << 12);
  std::uint64_t most = 0;
  for (std::size_t g = 0; g < gaps; ++g)
    most += static_cast<std::uint64_t>(runs_[g + 1].begin - runs_[g].end) / shortest + 1;
  if (gaps == 0 || stream_.frames < kept + gaps || (tail_cut_ && stream_.frames - kept > most)) return;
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

std::optional<std::int64_t> Chain::frame_byte(std::size_t run, std::uint64_t offset) {
  if (run >= runs_.size()) return std::nullopt;
  walk_past_frame(runs_[run].first_frame + offset);
  const Run& r = runs_[run];
  if (r.end != INT64_MAX && offset >= r.frames) return std::nullopt;
  // The last mark at or before the frame: marks are in walk order, by run and then by offset.
  const auto after =
      std::upper_bound(marks_.begin(), marks_.end(), std::pair(run, offset), [](const auto& key, const Mark& m) {
        return key.first < m.run || (key.first == m.run && key.second < m.offset);
      });
  if (after == marks_.begin() || (after - 1)->run != run) return std::nullopt;
  std::int64_t at = (after - 1)->byte;
  for (std::uint64_t i = (after - 1)->offset; i < offset; ++i) {
    const std::uint32_t length = length_at(at);
    if (length == 0) return std::nullopt;
    at += length;
  }
  return at;
}

std::uint64_t stream_frames(Chain& chain) {
  if (chain.stream().frames != 0) return chain.stream().frames;
  while (!chain.done()) chain.walk_until(INT64_MAX - 1);
  const Run& last = chain.runs().back();
  return last.first_frame + last.frames;
}

std::uint64_t length(Chain& chain) {
  const Stream& s = chain.stream();
  const std::uint64_t samples = stream_frames(chain) * s.samples_per_frame;
  const std::uint64_t trimmed = s.gapless ? std::uint64_t{s.delay} + s.padding : 0;
  return samples - std::min(samples, trimmed);
}

double Chain::percent_at(std::int64_t at) const {
  const double f = static_cast<double>(at - stream_.toc_base) * 256.0 / static_cast<double>(stream_.toc_bytes);
  // Entry i is where i% of the duration begins; 100% is the end, at 256.
  std::size_t i = 0;
  while (i < 99 && stream_.toc[i + 1] <= f) ++i;
  const double lo = stream_.toc[i], hi = i < 99 ? stream_.toc[i + 1] : 256.0;
  return static_cast<double>(i) + (hi > lo ? std::clamp((f - lo) / (hi - lo), 0.0, 1.0) : 0.0);
}

}  // namespace ks_core::mpeg
