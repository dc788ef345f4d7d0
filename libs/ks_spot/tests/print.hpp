// Readable failure output for the library's values in GoogleTest messages.
#pragma once

#include <ostream>

#include "ks_spot/error.hpp"

namespace ks_spot::error {
inline void PrintTo(const SpotError& e, std::ostream* os) { *os << e.display(); }
}  // namespace ks_spot::error
