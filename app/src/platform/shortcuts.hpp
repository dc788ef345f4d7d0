// platform/shortcuts.hpp: the desktop's registry of global shortcuts, keys that reach this program
// whichever program has the keyboard. A shortcut is written as text: tokens joined by "+", each
// trimmed and compared in upper case; the modifiers are "ALT"/"OPTION", "CTRL"/"CONTROL",
// "SHIFT" and the Command family ("CMD", "COMMAND", "SUPER", "CMDORCTRL", "CMDORCONTROL",
// "COMMANDORCTRL", "COMMANDORCONTROL"), and exactly one other token names the key: a W3C
// KeyboardEvent `code` ("F13", "KeyA", "Digit1", "ArrowUp", "NumpadAdd") or a short form (a
// letter, a digit, "Up", "Esc", "Num5", "-", ...). "META" is none of them: the page writes "Super".
//
// A key is a physical key, named by its Linux input code (evdev), so a desktop that maps keys to
// other symbols (F13-F20 are "XF86Tools", "XF86Launch5"... on usual X keymaps) still finds it.
//
//   const auto s = platform::parse_shortcut("Ctrl+Alt+ArrowUp");  // s->id() names it for the handler
//   registry.set_handler([](std::uint32_t id, bool pressed) { ... });
//   (void)registry.register_shortcut(*s);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::platform {

// The modifier bits of a shortcut.
enum Modifier : std::uint8_t { shift = 1, control = 2, option = 4, command = 8 };

struct Shortcut {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::uint16_t evdev = 0;     // the key's Linux input code (KEY_F13 is 183)
  std::string_view code;       // the key's W3C code name ("F13"): static storage

  [[nodiscard]] bool has(Modifier m) const noexcept { return (modifiers & m) != 0; }
  // Equal for two shortcuts exactly when their modifiers and key are equal.
  [[nodiscard]] std::uint32_t id() const noexcept { return (std::uint32_t{modifiers} << 16) | evdev; }
};

// The shortcut a text names; none when a token is neither a modifier nor a known key, when no
// token or more than one names a key, or when a token is empty ("Ctrl++K"). A modifier named
// twice counts once.
[[nodiscard]] std::optional<Shortcut> parse_shortcut(std::string_view text);

// The shortcut written back as a text the parser reads: its modifiers in a fixed order
// ("Control+Alt+Shift+Super+"), then its key's code name.
[[nodiscard]] std::string shortcut_text(const Shortcut& shortcut);

// Main thread only, every member; the handler is called there too, for each press and release of
// a registered shortcut (a held key repeats its press), with the shortcut's id.
class Shortcuts {
 public:
  using Handler = std::function<void(std::uint32_t id, bool pressed)>;
  virtual ~Shortcuts() = default;
  // Holds the shortcut for this program; the error names why not (another program holds it, no
  // desktop to ask). Registering a shortcut already held by this program succeeds.
  [[nodiscard]] virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
  // Lets go of every shortcut this program holds.
  [[nodiscard]] virtual std::expected<void, std::string> unregister_all() = 0;
  // Replaces the one handler of every registered shortcut (null: presses are dropped).
  virtual void set_handler(Handler handler) = 0;
};

}  // namespace kestrun::platform
