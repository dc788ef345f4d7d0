// ks_glossary/morph.hpp: Snowball stems, so that шаг, шаги and шагов compare as one word. The
// glossary stems every form when it is built, the full-text index stems the Russian words of
// every file it indexes, and did-you-mean stems the query term.
// Both functions are safe from any number of threads at once: each thread keeps its own pair of
// stemmers (a Snowball stemmer object holds per-call state), made on that thread's first call.
#pragma once

#include <string>
#include <string_view>

namespace ks_glossary::morph {

// The stem of one word: the search key of the trimmed word, through the Russian stemmer when it
// holds a Cyrillic letter (U+0400..U+052F), else through the English (Porter2) one. "" for an
// empty or blank word. Should a stemmer be unavailable, the search key itself is returned.
[[nodiscard]] std::string stem(std::string_view word);

// stem() of a word whose search key is `key` (text::search_key of the trimmed word), without
// making the key again: the glossary's build has it already.
[[nodiscard]] std::string stem_of_key(std::string key);

// The distinct stems (of at least 2 characters) of the Russian words of `text`, in order of first
// appearance, joined by single spaces. Words are split at every non-alphanumeric character, so
// хай-хэт is two words; words without a Cyrillic letter are skipped. "" when none remain.
[[nodiscard]] std::string russian_stems(std::string_view text);

}  // namespace ks_glossary::morph
