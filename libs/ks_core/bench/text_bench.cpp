// search_key and to_nfc run inside the catalogue's collation and over every scanned name, so the
// quick-check path (text already in NFC) must be the cheap one.
#include <benchmark/benchmark.h>

#include <string>

#include "ks_core/text.hpp"

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A typical file name in each form.
const std::string kAscii = repeat("Door_Slam_Metal_Heavy_01 ", 4);
const std::string kCyrillicNfc = repeat("Шаги_по_снегу_ёлка_01 ", 4);
const std::string kCyrillicNfd = repeat("Шаги_по_снегу_е\xCC\x88лка_01 ", 4);  // ё decomposed

const std::string& input(std::int64_t which) { return which == 0 ? kAscii : which == 1 ? kCyrillicNfc : kCyrillicNfd; }

void BM_ToNfc(benchmark::State& state) {
  const auto& s = input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ks_core::text::to_nfc(s));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}

void BM_SearchKey(benchmark::State& state) {
  const auto& s = input(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ks_core::text::search_key(s));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}

// 0: ASCII, 1: Cyrillic in NFC, 2: Cyrillic in NFD.
BENCHMARK(BM_ToNfc)->ArgName("input")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_SearchKey)->ArgName("input")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
