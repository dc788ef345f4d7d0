// libFuzzer needs edge coverage, and g++ offers only -fsanitize-coverage=trace-pc (one call per
// basic block, no counters). This maps each caller address onto an 8-bit counter table that is
// registered with libFuzzer as if the compiler had made it. Compiled without coverage itself.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 18;
alignas(64) std::uint8_t g_counters[kCounters];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kCounters); }
} g_register;

}  // namespace

extern "C" __attribute__((no_sanitize_address, visibility("default"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  g_counters[(pc ^ (pc >> 18)) & (kCounters - 1)]++;
}

// g++ also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" __attribute__((visibility("default"))) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((visibility("default"))) void __sanitizer_cov_trace_cmpd(double, double) {}
