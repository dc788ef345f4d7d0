// Reading the arguments of a "search" call (strict parse, the checks against the command's
// entry, the typed request) beside the strict parse of the same text alone. The checks and the
// typed record should add at most half again to what the parse costs.
#include <string>

#include <benchmark/benchmark.h>

#include "contract/dispatch_args.hpp"
#include "ks_core/filter.hpp"
#include "ks_core/json.hpp"
#include "contract/requests.hpp"

namespace {

namespace run = kestrun::run;

// What the page sends while the user types: a query with a few facets, page size 200.
std::string search_call() {
  ks_core::filter::FilterSet f;
  f.query = "дверь скрип -машина \"old door\"";
  f.libraries = {1, 2, 5};
  f.folders = {"Doors/Wood", "Foley/Дерево"};
  f.sample_rates = {48000, 96000};
  f.channels = {1, 2};
  f.tags = {"interior"};
  f.starred = true;
  return R"({"request":{"filter":)" + ks_core::filter::json_text(f) +
         R"(,"sort":"relevance","dir":"desc","limit":200,"offset":0}})";
}

void BM_ParseOnly(benchmark::State& state) {
  const std::string text = search_call();
  if (!ks_core::json::parse(text)) return state.SkipWithError("the call does not parse");
  for (auto _ : state) benchmark::DoNotOptimize(ks_core::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ReadSearchArguments(benchmark::State& state) {
  const std::string text = search_call();
  const run::Entry* entry = run::find_entry("search");
  const auto once = run::read_arguments(*entry, text, false);
  if (!once || once->get<kestrun::dto::SearchRequest>("request").limit != 200)
    return state.SkipWithError("the call is not read as the page meant it");
  for (auto _ : state) benchmark::DoNotOptimize(run::read_arguments(*entry, text, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_ParseOnly);
BENCHMARK(BM_ReadSearchArguments);

}  // namespace
