// command_frames.hpp: reading the binary frames the preview commands answer, and listening to the
// virtual output of a command host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "ks_core/testing/tools.hpp"

namespace kestrun::testing {

// The length of a binary frame's JSON header (its first four bytes, little-endian).
inline std::size_t header_length(const std::vector<std::uint8_t>& frame) {
  std::uint32_t length = 0;
  for (int i = 3; i >= 0 && frame.size() >= 4; --i) length = (length << 8) | frame[static_cast<std::size_t>(i)];
  return length;
}

// The JSON header of a binary frame.
inline nlohmann::json header(const std::vector<std::uint8_t>& frame) {
  const std::size_t length = header_length(frame);
  if (frame.size() < 4 + length || length == 0) return nlohmann::json();
  return nlohmann::json::parse(std::string(reinterpret_cast<const char*>(frame.data()) + 4, length));
}

// Where a frame's arrays begin: after the header and its padding to a multiple of 8.
inline std::size_t arrays_start(const std::vector<std::uint8_t>& frame) { return (4 + header_length(frame) + 7) / 8 * 8; }

// The bytes of a frame's arrays.
inline std::size_t arrays_size(const std::vector<std::uint8_t>& frame) {
  const std::size_t start = arrays_start(frame);
  return frame.size() >= start ? frame.size() - start : 0;
}

// Pumps the output until a block sounds to its end; its last sample.
inline float sounding(CommandHost& host) {
  std::vector<float> block;
  const bool sounded = ks_test::wait_until([&] {
    block = host.audio().pump(256);
    return block[block.size() - 1] != 0.0f && block[block.size() - 2] != 0.0f;
  });
  if (sounded) return block.back();
  ADD_FAILURE() << "no block sounded to its end";
  return 0.0f;
}

}  // namespace kestrun::testing
