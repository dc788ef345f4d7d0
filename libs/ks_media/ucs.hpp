// ks_media/ucs.hpp: the Universal Category System identifier that sound-effects file names start
// with (DOORWood_Creak_01). The metadata reader asks for it when a file carries no CatID of its
// own; the result fills the CatID, category and subcategory of the file's metadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ks_index::ucs {

struct CatIdMatch {
  std::string cat_id;  // as written in the file name, case kept
  std::optional<std::string> category;
  std::optional<std::string> subcategory;
  friend bool operator==(const CatIdMatch&, const CatIdMatch&) = default;
};

// `stem` is the file name without its extension, in NFC. The text before the first "_" is a
// CatID when it is 3 to 12 ASCII letters or digits and starts with two capital letters; its
// category and subcategory come from the built-in table (compared case-insensitively), and a
// CatID the table does not know comes back without them. Any other stem gives nullopt.
[[nodiscard]] std::optional<CatIdMatch> from_file_name(std::string_view stem);

}  // namespace ks_index::ucs
