// ks_glossary/words.hpp: the small text steps the glossary modules share (trimming, character
// counts, splitting a text into words). Internal to ks_glossary; callers elsewhere use ks_core.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "ks_core/text.hpp"

namespace ks_glossary::detail {

using ks_core::text::trim;

// The number of Unicode characters (code points; an invalid byte counts as one).
[[nodiscard]] std::size_t char_count(std::string_view text) noexcept;

// The pieces of `text` between characters that are not alphanumeric (Unicode Alphabetic or
// Numeric), empty pieces dropped; views into `text`. Hyphens, apostrophes and underscores split.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);

}  // namespace ks_glossary::detail
