// ks_core/clock.hpp: time sources shared by the libraries.
#pragma once

#include <cstdint>

namespace ks_core::clock {

// Milliseconds on a monotonic clock (from an arbitrary origin); never smaller than an earlier
// result, from any thread.
[[nodiscard]] std::uint64_t monotonic_ms() noexcept;

// Wall-clock time as Unix seconds, 0 when the clock stands before 1970.
[[nodiscard]] std::int64_t unix_seconds() noexcept;
// Wall-clock time as signed milliseconds since the Unix epoch.
[[nodiscard]] std::int64_t unix_millis() noexcept;

}  // namespace ks_core::clock
