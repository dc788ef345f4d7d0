// The benchmark binaries' main: benchmark's own, except that a benchmark stopped with an error
// fails the run (and `make bench`).
#include "ks_core/testing/bench_main.hpp"

int main(int argc, char** argv) { return ks_core::testing::run_benchmarks(argc, argv); }
