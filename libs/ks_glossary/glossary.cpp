#include "ks_glossary/glossary.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "ks_core/text.hpp"
#include "ks_glossary/builtin.hpp"
#include "ks_glossary/morph.hpp"
#include "ks_glossary/words.hpp"

namespace ks_glossary {
namespace {

namespace text = ks_core::text;

constexpr std::size_t kExpandLimit = 32;

void write_list(ks_core::json::Writer& w, const std::vector<std::string>& forms) {
  w.begin_array();
  for (const auto& form : forms) w.string(form);
  w.end_array();
}

// One of the user's pairs with the key it is filed under; lists of them are in key order, one
// pair per key.
struct UserPair {
  std::string_view key;
  const Pair* pair;
};

}  // namespace

// A large user glossary is mostly its entries: everything else is kept flat, in a few arrays of
// numbers and views, rather than in maps and strings of its own per form (a quarter of the memory
// and time per pair of the node-based layout).
struct Glossary::Data {
  Data() = default;
  Data(const Data&) = delete;  // the views below point into this very value
  Data& operator=(const Data&) = delete;

  // The search key and the stem of one trimmed form. The key is a view of the entry's own form
  // when it is that form (any folded form without ё), else of a string in `owned`; a stem that
  // begins its key is a view of that prefix, else of `owned`.
  struct Form {
    std::string_view key;
    std::string_view stem;
  };
  // One entry under one stem. A stem index is sorted by a hash of the stem (integers compare
  // faster than strings that share their first letters), then entry number, then stem; the stems
  // of one hash are told apart when they are read.
  struct Posting {
    std::uint32_t hash;
    std::uint32_t form;  // a form of the entry with that stem
    std::uint32_t entry;
  };
  // An element of `user` with this bit names an element of user_only.
  static constexpr std::uint32_t kOnly = std::uint32_t{1} << 31;

  std::vector<Entry> entries;
  std::vector<Form> forms;              // all entries' forms, entry by entry, Russian then English
  std::vector<std::uint32_t> ru_begin;  // per entry, and one past the last: its first Russian form
  std::vector<std::uint32_t> en_begin;  // per entry: its first English form (one past its Russian)
  std::vector<Posting> ru_index;        // hidden entries left out
  std::vector<Posting> en_index;
  std::deque<std::string> owned;  // never resized in the middle, so views of its strings hold
  // The user's pairs in key order: the number of the entry that shows the pair with its own forms,
  // or kOnly with the index of a pair no entry shows (one that hides a built-in pair or does
  // nothing) in user_only.
  std::vector<std::uint32_t> user;
  std::vector<Pair> user_only;
  std::size_t term_count = 0;

  [[nodiscard]] std::span<const Form> ru_forms(std::uint32_t n) const {
    return {forms.data() + ru_begin[n], forms.data() + en_begin[n]};
  }
  [[nodiscard]] std::span<const Form> en_forms(std::uint32_t n) const {
    return {forms.data() + en_begin[n], forms.data() + ru_begin[n + 1]};
  }
  // The postings of `stem`'s hash, in ascending entry order; those of another stem with the same
  // hash are among them (see has_stem).
  [[nodiscard]] static std::span<const Posting> reached(const std::vector<Posting>& index, std::string_view stem) {
    const auto hash = hash_of(stem);
    const auto [first, last] = std::equal_range(index.begin(), index.end(), Posting{hash, 0, 0},
                                                [](const Posting& a, const Posting& b) { return a.hash < b.hash; });
    return {first, last};
  }
  [[nodiscard]] bool has_stem(const Posting& p, std::string_view stem) const { return forms[p.form].stem == stem; }
  [[nodiscard]] static std::uint32_t hash_of(std::string_view stem) noexcept {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(stem));
  }
};

namespace {

// Whether `user` is the user's pairs `g` was built from.
bool built_from(const Glossary::Data& g, std::span<const UserPair> user) {
  if (user.size() != g.user.size()) return false;
  for (std::size_t i = 0; i < user.size(); ++i) {
    const Pair& p = *user[i].pair;
    const auto u = g.user[i];
    if ((u & Glossary::Data::kOnly) != 0) {
      if (g.user_only[u & ~Glossary::Data::kOnly] != p) return false;
    } else if (const Entry& e = g.entries[u]; e.ru != p.ru || e.en != p.en) {
      return false;
    }
  }
  return true;
}

// Entries: every built-in pair in order, then the user's own in key order. Then the forms of
// every entry, the two stem indexes and the count of distinct keys.
std::shared_ptr<const Glossary::Data> make(std::span<const Pair> builtin, std::span<const UserPair> user) {
  using Data = Glossary::Data;
  auto data = std::make_shared<Data>();
  Data& g = *data;
  const auto mine = [user](std::string_view key) -> std::size_t {
    const auto at = std::lower_bound(user.begin(), user.end(), key,
                                     [](const UserPair& u, std::string_view k) { return u.key < k; });
    return at != user.end() && at->key == key ? static_cast<std::size_t>(at - user.begin()) : user.size();
  };
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::vector<std::uint32_t> shown(user.size(), kNone);  // the entry that shows user pair i
  std::vector<bool> has_builtin(user.size(), false);
  g.entries.reserve(builtin.size() + user.size());
  for (const auto& pair : builtin) {
    const std::size_t i = mine(pair.key());
    const auto n = static_cast<std::uint32_t>(g.entries.size());
    if (i == user.size()) {
      g.entries.push_back(Entry{pair.ru, pair.en, Origin::builtin});
      continue;
    }
    has_builtin[i] = true;
    const Pair& own = *user[i].pair;
    if (own.en.empty()) {
      g.entries.push_back(Entry{pair.ru, pair.en, Origin::hidden});
      continue;
    }
    g.entries.push_back(Entry{own.ru, own.en, Origin::edited});
    if (shown[i] == kNone) shown[i] = n;
  }
  g.user.reserve(user.size());
  for (std::size_t i = 0; i < user.size(); ++i) {
    const Pair& own = *user[i].pair;
    if (!has_builtin[i] && !own.en.empty()) {
      shown[i] = static_cast<std::uint32_t>(g.entries.size());
      g.entries.push_back(Entry{own.ru, own.en, Origin::user});
    }
    if (shown[i] != kNone) {
      g.user.push_back(shown[i]);
    } else {
      g.user.push_back(Data::kOnly | static_cast<std::uint32_t>(g.user_only.size()));
      g.user_only.push_back(own);
    }
  }

  // The entries are complete and never change again: views of their forms hold from here on.
  std::size_t form_count = 0;
  for (const auto& entry : g.entries) form_count += entry.ru.size() + entry.en.size();
  g.forms.reserve(form_count);
  g.ru_begin.reserve(g.entries.size() + 1);
  g.en_begin.reserve(g.entries.size());
  const auto add_forms = [&g](const std::vector<std::string>& list) {
    for (const auto& form : list) {
      std::string key = text::search_key(detail::trim(form));
      std::string stem = morph::stem_of_key(key);
      const std::string_view k = key == form ? std::string_view(form) : g.owned.emplace_back(std::move(key));
      const std::string_view s = k.starts_with(stem) ? k.substr(0, stem.size()) : g.owned.emplace_back(std::move(stem));
      g.forms.push_back(Data::Form{k, s});
    }
  };
  std::size_t ru_shown = 0, en_shown = 0;
  for (const auto& entry : g.entries) {
    g.ru_begin.push_back(static_cast<std::uint32_t>(g.forms.size()));
    add_forms(entry.ru);
    g.en_begin.push_back(static_cast<std::uint32_t>(g.forms.size()));
    add_forms(entry.en);
    if (entry.origin == Origin::hidden) continue;
    ru_shown += entry.ru.size();
    en_shown += entry.en.size();
  }
  g.ru_begin.push_back(static_cast<std::uint32_t>(g.forms.size()));

  std::vector<std::pair<std::size_t, std::string_view>> terms;  // hash first: see Posting
  terms.reserve(ru_shown + en_shown);
  g.ru_index.reserve(ru_shown);
  g.en_index.reserve(en_shown);
  for (std::uint32_t n = 0; n < g.entries.size(); ++n) {
    if (g.entries[n].origin == Origin::hidden) continue;
    for (std::uint32_t f = g.ru_begin[n]; f < g.en_begin[n]; ++f)
      g.ru_index.push_back({Data::hash_of(g.forms[f].stem), f, n});
    for (std::uint32_t f = g.en_begin[n]; f < g.ru_begin[n + 1]; ++f)
      g.en_index.push_back({Data::hash_of(g.forms[f].stem), f, n});
    for (std::uint32_t f = g.ru_begin[n]; f < g.ru_begin[n + 1]; ++f) terms.emplace_back(std::hash<std::string_view>{}(g.forms[f].key), g.forms[f].key);
  }
  const auto sort_index = [&g](std::vector<Data::Posting>& index) {
    const auto stem = [&g](const Data::Posting& p) { return g.forms[p.form].stem; };
    std::sort(index.begin(), index.end(), [&](const Data::Posting& a, const Data::Posting& b) {
      if (a.hash != b.hash) return a.hash < b.hash;
      if (a.entry != b.entry) return a.entry < b.entry;
      return stem(a) < stem(b);
    });
    // One posting per stem and entry: two forms of one entry with one stem reach it once.
    const auto last = std::unique(index.begin(), index.end(), [&](const Data::Posting& a, const Data::Posting& b) {
      return a.hash == b.hash && a.entry == b.entry && stem(a) == stem(b);
    });
    index.erase(last, index.end());
    index.shrink_to_fit();
  };
  sort_index(g.ru_index);
  sort_index(g.en_index);
  std::sort(terms.begin(), terms.end());
  g.term_count = static_cast<std::size_t>(std::unique(terms.begin(), terms.end()) - terms.begin());
  return data;
}

}  // namespace

Glossary::Glossary() {
  static const auto empty = std::make_shared<const Data>();
  data_ = empty;
}

std::size_t Glossary::term_count() const noexcept { return data_->term_count; }
const std::vector<Entry>& Glossary::entries() const noexcept { return data_->entries; }

Glossary::UserPairs Glossary::user_pairs() const {
  const Data& g = *data_;
  UserPairs out;
  for (const auto u : g.user) {
    Pair pair = (u & Data::kOnly) != 0 ? g.user_only[u & ~Data::kOnly] : Pair{g.entries[u].ru, g.entries[u].en};
    std::string key = pair.key();
    out.emplace_hint(out.end(), std::move(key), std::move(pair));
  }
  return out;
}

std::string_view origin_text(Origin origin) noexcept {
  switch (origin) {
    case Origin::builtin: return "builtin";
    case Origin::user: return "user";
    case Origin::edited: return "edited";
    case Origin::hidden: return "hidden";
  }
  return "builtin";
}

void write_json(ks_core::json::Writer& w, const Entry& entry) {
  w.begin_object();
  w.key("ru");
  write_list(w, entry.ru);
  w.key("en");
  write_list(w, entry.en);
  w.key("origin").string(origin_text(entry.origin));
  w.end_object();
}

Glossary Glossary::with_builtin() {
  static const Glossary* const builtin = new Glossary(build(builtin_pairs(), {}));  // never freed
  return *builtin;
}

Glossary Glossary::with_user(std::span<const Pair> user_pairs) {
  std::vector<std::string> keys;
  keys.reserve(user_pairs.size());
  for (const auto& pair : user_pairs) keys.push_back(pair.key());
  std::vector<UserPair> sorted;
  sorted.reserve(user_pairs.size());
  for (std::size_t i = 0; i < user_pairs.size(); ++i) sorted.push_back({keys[i], &user_pairs[i]});
  std::stable_sort(sorted.begin(), sorted.end(), [](const UserPair& a, const UserPair& b) { return a.key < b.key; });
  std::vector<UserPair> user;  // the last of each key: later pairs win
  user.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    if (i + 1 == sorted.size() || sorted[i + 1].key != sorted[i].key) user.push_back(sorted[i]);
  sorted = {};
  if (user.empty()) return with_builtin();
  // Every catalogue connection of the process builds the glossary of the same stored pairs: the
  // last build is shared while any copy of it lives, so a large glossary is built and held once.
  // Held during the build, so a second caller waits for the first's and takes it.
  static std::mutex last_mutex;
  static std::weak_ptr<const Data> last;
  const std::lock_guard lock(last_mutex);
  if (auto shared = last.lock(); shared && built_from(*shared, user)) return Glossary(std::move(shared));
  Glossary built(make(builtin_pairs(), user));
  last = built.data_;
  return built;
}

Glossary Glossary::build(std::span<const Pair> builtin, const UserPairs& user) {
  std::vector<UserPair> list;
  list.reserve(user.size());
  for (const auto& [key, pair] : user) list.push_back({key, &pair});
  return Glossary(make(builtin, list));
}

Glossary::Found Glossary::find(std::string_view query, std::size_t limit) const {
  const Data& g = *data_;
  const auto& entries = g.entries;
  const std::string q = text::search_key(detail::trim(query));
  const std::string s = morph::stem(query);
  const bool by_stem = detail::char_count(s) >= 3;
  const auto matches = [&](const Data::Form& form) { return form.key.starts_with(q) || (by_stem && form.stem == s); };

  std::vector<std::uint32_t> hits;
  for (std::uint32_t n = 0; n < entries.size(); ++n) {
    const auto all = std::span(g.forms).subspan(g.ru_begin[n], g.ru_begin[n + 1] - g.ru_begin[n]);
    if (q.empty() || std::any_of(all.begin(), all.end(), matches)) hits.push_back(n);
  }
  const auto sort_key = [&g](std::uint32_t n) -> std::string_view {
    const auto ru = g.ru_forms(n);
    return ru.empty() ? std::string_view() : ru.front().key;
  };
  std::stable_sort(hits.begin(), hits.end(), [&](std::uint32_t a, std::uint32_t b) {
    const bool a_builtin = entries[a].origin == Origin::builtin, b_builtin = entries[b].origin == Origin::builtin;
    if (a_builtin != b_builtin) return b_builtin;
    return sort_key(a) < sort_key(b);
  });

  Found found;
  found.total = hits.size();
  hits.resize(std::min(hits.size(), limit));
  found.matches.reserve(hits.size());
  for (const auto n : hits) found.matches.push_back(&entries[n]);
  return found;
}

std::vector<std::string> Glossary::expand(std::string_view word) const {
  const Data& g = *data_;
  std::string f = text::fold(detail::trim(word));
  if (f.empty()) return {};
  const bool russian = text::has_cyrillic(f);
  const std::string stem = morph::stem(f);
  const auto hit = Data::reached(russian ? g.ru_index : g.en_index, stem);

  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen{};
  std::string own_key = text::search_key(f);
  seen.insert(own_key);
  out.push_back(std::move(f));
  if (hit.empty()) return out;

  const auto add_forms = [&](bool english) {
    for (const auto& posting : hit) {
      if (!g.has_stem(posting, stem)) continue;
      const auto n = posting.entry;
      const auto& stored = english ? g.entries[n].en : g.entries[n].ru;
      const auto keys = english ? g.en_forms(n) : g.ru_forms(n);
      for (std::size_t i = 0; i < stored.size(); ++i) {
        if (out.size() >= kExpandLimit) return;
        if (seen.insert(keys[i].key).second) out.push_back(stored[i]);
      }
    }
  };
  add_forms(false);
  if (russian) add_forms(true);
  return out;
}

std::vector<std::string> Glossary::translations(std::string_view input) const {
  const Data& g = *data_;
  const auto& entries = g.entries;
  std::vector<std::string> out;
  std::unordered_set<std::string_view> listed;  // views into entries
  std::vector<bool> seen(entries.size(), false);
  for (const auto word : detail::split_words(input)) {
    if (!text::has_cyrillic(word)) continue;
    // As in the full-text rows' stems: a shorter stem (о, and ой with it) is no word of its own,
    // and forms reached through a stem the row does not hold could never be recomputed.
    const std::string s = morph::stem(word);
    if (detail::char_count(s) < 2) continue;
    for (const auto& posting : Data::reached(g.ru_index, s)) {
      if (!g.has_stem(posting, s)) continue;
      const auto n = posting.entry;
      if (seen[n]) continue;
      seen[n] = true;
      for (const auto& form : entries[n].en)
        if (listed.insert(form).second) out.push_back(form);
    }
  }
  return out;
}

}  // namespace ks_glossary
