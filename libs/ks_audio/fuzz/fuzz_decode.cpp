// Arbitrary bytes as a sound file: the first byte picks the extension (or none, which leaves
// the format to the container probe), the rest is the file. The file is opened and read to the
// end in chunks, then read again across a backward and a far jump, as the preview and playback
// readers do. Work is bounded by the frames asked for, not by what the header claims.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ks_audio/decode.hpp"
#include "ks_audio/sample_source.hpp"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("ks-fuzz-decode-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return path;
}

constexpr std::uint64_t kMaxFrames = std::uint64_t{1} << 20;

// A read must never hand out more than asked, nor part of a frame.
void check_read(ks_audio::decode::Source& src, std::uint64_t from, std::uint64_t to, std::vector<float>& out) {
  if (!src.read_frames_into(from, to, out)) return;
  if (out.size() % src.channels() != 0 || out.size() / src.channels() > to - from) std::abort();
}

}  // namespace

// libsndfile 1.2.0 leaves the vorbis_info of an Ogg stream whose headers it refuses unfreed:
// not ours to fix, and it would end every run at the first such input.
extern "C" const char* __lsan_default_suppressions() { return "leak:vorbis_info_init\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr const char* kNames[] = {"a.wav", "a.bwf", "a.aif", "a.aiff", "a.aifc", "a.flac",
                                           "a.mp3", "a.ogg", "a.oga", "a.m4a",  "a"};
  if (size == 0) return 0;
  const auto path = folder() / kNames[data[0] % std::size(kNames)];
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  auto src = ks_audio::decode::Source::open(path);
  if (!src) return 0;
  if (src->channels() == 0 || src->sample_rate() == 0) std::abort();
  const std::uint64_t chunk = std::max<std::uint64_t>(1, std::uint64_t{65536} / src->channels());
  std::vector<float> out;
  std::uint64_t at = 0;
  while (at < kMaxFrames) {
    check_read(*src, at, at + chunk, out);
    if (out.size() < chunk * src->channels()) break;
    at += chunk;
  }
  const std::uint64_t end = std::min(src->frames(), kMaxFrames);
  check_read(*src, end / 3, end / 3 + chunk, out);
  check_read(*src, end / 3 + 70000, end / 3 + 70000 + chunk, out);

  // The sample-source face pads to the exact length it promised.
  auto decoded = ks_audio::DecodedSource::open(path);
  if (decoded) {
    const auto frames = std::min(decoded->props().frames, chunk);
    auto block = decoded->read_frames(0, frames);
    if (block && block->size() != frames * decoded->props().channels) std::abort();
  }
  return 0;
}
