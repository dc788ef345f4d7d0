// bench_main.hpp: runs the benchmarks of a benchmark binary, and fails the run when one of them
// stops with an error (SkipWithError): a benchmark that cannot run is a broken benchmark, not a
// missing figure. For binaries with a main of their own; the others link ks_bench_main.
#pragma once

#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

namespace ks_core::testing {

// The console's report, counting the runs that stopped with an error.
class FailingReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.error_occurred) ++failed_;
    ConsoleReporter::ReportRuns(runs);
  }
  [[nodiscard]] int failed() const { return failed_; }

 private:
  int failed_ = 0;
};

// benchmark's own main, with the reporter above: 1 when a benchmark failed.
inline int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FailingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.failed() > 0) {
    std::fprintf(stderr, "%d benchmark(s) stopped with an error\n", reporter.failed());
    return 1;
  }
  return 0;
}

}  // namespace ks_core::testing
