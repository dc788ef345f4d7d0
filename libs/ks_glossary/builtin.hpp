// ks_glossary/builtin.hpp: the built-in glossary text, compiled into the program byte for byte
// from glossary.tsv at build time, and what the process makes of it. The catalogue stores the
// text's fingerprint to tell whether its full-text rows were built with the glossary now in use.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ks_glossary/pair.hpp"

namespace ks_glossary {

// The embedded text, exactly as in the source tree ("" when the build had no glossary.tsv).
// Lives for the whole process.
[[nodiscard]] std::string_view builtin_text() noexcept;

// FNV-1a, 64 bits (offset basis 0xcbf29ce484222325, prime 0x100000001b3), over the bytes in order.
[[nodiscard]] std::uint64_t fingerprint(std::string_view bytes) noexcept;

// fingerprint(builtin_text()), computed once.
[[nodiscard]] std::uint64_t builtin_fingerprint() noexcept;

// The valid pairs of the built-in text in line order (refused lines dropped without a report).
// Read once per process on first use, safe under concurrent first use, never freed.
[[nodiscard]] const std::vector<Pair>& builtin_pairs();

}  // namespace ks_glossary
