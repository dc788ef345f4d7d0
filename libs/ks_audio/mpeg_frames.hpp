// ks_audio/mpeg_frames.hpp: the Layer III frame chain of an MP3 file, read from its frame headers
// alone. mpg123 gives up resyncing after 1 KiB of garbage and its timestamps hide lost frames;
// walking the headers tells where each undamaged run of frames lies in the file and, from the
// byte distance across the damage, at which frame of the stream it begins. Internal to ks_audio.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "ks_audio/file.hpp"

namespace ks_audio::detail::mpeg {

// What the first frame tells about the whole stream.
struct Stream {
  std::uint32_t key = 0;  // the header bits every frame shares: version, layer, rate, mono or not
  std::uint32_t samples_per_frame = 0;
  std::int64_t first_audio = 0;  // the first audio frame's byte: past ID3v2 and a Xing/Info frame
  // Frames the gapless decode drops at the start: the LAME tag's encoder delay and mpg123's own
  // 529; 0 without a tag (nothing is dropped then).
  std::uint64_t skip = 0;
  // A VBR stream's Xing tag: its count of audio frames (0: it tells none) and its table of
  // contents (`has_toc`), entry i the byte at i% of the duration in 256ths of `toc_bytes` bytes
  // from `toc_base`, the tag frame's own byte.
  std::uint64_t frames = 0;
  bool has_toc = false;
  std::array<std::uint8_t, 100> toc{};
  std::int64_t toc_base = 0;
  std::int64_t toc_bytes = 0;
};

// The stream of an MP3 file, or none when it does not start with a Layer III frame.
[[nodiscard]] std::optional<Stream> probe(File& file);

// An unbroken run of frames: each header matches the stream and the next one follows it.
struct Run {
  std::int64_t begin = 0;          // byte of its first frame
  std::int64_t end = INT64_MAX;    // byte past its last frame; INT64_MAX while the walk is in it
  std::uint64_t first_frame = 0;   // the stream's audio frame it begins with
  std::uint64_t frames = 0;        // frames in it, once it has ended
};

class Chain {
 public:
  Chain(File file, Stream stream);

  // Walks the headers on until the walk has passed byte `until` (or the file ends). A frame whose
  // successor does not follow ends its run (its bytes may be damaged too); the next run starts at
  // the next header that matches and is followed by another, placed by the byte distance at the
  // mean frame size so far. The mean misplaces it in a VBR stream: when the stream tells its frame
  // count, the first gap walks the whole file, and the frames lost in all gaps are what the count
  // leaves, shared by the duration each gap spans.
  void walk_until(std::int64_t until);
  // Walks on until the walk has passed the stream's frame `frame` (or the file ends).
  void walk_past_frame(std::uint64_t frame);
  [[nodiscard]] const std::vector<Run>& runs() const noexcept { return runs_; }
  [[nodiscard]] bool done() const noexcept { return done_; }
  [[nodiscard]] const Stream& stream() const noexcept { return stream_; }

 private:
  void step();
  [[nodiscard]] std::uint32_t length_at(std::int64_t at);  // frame length there, 0 if no frame
  [[nodiscard]] bool followed(std::int64_t at, std::uint32_t length);
  void place_by_count();
  [[nodiscard]] double percent_at(std::int64_t at) const;  // of the duration, by the table of contents

  File file_;
  Stream stream_;
  std::vector<Run> runs_;
  std::int64_t at_ = 0;         // the next header of the walk
  std::uint64_t index_ = 0;     // its frame of the stream
  bool done_ = false;
  bool whole_ = false;  // the walk has gone through the whole file, at its first gap
};

}  // namespace ks_audio::detail::mpeg
