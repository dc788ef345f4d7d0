// ks_core/testing/test_data.hpp: where a test binary finds its library's fixtures. CTest passes
// the folder in KS_TEST_DATA, so the compiled tests carry no absolute path of the checkout (and
// a fresh clone elsewhere still hits the compiler cache).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace ks_core::testing {

// <KS_TEST_DATA>/<name>; a binary started without it (not through ctest) stops with a message.
inline std::filesystem::path test_data(std::string_view name = {}) {
  const char* folder = std::getenv("KS_TEST_DATA");
  if (folder == nullptr || *folder == '\0') {
    std::fputs("KS_TEST_DATA is not set: run the tests through ctest, or set it to the library's tests/data\n", stderr);
    std::abort();
  }
  return name.empty() ? std::filesystem::path(folder) : std::filesystem::path(folder) / name;
}

}  // namespace ks_core::testing
