// ks_core/mpeg_frames.hpp: the Layer III frame chain of an MP3 file, read from its frame headers
// alone, and the one rule for an MP3 file's length that the catalogue's header reader and the
// decoder share. Walking the headers tells where each undamaged run of frames lies in the file and
// at which frame of the stream it begins; a decoder is fed those runs and nothing else.
//
// Lengths: a stream's frame count is the one its Xing (VBR) or Info (CBR) frame states, when the
// file's bytes can hold that many frames; else the count of a walk through the whole file, which
// reads every frame header (about 30 ms for a 60-minute 192 kbit/s file in the page cache).
// The length in output frames is that count's samples less the encoder delay and padding a LAME
// tag states (gapless), or all of them without one.
//
// Placing runs after damage: with a stated count, the frames the walk did not find belong to the
// gaps, shared by the duration each spans by the table of contents (by its bytes without one); a
// run after a cut then begins within one frame of its place. When the file's end is cut off as
// well, a gap gets no more frames than its bytes can hold. Without a stated count (or one the
// found frames contradict), a run is placed by the byte distance across the gap at the mean frame
// size so far, which cannot see bytes cut out: audio after a cut comes early by what they held.
//
// One thread at a time per Chain; probe and Chain read only through the Bytes they are given.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ks_core::mpeg {

// The bytes of one file, read at offsets.
class Bytes {
 public:
  virtual ~Bytes() = default;
  [[nodiscard]] virtual std::int64_t size() const = 0;
  // Up to out.size() bytes from `at` (fewer only at the end); -1 on a read error.
  [[nodiscard]] virtual std::int64_t read_at(std::int64_t at, std::span<std::uint8_t> out) = 0;
};

// What the first frame tells about the whole stream.
struct Stream {
  std::uint32_t key = 0;  // the header bits every frame shares: version, layer, rate, mono or not
  std::uint32_t samples_per_frame = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::int64_t first_audio = 0;  // the first audio frame's byte: past ID3v2 and a Xing/Info frame
  // A LAME tag's encoder delay and padding (`gapless`: the tag is there). Output frame 0 is the
  // stream's sample `skip`: the encoder delay and the decoder's own 529; 0 without a tag.
  bool gapless = false;
  std::uint32_t delay = 0;
  std::uint32_t padding = 0;
  std::uint64_t skip = 0;
  // The Xing or Info frame's count of audio frames (0: none, or more than the file's bytes can
  // hold) and its table of contents (`has_toc`), entry i the byte at i% of the duration in 256ths
  // of `toc_bytes` bytes from `toc_base`, the tag frame's own byte.
  std::uint64_t frames = 0;
  bool has_toc = false;
  std::array<std::uint8_t, 100> toc{};
  std::int64_t toc_base = 0;
  std::int64_t toc_bytes = 0;
};

// The stream of an MP3 file, or none when it does not start (after an ID3v2 tag) with a Layer III
// frame. A few small reads.
[[nodiscard]] std::optional<Stream> probe(Bytes& file);

// The length in bytes of the Layer III frame with header `h` (big-endian), 0 when `h` is none.
[[nodiscard]] std::uint32_t frame_length(std::uint32_t h);

// An unbroken run of frames: each header matches the stream and the next one follows it.
struct Run {
  std::int64_t begin = 0;         // byte of its first frame
  std::int64_t end = INT64_MAX;   // byte past its last frame; INT64_MAX while the walk is in it
  std::uint64_t first_frame = 0;  // the stream's audio frame it begins with
  std::uint64_t frames = 0;       // frames in it, once it has ended
};

class Chain {
 public:
  Chain(std::unique_ptr<Bytes> file, Stream stream);

  // Walks the headers on until the walk has passed byte `until` (or the file ends). A frame whose
  // successor does not follow ends its run (its bytes may be damaged too); the next run starts at
  // the next header that matches and is followed by another. With a stated count the first gap
  // walks the whole file and places every run by the count (see the top of this file).
  void walk_until(std::int64_t until);
  // Walks on until the walk has passed the stream's frame `frame` (or the file ends).
  void walk_past_frame(std::uint64_t frame);
  [[nodiscard]] const std::vector<Run>& runs() const noexcept { return runs_; }
  [[nodiscard]] bool done() const noexcept { return done_; }
  [[nodiscard]] const Stream& stream() const noexcept { return stream_; }
  // The byte of frame `offset` of run `run`, walking there first; none past the run's end.
  [[nodiscard]] std::optional<std::int64_t> frame_byte(std::size_t run, std::uint64_t offset);

 private:
  struct Mark {
    std::size_t run;
    std::uint64_t offset;  // frames from the run's first
    std::int64_t byte;
  };
  void step();
  [[nodiscard]] std::uint32_t header_at(std::int64_t at);  // 0 past the end
  [[nodiscard]] std::uint32_t length_at(std::int64_t at);  // frame length there, 0 if no frame
  [[nodiscard]] bool followed(std::int64_t at, std::uint32_t length);
  void place_by_count();
  [[nodiscard]] double percent_at(std::int64_t at) const;  // of the duration, by the table of contents

  std::unique_ptr<Bytes> file_;
  std::int64_t size_ = 0;
  Stream stream_;
  std::vector<Run> runs_;
  std::vector<Mark> marks_;  // every kMarkEvery-th frame of each run, in walk order
  std::int64_t at_ = 0;      // the next header of the walk
  std::uint64_t index_ = 0;  // its frame of the stream
  bool done_ = false;
  bool whole_ = false;     // the walk has gone through the whole file, at its first gap
  bool tail_cut_ = false;  // the file ends inside a frame
  // The block of the file the header reads come from.
  std::vector<std::uint8_t> block_;
  std::int64_t block_at_ = -1;
};

// The stream's frame count by the rule above: its stated count, else the count of a walk of
// `chain` to the file's end (runs placed as the walk places them).
[[nodiscard]] std::uint64_t stream_frames(Chain& chain);
// The stream's length in output frames: stream_frames' samples less a LAME tag's delay and padding.
[[nodiscard]] std::uint64_t length(Chain& chain);

}  // namespace ks_core::mpeg
