/*
 * Reduces words to Snowball stems by way of their search keys. stem trims a word, makes its key
 * and hands it to stem_of_key, which picks the calling thread's Russian or English stemmer.
 * russian_stems runs stem over the Cyrillic words of a text and joins the distinct results.
 */
#include "ks_glossary/morph.hpp"

#include <libstemmer.h>

#include <algorithm>
#include <climits>
#include <string>
#include <unordered_set>

#include "ks_core/text.hpp"
#include "ks_glossary/words.hpp"

namespace ks_glossary::morph {
namespace {

// One pair per thread: sb_stemmer keeps its working buffers inside the object, so sharing one
// between threads corrupts results. Freed when the thread ends.
struct Stemmers {
  sb_stemmer* russian = sb_stemmer_new("russian", "UTF_8");
  sb_stemmer* english = sb_stemmer_new("english", "UTF_8");
  Stemmers() = default;
  Stemmers(const Stemmers&) = delete;
  Stemmers& operator=(const Stemmers&) = delete;
  ~Stemmers() {
    sb_stemmer_delete(russian);
    sb_stemmer_delete(english);
  }
};

Stemmers& thread_stemmers() {
  thread_local Stemmers stemmers;
  return stemmers;
}

}  // namespace

std::string stem(std::string_view word) { return stem_of_key(ks_core::text::search_key(detail::trim(word))); }

std::string stem_of_key(std::string key) {
  // The library takes the length as an int, so a longer key comes back unstemmed; an empty key has
  // no stem to find.
  if (key.empty() || key.size() > static_cast<std::size_t>(INT_MAX)) return key;
  auto& stemmers = thread_stemmers();
  sb_stemmer* const stemmer = ks_core::text::has_cyrillic(key) ? stemmers.russian : stemmers.english;
  if (stemmer == nullptr) return key;
  const sb_symbol* const out =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(key.data()), static_cast<int>(key.size()));
  if (out == nullptr) return key;  // out of memory inside the stemmer
  const int length = sb_stemmer_length(stemmer);
  // The result lies in the stemmer's own buffer, which the next call on this thread may overwrite,
  // so it is copied out here.
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(std::max(length, 0)));
}

std::string russian_stems(std::string_view text) {
  std::string out;
  std::unordered_set<std::string> kept;
  for (const auto word : detail::split_words(text)) {
    if (!ks_core::text::has_cyrillic(word)) continue;
    std::string s = stem(word);
    if (detail::char_count(s) < 2 || kept.contains(s)) continue;
    if (!out.empty()) out += ' ';
    out += s;
    // Moved only after the append above, since s may be empty once it is moved from.
    kept.insert(std::move(s));
  }
  return out;
}

}  // namespace ks_glossary::morph
