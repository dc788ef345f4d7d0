#include "ks_glossary/translit.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "ks_core/text.hpp"
#include "ks_glossary/morph.hpp"
#include "ks_glossary/words.hpp"

namespace ks_glossary::translit {
namespace {

namespace text = ks_core::text;

constexpr std::size_t kVariantLimit = 256;
constexpr std::size_t kSuggestions = 3;

// The Latin options of а..я (U+0430..U+044F) in the order tried; ъ and ь are dropped.
struct Options {
  std::array<std::string_view, 5> list;
  std::size_t count;
};
constexpr std::array<Options, 32> kTable = {{
    {{"a"}, 1},                         // а
    {{"b"}, 1},                         // б
    {{"v", "w"}, 2},                    // в
    {{"g"}, 1},                         // г
    {{"d"}, 1},                         // д
    {{"e", "ye"}, 2},                   // е
    {{"zh", "j"}, 2},                   // ж
    {{"z"}, 1},                         // з
    {{"i", "ee", "y", "ey", "ie"}, 5},  // и
    {{"y", "i"}, 2},                    // й
    {{"k", "c", "ck"}, 3},              // к
    {{"l"}, 1},                         // л
    {{"m"}, 1},                         // м
    {{"n"}, 1},                         // н
    {{"o", "a"}, 2},                    // о
    {{"p"}, 1},                         // п
    {{"r"}, 1},                         // р
    {{"s", "c"}, 2},                    // с
    {{"t"}, 1},                         // т
    {{"u", "oo"}, 2},                   // у
    {{"f", "ph"}, 2},                   // ф
    {{"h", "kh"}, 2},                   // х
    {{"ts", "c"}, 2},                   // ц
    {{"ch"}, 1},                        // ч
    {{"sh"}, 1},                        // ш
    {{"sch", "shch"}, 2},               // щ
    {{""}, 1},                          // ъ
    {{"y", "i"}, 2},                    // ы
    {{""}, 1},                          // ь
    {{"e", "a"}, 2},                    // э
    {{"yu", "u"}, 2},                   // ю
    {{"ya", "a"}, 2},                   // я
}};
constexpr Options kYo = {{"yo", "e"}, 2};  // ё

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(text::next_code_point(s, pos));
  return out;
}

template <class T>
char32_t at(std::basic_string_view<T> s, std::size_t i) noexcept {
  return static_cast<char32_t>(static_cast<std::make_unsigned_t<T>>(s[i]));
}

// Optimal string alignment with three rows; `rows` is scratch space kept by the caller.
template <class A, class B>
std::optional<std::size_t> osa(std::basic_string_view<A> a, std::basic_string_view<B> b, std::size_t max,
                               std::vector<std::size_t>& rows) {
  const std::size_t la = a.size(), lb = b.size();
  if ((la > lb ? la - lb : lb - la) > max) return std::nullopt;
  rows.assign(3 * (lb + 1), 0);
  std::size_t* two = rows.data();
  std::size_t* one = two + (lb + 1);
  std::size_t* cur = one + (lb + 1);
  for (std::size_t j = 0; j <= lb; ++j) one[j] = j;
  for (std::size_t i = 1; i <= la; ++i) {
    cur[0] = i;
    std::size_t row_min = i;
    const char32_t ai = at(a, i - 1);
    for (std::size_t j = 1; j <= lb; ++j) {
      const char32_t bj = at(b, j - 1);
      std::size_t v = std::min({one[j] + 1, cur[j - 1] + 1, one[j - 1] + (ai == bj ? 0 : 1)});
      if (i > 1 && j > 1 && ai == at(b, j - 2) && at(a, i - 2) == bj) v = std::min(v, two[j - 2] + 1);
      cur[j] = v;
      row_min = std::min(row_min, v);
    }
    if (row_min > max) return std::nullopt;
    std::swap(two, one);
    std::swap(one, cur);  // one: the row just filled; cur: the oldest, to be overwritten
  }
  const std::size_t d = one[lb];
  if (d > max) return std::nullopt;
  return d;
}

// The smallest osa() distance within `max` between `word` and any of `variants` (sorted, none
// empty), or nullopt. Sorted variants that share a prefix share the table rows of that prefix,
// and once a row's minimum exceeds `max` every variant extending that prefix is skipped: the row
// minimum never falls in later rows, so each would have stopped there on its own too. The answer
// is what osa() gives for each variant separately, taking the smallest.
std::optional<std::size_t> nearest(std::span<const std::u32string> variants, std::size_t deepest, std::string_view word,
                                   std::size_t max, std::vector<std::size_t>& rows) {
  const std::size_t lb = word.size(), width = lb + 1;
  rows.resize((deepest + 1) * width);
  for (std::size_t j = 0; j <= lb; ++j) rows[j] = j;
  std::optional<std::size_t> best;
  const std::u32string* prev = nullptr;  // the variant whose prefix rows 1..valid hold
  std::size_t valid = 0;
  std::size_t dead = std::numeric_limits<std::size_t>::max();  // prefix length of prev past `max`
  for (const auto& v : variants) {
    std::size_t shared = 0;
    if (prev != nullptr) {
      const std::size_t limit = std::min({valid, prev->size(), v.size()});
      while (shared < limit && (*prev)[shared] == v[shared]) ++shared;
    }
    if (shared >= dead) continue;
    dead = std::numeric_limits<std::size_t>::max();
    prev = &v;
    valid = shared;
    for (std::size_t i = shared + 1; i <= v.size(); ++i) {
      const std::size_t* one = &rows[(i - 1) * width];
      std::size_t* cur = &rows[i * width];
      cur[0] = i;
      std::size_t row_min = i;
      const char32_t ai = v[i - 1];
      for (std::size_t j = 1; j <= lb; ++j) {
        const char32_t bj = at(word, j - 1);
        std::size_t x = std::min({one[j] + 1, cur[j - 1] + 1, one[j - 1] + (ai == bj ? 0 : 1)});
        if (i > 1 && j > 1 && ai == at(word, j - 2) && v[i - 2] == bj)
          x = std::min(x, rows[(i - 2) * width + j - 2] + 1);
        cur[j] = x;
        row_min = std::min(row_min, x);
      }
      valid = i;
      if (row_min > max) {
        dead = i;
        break;
      }
    }
    if (dead != std::numeric_limits<std::size_t>::max()) continue;
    const std::size_t d = rows[v.size() * width + lb];
    if (d <= max && (!best || d < *best)) best = d;
  }
  return best;
}

std::size_t allowed_distance(std::size_t chars) noexcept {
  if (chars < 4) return 0;
  if (chars <= 5) return 1;
  if (chars <= 9) return 2;
  return 3;
}

}  // namespace

Vocabulary::Vocabulary(std::span<const std::pair<std::string, std::int64_t>> words) {
  std::unordered_map<std::string, std::uint32_t> sums;
  for (const auto& [raw, count] : words) {
    std::string word = raw;
    bool latin = word.size() >= 3;
    for (auto& c : word) {
      c = ks_core::text::ascii_lower(c);
      if (c < 'a' || c > 'z') latin = false;
    }
    if (!latin) continue;
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    const auto add = static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, kMax));
    auto& sum = sums[std::move(word)];
    sum = add > kMax - sum ? kMax : sum + add;  // a sum past the 32-bit range stays at its top
  }
  words_.reserve(sums.size());
  for (auto& [word, frequency] : sums) words_.push_back(Word{word, frequency});
  std::sort(words_.begin(), words_.end(), [](const Word& a, const Word& b) { return a.text < b.text; });
  for (std::uint32_t n = 0; n < words_.size(); ++n)
    by_initial_[static_cast<std::size_t>(words_[n].text.front() - 'a')].push_back(n);
}

std::vector<std::string> latin_variants(std::string_view word) {
  const std::string f = text::fold(detail::trim(word));
  std::vector<std::string> list{std::string()};
  std::vector<std::string> next;
  for (std::size_t pos = 0; pos < f.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_code_point(f, pos);
    Options own{};
    const Options* options = nullptr;
    if (c >= 0x0430 && c <= 0x044F) {
      options = &kTable[c - 0x0430];
    } else if (c == 0x0451) {
      options = &kYo;
    } else if (text::is_alphanumeric(c)) {
      own = Options{{std::string_view(f).substr(start, pos - start)}, 1};
      options = &own;
    } else {
      continue;
    }
    next.clear();
    for (std::size_t o = 0; o < options->count && next.size() < kVariantLimit; ++o)
      for (std::size_t t = 0; t < list.size() && next.size() < kVariantLimit; ++t)
        next.push_back(list[t] + std::string(options->list[o]));
    list.swap(next);
  }
  std::erase_if(list, [](const std::string& s) { return s.empty(); });
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::optional<std::size_t> distance(std::string_view a, std::string_view b, std::size_t max) {
  const std::u32string ca = code_points(a), cb = code_points(b);
  std::vector<std::size_t> rows;
  return osa(std::u32string_view(ca), std::u32string_view(cb), max, rows);
}

std::vector<std::string> Vocabulary::suggest(std::string_view word) const {
  const std::string k = text::search_key(detail::trim(word));
  const std::size_t k_chars = detail::char_count(k);
  if (!text::has_cyrillic(k) || k_chars < 3) return {};
  std::vector<std::pair<std::string, std::size_t>> candidates{{k, k_chars}};
  std::string s = morph::stem(k);
  if (const std::size_t s_chars = detail::char_count(s); s != k && s_chars >= 5)
    candidates.emplace_back(std::move(s), s_chars);

  constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();
  using Reached = std::array<std::uint32_t, 2>;  // smallest distance through the term, through its stem
  std::unordered_map<std::uint32_t, Reached> reached;
  std::vector<std::size_t> rows;
  for (std::size_t which = 0; which < candidates.size(); ++which) {
    const std::size_t allowed = allowed_distance(candidates[which].second);
    std::vector<std::u32string> variants;
    for (const auto& variant : latin_variants(candidates[which].first)) variants.push_back(code_points(variant));
    // Which variant reaches a word does not matter, only the smallest distance: group the
    // variants by first letter and let them share the rows of common prefixes.
    std::sort(variants.begin(), variants.end());
    for (auto group = variants.begin(); group != variants.end();) {
      const char32_t first = group->front();
      const auto end =
          std::find_if(group, variants.end(), [first](const std::u32string& v) { return v.front() != first; });
      const std::span<const std::u32string> same(group, end);
      group = end;
      if (first < U'a' || first > U'z') continue;  // the vocabulary holds only words of a-z
      std::size_t shortest = same.front().size(), deepest = 0;
      for (const auto& v : same) {
        shortest = std::min(shortest, v.size());
        deepest = std::max(deepest, v.size());
      }
      for (const auto n : by_initial_[first - U'a']) {
        const std::size_t length = words_[n].text.size();  // a-z only: bytes are characters
        if (length + allowed < shortest || length > deepest + allowed) continue;
        const auto d = nearest(same, deepest, words_[n].text, allowed, rows);
        if (!d) continue;
        auto it = reached.try_emplace(n, Reached{kNever, kNever}).first;
        it->second[which] = std::min(it->second[which], static_cast<std::uint32_t>(*d));
      }
    }
  }
  if (reached.empty()) return {};

  Reached best{kNever, kNever};
  for (const auto& [n, pair] : reached) best = std::min(best, pair);
  std::vector<std::uint32_t> kept;
  for (const auto& [n, pair] : reached)
    if (pair == best) kept.push_back(n);
  std::sort(kept.begin(), kept.end(), [this](std::uint32_t a, std::uint32_t b) {
    if (words_[a].frequency != words_[b].frequency) return words_[a].frequency > words_[b].frequency;
    return words_[a].text < words_[b].text;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < kSuggestions; ++i) out.push_back(words_[kept[i]].text);
  return out;
}

}  // namespace ks_glossary::translit
