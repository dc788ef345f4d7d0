#include "ks_glossary/glossary.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "ks_core/text.hpp"
#include "ks_glossary/builtin.hpp"
#include "ks_glossary/morph.hpp"
#include "ks_glossary/words.hpp"

namespace ks_glossary {
namespace {

namespace text = ks_core::text;

constexpr std::size_t kExpandLimit = 32;

void add_number(std::unordered_map<std::string, std::vector<std::uint32_t>>& index, const std::string& stem,
                std::uint32_t n) {
  auto& list = index[stem];
  if (list.empty() || list.back() != n) list.push_back(n);  // entries arrive in ascending order
}

void write_list(ks_core::json::Writer& w, const std::vector<std::string>& forms) {
  w.begin_array();
  for (const auto& form : forms) w.string(form);
  w.end_array();
}

}  // namespace

struct Glossary::Data {
  // Per entry: the search key and the stem of each trimmed form, Russian then English in the
  // entry's order, computed once when the glossary is built.
  struct Form {
    std::string key;
    std::string stem;
  };
  struct Forms {
    std::vector<Form> ru;
    std::vector<Form> en;
  };
  using StemIndex = std::unordered_map<std::string, std::vector<std::uint32_t>>;

  std::vector<Entry> entries;
  std::vector<Forms> forms;  // parallel to entries
  StemIndex ru_index;        // stem -> ascending entry numbers; hidden entries left out
  StemIndex en_index;
  UserPairs user;
  std::size_t term_count = 0;
};

Glossary::Glossary() {
  static const auto empty = std::make_shared<const Data>();
  data_ = empty;
}

std::size_t Glossary::term_count() const noexcept { return data_->term_count; }
const std::vector<Entry>& Glossary::entries() const noexcept { return data_->entries; }
const Glossary::UserPairs& Glossary::user_pairs() const noexcept { return data_->user; }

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
  UserPairs user;
  for (const auto& pair : user_pairs) user.insert_or_assign(pair.key(), pair);
  if (user.empty()) return with_builtin();
  // Every catalogue connection of the process builds the glossary of the same stored pairs: the
  // last build is shared while any copy of it lives, so a large glossary is built and held once.
  // Held during the build, so a second caller waits for the first's and takes it.
  static std::mutex last_mutex;
  static std::weak_ptr<const Data> last;
  const std::lock_guard lock(last_mutex);
  if (auto shared = last.lock(); shared && shared->user == user) return Glossary(std::move(shared));
  Glossary built = build(builtin_pairs(), std::move(user));
  last = built.data_;
  return built;
}

Glossary Glossary::build(std::span<const Pair> builtin, UserPairs user) {
  auto data = std::make_shared<Data>();
  Data& g = *data;
  g.entries.reserve(builtin.size() + user.size());
  std::unordered_set<std::string> builtin_keys;
  for (const auto& pair : builtin) {
    std::string key = pair.key();
    const auto mine = user.find(key);
    builtin_keys.insert(std::move(key));
    if (mine == user.end()) g.entries.push_back(Entry{pair.ru, pair.en, Origin::builtin});
    else if (!mine->second.en.empty()) g.entries.push_back(Entry{mine->second.ru, mine->second.en, Origin::edited});
    else g.entries.push_back(Entry{pair.ru, pair.en, Origin::hidden});
  }
  for (const auto& [key, pair] : user) {
    if (pair.en.empty() || builtin_keys.contains(key)) continue;
    g.entries.push_back(Entry{pair.ru, pair.en, Origin::user});
  }

  const auto forms_of = [](const std::vector<std::string>& list) {
    std::vector<Data::Form> out;
    out.reserve(list.size());
    for (const auto& form : list) out.push_back(Data::Form{text::search_key(detail::trim(form)), morph::stem(form)});
    return out;
  };
  std::unordered_set<std::string_view> terms;  // views into g.forms, which is not resized below
  g.forms.reserve(g.entries.size());
  for (const auto& entry : g.entries) g.forms.push_back(Data::Forms{forms_of(entry.ru), forms_of(entry.en)});
  for (std::uint32_t n = 0; n < g.entries.size(); ++n) {
    if (g.entries[n].origin == Origin::hidden) continue;
    for (const auto& form : g.forms[n].ru) {
      add_number(g.ru_index, form.stem, n);
      terms.insert(form.key);
    }
    for (const auto& form : g.forms[n].en) {
      add_number(g.en_index, form.stem, n);
      terms.insert(form.key);
    }
  }
  g.term_count = terms.size();
  g.user = std::move(user);
  return Glossary(std::move(data));
}

Glossary::Found Glossary::find(std::string_view query, std::size_t limit) const {
  const auto& entries = data_->entries;
  const auto& forms = data_->forms;
  const std::string q = text::search_key(detail::trim(query));
  const std::string s = morph::stem(query);
  const bool by_stem = detail::char_count(s) >= 3;
  const auto matches = [&](const Data::Form& form) { return form.key.starts_with(q) || (by_stem && form.stem == s); };

  std::vector<std::uint32_t> hits;
  for (std::uint32_t n = 0; n < entries.size(); ++n) {
    const auto& f = forms[n];
    if (q.empty() || std::any_of(f.ru.begin(), f.ru.end(), matches) || std::any_of(f.en.begin(), f.en.end(), matches))
      hits.push_back(n);
  }
  const auto sort_key = [&forms](std::uint32_t n) -> std::string_view {
    return forms[n].ru.empty() ? std::string_view() : std::string_view(forms[n].ru.front().key);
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
  const auto& entries = data_->entries;
  const auto& forms = data_->forms;
  std::string f = text::fold(detail::trim(word));
  if (f.empty()) return {};
  const bool russian = text::has_cyrillic(f);
  const auto& index = russian ? data_->ru_index : data_->en_index;
  const auto hit = index.find(morph::stem(f));

  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen{};
  std::string own_key = text::search_key(f);
  seen.insert(own_key);
  out.push_back(std::move(f));
  if (hit == index.end()) return out;

  const auto add_forms = [&](bool english) {
    for (const auto n : hit->second) {
      const auto& stored = english ? entries[n].en : entries[n].ru;
      const auto& keys = english ? forms[n].en : forms[n].ru;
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
  const auto& entries = data_->entries;
  const auto& ru_index = data_->ru_index;
  std::vector<std::string> out;
  std::unordered_set<std::string_view> listed;  // views into entries
  std::vector<bool> seen(entries.size(), false);
  for (const auto word : detail::split_words(input)) {
    if (!text::has_cyrillic(word)) continue;
    // As in the full-text rows' stems: a shorter stem (о, and ой with it) is no word of its own,
    // and forms reached through a stem the row does not hold could never be recomputed.
    const std::string s = morph::stem(word);
    if (detail::char_count(s) < 2) continue;
    const auto hit = ru_index.find(s);
    if (hit == ru_index.end()) continue;
    for (const auto n : hit->second) {
      if (seen[n]) continue;
      seen[n] = true;
      for (const auto& form : entries[n].en)
        if (listed.insert(form).second) out.push_back(form);
    }
  }
  return out;
}

}  // namespace ks_glossary
