// ks_daw/nav.hpp: the navigation step made after a spot, as the settings and the spot command
// carry it.
#pragma once

#include <expected>
#include <string_view>

#include "ks_core/json_write.hpp"

namespace ks_daw::nav {

// JSON "none", "down", "up", "right": stay, the next audio track below or above, or the cursor
// past the new clip.
enum class AfterSpot { none, down, up, right };

[[nodiscard]] std::string_view name(AfterSpot a) noexcept;
void write(ks_core::json::Writer& w, AfterSpot a);
// A name or {"name": null}: wrong_type for any other form, invalid_value listing the four names
// in the order above for an unknown one.
[[nodiscard]] std::expected<AfterSpot, ks_core::json::JsonError> after_spot_from_json(const ks_core::json::Value& v);

}  // namespace ks_daw::nav

namespace ks_daw {
using nav::AfterSpot;
}
