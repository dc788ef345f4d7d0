#include "ks_daw/nav.hpp"

#include <array>

#include "ks_core/json.hpp"

namespace ks_daw::nav {

namespace {
constexpr std::array<std::string_view, 4> kNames = {"none", "down", "up", "right"};
}  // namespace

std::string_view name(AfterSpot a) noexcept { return kNames[static_cast<std::size_t>(a)]; }

void write(ks_core::json::Writer& w, AfterSpot a) { w.string(name(a)); }

std::expected<AfterSpot, ks_core::json::JsonError> after_spot_from_json(const ks_core::json::Value& v) {
  return ks_core::json::enum_value<AfterSpot>(v, "afterSpot", kNames);
}

}  // namespace ks_daw::nav
