// ks_daw/host_version.hpp: the version of the workstation host, also a coded-message parameter.
#pragma once

#include <cstdint>
#include <string>

namespace ks_daw {

struct HostVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t revision = 0;
  friend bool operator==(const HostVersion&, const HostVersion&) = default;
};

// "major.minor", then ".revision" only when the revision is not 0 ("2025.6", "2024.10.2").
[[nodiscard]] std::string display(const HostVersion& v);

// Parameter text for ks_core::message (found by argument-dependent lookup).
[[nodiscard]] inline std::string param_text(const HostVersion& v) { return display(v); }

}  // namespace ks_daw
