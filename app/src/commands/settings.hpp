// commands/settings.hpp: the settings page's read and write, "get_settings" and "save_settings".
// Both run their store work on the blocking pool. A save replaces the whole record (the argument
// as the record's own reader takes it, missing keys at their defaults, no legacy migration)
// except "afterSpot", "exportFolder" and "joystickWindow", which keep their stored values; it writes
// "settings.json", pushes the saved record into the running services, re-installs the global
// joystick keys only when they changed, and announces the record to every window with
// "settings://changed". The answer and the event carry the same saved, sanitised record.
//
// Two saves may overlap: the store makes each replacement and file write whole and the last one
// wins, while the event of the earlier one may reach the pages after that of the later one.
#pragma once

#include <functional>
#include <optional>

#include "contract/dto.hpp"

namespace kestrun::run {
class App;
class Bodies;
}  // namespace kestrun::run
namespace kestrun::state {
class AppState;
}

namespace kestrun::commands {

void register_settings_commands(run::Bodies& bodies);

// The two calls a save makes outside the store, replaceable for tests.
struct SettingsCalls {
  // The keys in the store before the save; none when they cannot be read (the keys are then
  // installed again whatever was saved). Called on a runtime worker.
  std::function<std::optional<dto::GlobalJoystick>(state::AppState&)> current_keys;
  // Installs the global joystick keys of the saved record; its outcome goes into the state's
  // global-key status, never into the answer. Called on a runtime worker after the save.
  std::function<void(run::App&, state::AppState&, const dto::GlobalJoystick&)> apply_keys;
};
// The program's own: the store's copy, and the key installation.
[[nodiscard]] const SettingsCalls& standard_settings_calls();
// Puts `calls` in place for every later save (nullptr: the standard ones again); returns the
// earlier. For tests; `calls` must outlive the saves that use it.
const SettingsCalls* set_settings_calls(const SettingsCalls* calls) noexcept;

}  // namespace kestrun::commands
