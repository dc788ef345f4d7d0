// contract/build_info.hpp: the constants that describe this build to the page and to the start-up log.
// One place, so the backend description and the start-up line never disagree.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrun::build {

inline constexpr std::string_view kAppVersion = "1.0.0-beta.6";
inline constexpr std::string_view kBuildCommit = "e8c6687";
inline constexpr std::string_view kPtslSdk = "2026.11";
// The page compares this with its own constant and shows a version-skew banner when they differ.
inline constexpr std::uint32_t kIpcVersion = 21;

}  // namespace kestrun::build
