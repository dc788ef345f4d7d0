// ks_glossary/glossary.hpp: the glossary in use, the built-in pairs merged with the user's own,
// indexed by word stems so that any inflection finds its pair. Each catalogue handle owns one
// value and replaces it with a new one whenever the user's pairs change; a value never changes
// after it is built and has no locks (one thread at a time, or copies).
//
//   auto glossary = Glossary::with_user(stored_pairs);
//   for (const auto& word : glossary.expand("шагов")) ...  // шагов, шаг, шаги, …, step, …
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/json_write.hpp"
#include "ks_glossary/pair.hpp"

namespace ks_glossary {

enum class Origin {
  builtin,  // a built-in pair the user has not touched
  user,     // the user's own pair, no built-in pair has its key
  edited,   // a built-in pair replaced by the user's pair of the same key (the user's forms)
  hidden,   // a built-in pair switched off by a user's pair of its key without English forms;
            // the entry keeps the built-in forms so the editor can show what is hidden
};

// "builtin", "user", "edited", "hidden".
[[nodiscard]] std::string_view origin_text(Origin origin) noexcept;

// One pair as the glossary shows it.
struct Entry {
  std::vector<std::string> ru;
  std::vector<std::string> en;
  Origin origin = Origin::builtin;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// {"ru":[…],"en":[…],"origin":"…"}, keys in this order.
void write_json(ks_core::json::Writer& w, const Entry& entry);

class Glossary {
 public:
  // The user's pairs by key (Pair::key()), in byte order of the key.
  using UserPairs = std::map<std::string, Pair>;

  struct Found {
    std::vector<const Entry*> matches;  // into entries(); at most `limit`
    std::size_t total = 0;              // matches before the cut
  };

  // An empty glossary (no entries); real ones come from the factories below.
  Glossary();

  // A copy of the process-wide built-in glossary, built once on first use (safe under concurrent
  // first use) from builtin_pairs().
  [[nodiscard]] static Glossary with_builtin();

  // The glossary for the user's stored pairs: later pairs win over earlier ones of the same key.
  // No pairs gives with_builtin() without stemming anything again; the same pairs as the last
  // build that still has a copy alive give that build (a comparison, no stemming; concurrent
  // callers wait for one build); otherwise a full build. Any thread; never the main one for a
  // large glossary (800,000 pairs take tens of seconds).
  [[nodiscard]] static Glossary with_user(std::span<const Pair> user_pairs);

  // Entries: every built-in pair in order (a user's pair of the same key makes it edited, or
  // hidden when it has no English form), then the user's other pairs with English forms, in key
  // order. Stems every form once (about 8 ms for the built-in glossary in a release build).
  [[nodiscard]] static Glossary build(std::span<const Pair> builtin, const UserPairs& user);

  // The entries the glossary editor lists for `text`: all entries for a blank text; otherwise
  // those with a form whose search key begins with the text's, or, when the text's stem has at
  // least 3 characters, a form of the same stem. Hidden entries are included. Touched and own
  // pairs (not builtin) come first, then by the search key of the first Russian form.
  [[nodiscard]] Found find(std::string_view text, std::size_t limit) const;

  // The folded word followed by the forms a search for it should also match: the Russian forms of
  // the pairs its stem reaches (Russian index for a word with a Cyrillic letter, English index
  // otherwise), then, for a Russian word only, their English forms. Each search key once; at most
  // 32 strings, the word included. Empty for a blank word; hidden entries are never reached.
  [[nodiscard]] std::vector<std::string> expand(std::string_view word) const;

  // The English forms of the pairs that the Russian words of `text` reach by stem, each once, in
  // order of first appearance; a word whose stem has fewer than 2 characters reaches nothing.
  // Empty for a text without Cyrillic letters.
  [[nodiscard]] std::vector<std::string> translations(std::string_view text) const;

  // Distinct search keys of the forms of all entries that are not hidden, both languages together.
  [[nodiscard]] std::size_t term_count() const noexcept;

  // Copies of a glossary share these; they live as long as any copy does.
  [[nodiscard]] const std::vector<Entry>& entries() const noexcept;

  // The user's pairs the glossary was built from, made afresh from the entries at each call (a
  // built glossary keeps no second copy of the pairs it shows).
  [[nodiscard]] UserPairs user_pairs() const;

  struct Data;  // what a build makes (entries, keys and stems of forms, stem indexes); see the .cpp

 private:
  explicit Glossary(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

  // Immutable once built, so copies share it: copying a glossary costs one reference count.
  std::shared_ptr<const Data> data_;
};

}  // namespace ks_glossary
