// Readable failure output for the library's values in GoogleTest messages.
#pragma once

#include <ostream>

#include "ks_core/json_write.hpp"
#include "ks_daw/error.hpp"
#include "ks_daw/spotter.hpp"

namespace ks_daw::error {
inline void PrintTo(const DawError& e, std::ostream* os) { *os << e.display(); }
}  // namespace ks_daw::error

namespace ks_daw::spotter {
inline void PrintTo(const SpotFadeSettings& s, std::ostream* os) { *os << s.to_json(); }
}  // namespace ks_daw::spotter

namespace ks_core::json {
inline void PrintTo(const JsonError& e, std::ostream* os) { *os << e.display(); }
}  // namespace ks_core::json
