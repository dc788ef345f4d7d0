// The catalogue builds a glossary when it opens and again after every change of the user's
// pairs, and asks for did-you-mean words on the search path; these show what each costs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ks_core/text.hpp"
#include "ks_glossary/builtin.hpp"
#include "ks_glossary/glossary.hpp"
#include "ks_glossary/morph.hpp"
#include "ks_glossary/translit.hpp"

namespace {

using ks_glossary::Glossary;
using ks_glossary::Pair;

// A Russian word for number n, distinct for distinct n.
std::string russian_word(std::size_t n) {
  static const char* const letters[] = {"а", "б", "в", "г", "д", "е", "ж", "з", "и", "к", "л", "м", "н", "о", "п", "р"};
  std::string out = "слово";
  do {
    out += letters[n % 16];
    n /= 16;
  } while (n > 0);
  return out;
}

// A third of the pairs edit built-in pairs, a sixth hide one, the rest are the user's own.
std::vector<Pair> user_pairs(std::size_t count) {
  const auto& builtin = ks_glossary::builtin_pairs();
  std::vector<Pair> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string english = "userform" + std::to_string(i);
    if (i % 6 < 2 && !builtin.empty()) out.push_back({{builtin[(i * 7) % builtin.size()].ru.front()}, {english}});
    else if (i % 6 == 2 && !builtin.empty()) out.push_back({{builtin[(i * 11) % builtin.size()].ru.front()}, {}});
    else out.push_back({{russian_word(i), russian_word(i + 100000)}, {english, english + "s"}});
  }
  return out;
}

void BM_BuildBuiltin(benchmark::State& state) {
  const auto& pairs = ks_glossary::builtin_pairs();
  for (auto _ : state) benchmark::DoNotOptimize(Glossary::build(pairs, {}));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
}
BENCHMARK(BM_BuildBuiltin)->Unit(benchmark::kMillisecond);

// With 0 pairs this copies the prebuilt glossary; compare with BM_BuildBuiltin.
void BM_WithUser(benchmark::State& state) {
  const auto pairs = user_pairs(static_cast<std::size_t>(state.range(0)));
  (void)Glossary::with_builtin();  // the one-time build is not part of the measurement
  for (auto _ : state) benchmark::DoNotOptimize(Glossary::with_user(pairs));
}
BENCHMARK(BM_WithUser)->ArgName("pairs")->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond);

// A large imported glossary as users make them: every pair its own, one short form a side (a
// 20 MB file holds about 840,000 such lines).
std::vector<Pair> own_pairs(std::size_t count) {
  std::vector<Pair> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back({{russian_word(i)}, {"userform" + std::to_string(i)}});
  return out;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The time of a full build and the heap one built glossary holds ("heap_bytes"; run without a
// sanitizer, whose allocator mallinfo2 does not see). Each round's glossary is gone before the
// next, so no round reuses the previous build.
void BM_LargeUserGlossary(benchmark::State& state) {
  const auto pairs = own_pairs(static_cast<std::size_t>(state.range(0)));
  (void)Glossary::with_builtin();
  double held = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    const Glossary built = Glossary::with_user(pairs);
    held = static_cast<double>(heap_in_use() - before);
    benchmark::DoNotOptimize(built.term_count());
  }
  state.counters["heap_bytes"] = held;
  state.counters["bytes_per_pair"] = held / static_cast<double>(state.range(0));
}
BENCHMARK(BM_LargeUserGlossary)->ArgName("pairs")->Arg(100'000)->Arg(800'000)->Iterations(2)->Unit(benchmark::kMillisecond);

// 50,000 distinct words of 3 to 12 letters, a few real ones among them.
const ks_glossary::translit::Vocabulary& vocabulary() {
  static const auto* const v = [] {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> length(3, 12), letter(0, 25), count(1, 500);
    std::vector<std::pair<std::string, std::int64_t>> words = {{"swoosh", 40},  {"swish", 90},      {"whoosh", 120},
                                                               {"blaster", 30}, {"helicopter", 60}, {"boom", 300}};
    std::unordered_set<std::string> seen;
    for (const auto& w : words) seen.insert(w.first);
    while (words.size() < 50000) {
      std::string w;
      for (int i = length(rng); i > 0; --i) w += static_cast<char>('a' + letter(rng));
      if (seen.insert(w).second) words.emplace_back(std::move(w), count(rng));
    }
    return new ks_glossary::translit::Vocabulary(words);
  }();
  return *v;
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) (void)ks_core::text::next_code_point(s, pos);
  return n;
}

// The baseline: each variant against each word of its first letter, one distance() call each.
std::vector<std::string> plain_suggest(const ks_glossary::translit::Vocabulary& v, std::string_view term) {
  namespace translit = ks_glossary::translit;
  std::array<std::vector<std::uint32_t>, 26> by_initial;
  for (std::uint32_t n = 0; n < v.words().size(); ++n)
    by_initial[static_cast<std::size_t>(v.words()[n].text[0] - 'a')].push_back(n);
  const std::string k = ks_core::text::search_key(term);
  if (!ks_core::text::has_cyrillic(k) || chars(k) < 3) return {};
  std::vector<std::string> candidates{k};
  if (const auto s = ks_glossary::morph::stem(k); s != k && chars(s) >= 5) candidates.push_back(s);
  constexpr auto kNever = std::numeric_limits<std::size_t>::max();
  std::unordered_map<std::uint32_t, std::pair<std::size_t, std::size_t>> reached;
  for (std::size_t which = 0; which < candidates.size(); ++which) {
    const std::size_t c = chars(candidates[which]);
    const std::size_t allowed = c < 4 ? 0 : c <= 5 ? 1 : c <= 9 ? 2 : 3;
    for (const auto& variant : translit::latin_variants(candidates[which])) {
      if (variant[0] < 'a' || variant[0] > 'z') continue;
      for (const auto n : by_initial[static_cast<std::size_t>(variant[0] - 'a')]) {
        const auto d = translit::distance(variant, v.words()[n].text, allowed);
        if (!d) continue;
        auto& r = reached.try_emplace(n, kNever, kNever).first->second;
        auto& slot = which == 0 ? r.first : r.second;
        slot = std::min(slot, *d);
      }
    }
  }
  std::pair<std::size_t, std::size_t> best{kNever, kNever};
  for (const auto& [n, r] : reached) best = std::min(best, r);
  std::vector<std::uint32_t> kept;
  for (const auto& [n, r] : reached)
    if (r == best) kept.push_back(n);
  std::sort(kept.begin(), kept.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto &wa = v.words()[a], &wb = v.words()[b];
    return wa.frequency != wb.frequency ? wa.frequency > wb.frequency : wa.text < wb.text;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < 3; ++i) out.push_back(v.words()[kept[i]].text);
  return out;
}

std::vector<std::string> our_suggest(const ks_glossary::translit::Vocabulary& v, std::string_view term) {
  return v.suggest(term);
}

using SuggestFn = std::vector<std::string> (*)(const ks_glossary::translit::Vocabulary&, std::string_view);

void BM_Suggest(benchmark::State& state, SuggestFn suggest, std::string_view term) {
  const auto& v = vocabulary();
  if (v.words().size() != 50000) return state.SkipWithError("vocabulary is not 50,000 words");
  if (suggest(v, term) != plain_suggest(v, term)) return state.SkipWithError("result differs from the baseline");
  for (auto _ : state) benchmark::DoNotOptimize(suggest(v, term));
}
#define KS_SUGGEST(name, term)                                                                                       \
  BENCHMARK_CAPTURE(BM_Suggest, name##_plain, plain_suggest, std::string_view(term))->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(BM_Suggest, name, our_suggest, std::string_view(term))->Unit(benchmark::kMicrosecond)
KS_SUGGEST(svush, "свуш");
KS_SUGGEST(blastery, "бластеры");
KS_SUGGEST(helikopter, "хеликоптер");  // 10 letters: 3 errors allowed, 256 variants
KS_SUGGEST(kiiiii, "киииии");          // 256 variants

}  // namespace
