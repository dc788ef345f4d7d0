// settled_cache.hpp: waits for the preview service's first step on its cache folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace kestrun::testing {

// The preview service's pass thread brings the cache folder to the current format (creating it
// and its "FORMAT" file) whenever it first gets to run, and writes nothing there unasked after
// that. A test that takes the folder away waits for that step, or the folder, or the file inside
// it, comes back in the middle of the removal. The folder, for convenience.
inline std::filesystem::path settled_cache_folder(const std::filesystem::path& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(folder / "FORMAT") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(std::filesystem::exists(folder / "FORMAT")) << "the cache was not brought to its format";
  return folder;
}

}  // namespace kestrun::testing
