// Arbitrary bytes as an audio file: the first byte picks the extension, the rest is the file.
// Goes through meta::read and meta::read_picture exactly as a scan does, so the own chunk
// readers, the ID3 chunk's picture and the TagLib path all see the bytes. The Ogg tail reader
// also gets every input directly, since the scan only asks it once TagLib has taken the file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "ks_media/meta.hpp"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("ks-fuzz-header-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr const char* kNames[] = {"DOORWood_x.wav", "a.aif", "a.flac", "a.mp3",
                                           "a.ogg",          "a.m4a", "a.aifc", "a.bwf"};
  if (size == 0) return 0;
  const auto path = folder() / kNames[data[0] % std::size(kNames)];
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const auto facts = ks_index::meta::read(path);
  // What the reader promises: markers sorted without two at one position, and a picture that
  // lies inside the file.
  for (std::size_t i = 1; i < facts.markers.size(); ++i)
    if (facts.markers[i - 1].at >= facts.markers[i].at) std::abort();
  if (facts.picture) {
    if (const auto* range = std::get_if<ks_index::pictures::InFile>(&facts.picture->source)) {
      if (range->offset + range->length > size - 1) std::abort();
      if (!facts.picture->load(path)) std::abort();
    }
  }
  (void)ks_index::meta::read_picture(path);
  ks_index::pictures::MemoryReader bytes(std::span(data + 1, size - 1));
  if (const auto ogg = ks_index::meta::ogg_length(bytes); ogg && ogg->sample_rate == 0) std::abort();
  return 0;
}
