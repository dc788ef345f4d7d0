// ks_spot/naming.hpp: names of new renders, which never take the place of an existing file. A
// render is called after its source: a cleaned stem, "_KS", a running number of at least three
// digits and ".wav" ("Door Slam 01_KS004.wav"). The number continues after the highest one in the
// folder for that stem; a name is taken when the file or its hidden twin ("." + name +
// ".ks-part", a render still being written) exists.
//
// Nothing is locked: a name is free when it is checked. Whoever puts a file under it must do so
// without replacing one that appeared since (no_replace.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ks_spot/error.hpp"

namespace ks_spot::naming {

// Numbers run from 1 to this one.
inline constexpr std::uint32_t kLastIndex = 100000;
// The suffix of a file still being written.
inline constexpr std::string_view kPartSuffix = ".ks-part";
// The longest stem sanitize_stem returns, in bytes: with "." + stem + "_KS" + six digits + "." +
// a four-letter extension + ".ks-part", the longest name built on a stem fits the 255 bytes a
// file name may have.
inline constexpr std::size_t kMaxStemBytes = 232;

// The cleaned stem of a file name: its last component without the extension (a name whose only
// dot leads stays whole; "", "/", "." and ".." and names ending in them, or a stem that is not
// UTF-8, are taken whole), in NFC, with each of " * / : < > ? \ | and every control character
// replaced by "_", white space and dots trimmed from both ends, then at most 120 characters and
// at most kMaxStemBytes bytes, cut between characters. "sound" when nothing is left.
[[nodiscard]] std::string sanitize_stem(std::string_view name);

// "{stem}_KS{n}.{ext}", n zero-padded to three digits.
[[nodiscard]] std::string final_name(std::string_view stem, std::uint32_t n, std::string_view ext);
// The hidden twin of a final path: "." + its name + ".ks-part", in the same folder.
[[nodiscard]] std::filesystem::path part_path(const std::filesystem::path& final_path);

// Whether anything (a file, a folder, a link, dangling too) has this name; a failing query
// counts as no.
[[nodiscard]] bool name_taken(const std::filesystem::path& path);

// The highest n for which the folder holds "{stem}_KS{n}.wav" (any number of digits, exactly
// ".wav") or its part twin. Names are compared as lossy UTF-8 in NFC, the stem byte for byte;
// numbers beyond 32 bits are skipped. 0 when there is none or the folder cannot be listed.
[[nodiscard]] std::uint32_t highest_index(const std::filesystem::path& folder, std::string_view stem);

// highest_index with any extension: "{stem}_KS{n}" then the end of the name or "." and anything,
// so that copies of different formats share one numbering.
[[nodiscard]] std::uint32_t highest_index_any_extension(const std::filesystem::path& folder, std::string_view stem);

struct FreeName {
  std::filesystem::path final_path;
  std::filesystem::path part_path;
  std::uint32_t number = 0;  // the n of the name
};

// The first free name after highest_index, and after `after`, for the cleaned stem of `name`:
// `after` is the number of a name found taken when it was to be created. Fails only with io
// "в папке {folder} уже есть рендер «{stem}» под номером 100000" once the numbers run out.
[[nodiscard]] std::expected<FreeName, SpotError> next_free(const std::filesystem::path& folder, std::string_view name,
                                                           std::uint32_t after = 0);

}  // namespace ks_spot::naming
