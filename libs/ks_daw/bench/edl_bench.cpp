// The session text reader against the least any reader of the export must do: splitting the
// text into lines. Both run over one export of 10,000 clip rows on the asked track, with a
// second track of 1,000 rows before it that the reader must pass over.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ks_daw/edl.hpp"

namespace {

std::string track_section(std::string_view name, std::size_t rows, std::uint64_t first) {
  std::string out = "TRACK NAME:\t" + std::string(name) +
                    "\nCOMMENTS:\t\nUSER DELAY:\t0 Samples\n"
                    "CHANNEL \tEVENT   \tCLIP NAME                     \tSTART TIME    \tEND TIME      \t"
                    "DURATION      \tSTATE\n";
  for (std::size_t i = 0; i < rows; ++i) {
    const auto start = first + i * 48000;
    const bool fade = i % 10 == 0;
    out += "1       \t" + std::to_string(i + 1) + "       \t" +
           (fade ? "(fade in)" : "Door_Slam_" + std::to_string(i)) + "                  \t" + std::to_string(start) +
           "         \t" + std::to_string(start + (fade ? 960 : 24000)) + "         \t24000         \tUnmuted\n";
  }
  return out;
}

const std::string& export_text() {
  static const std::string text = "SESSION NAME:\tФильм\nSAMPLE RATE:\t48000.000000\n\nT R A C K  L I S T I N G\n" +
                                  track_section("Фон", 1000, 0) + "\n\n" + track_section("SFX 1", 10000, 480000);
  return text;
}

// The baseline: every line as a view, as a caller that splits first would start.
std::size_t split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines.size();
}

void BM_SplitLines(benchmark::State& state) {
  const auto& text = export_text();
  for (auto _ : state) benchmark::DoNotOptimize(split_lines(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SplitLines);

void BM_Boundaries(benchmark::State& state) {
  const auto& text = export_text();
  if (ks_daw::edl::boundaries(text, "SFX 1").size() != 20000)
    return state.SkipWithError("the export does not read as 10,000 clips");
  for (auto _ : state) benchmark::DoNotOptimize(ks_daw::edl::boundaries(text, "SFX 1"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Boundaries);

}  // namespace
