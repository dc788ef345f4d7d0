#include "ks_daw/protools/transport.hpp"

#include <charconv>
#include <system_error>

namespace ks_daw::protools::transport {

std::chrono::nanoseconds effective_limit(std::uint32_t command, std::chrono::nanoseconds limit) noexcept {
  constexpr std::chrono::nanoseconds fades_floor = std::chrono::seconds(15);
  if (command == commands::create_fades_based_on_preset && limit < fades_floor) return fades_floor;
  return limit;
}

std::string seconds_text(std::chrono::nanoseconds limit) {
  // Whole seconds and the nanoseconds beyond them, each made single precision before adding,
  // so that 15.5 s reads 15.5 and not a neighbour of it.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const auto nanos = (limit - whole).count();
  const float seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos) / 1e9F;
  // Fixed notation without a precision is the shortest text that reads back as the same float.
  char buf[128];
  const auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (r.ec != std::errc()) return "?";
  return std::string(buf, r.ptr);
}

std::string timeout_detail(std::uint32_t command, std::chrono::nanoseconds limit) {
  return std::string(commands::name(command)) + " без ответа дольше " + seconds_text(limit) + " с";
}

}  // namespace ks_daw::protools::transport
