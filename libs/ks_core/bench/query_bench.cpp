// Every search parses the search box text, and so does the emptiness test of each filter set; a
// pasted text of many thousand words must cost time in proportion to its length.
#include <benchmark/benchmark.h>

#include <string>

#include "ks_core/query.hpp"

namespace {

// `words` words, each distinct when `distinct`, otherwise eight words repeated; every fifth one
// excluded.
std::string query_text(std::int64_t words, bool distinct) {
  std::string out;
  for (std::int64_t i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    if (i % 5 == 4) out += '-';
    out += "word" + std::to_string(distinct ? i : i % 8);
  }
  return out;
}

void BM_Parse(benchmark::State& state, bool distinct) {
  const std::string text = query_text(state.range(0), distinct);
  const auto q = ks_core::query::parse(text);
  // Repeated: each of the eight words is both included and excluded somewhere in the text.
  const std::size_t want = distinct ? static_cast<std::size_t>(state.range(0)) : 16;
  if (q.include.size() + q.exclude.size() != want) return state.SkipWithError("unexpected term count");
  for (auto _ : state) benchmark::DoNotOptimize(ks_core::query::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_Parse, distinct, true)
    ->ArgName("words")
    ->Arg(16)
    ->Arg(256)
    ->Arg(4000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, repeated, false)->ArgName("words")->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
