// The shortcut texts the global keys are saved as: which parse and into what, and the identifier
// that tells two shortcuts apart.
#include "platform/shortcuts.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using kestrun::platform::Modifier;
using kestrun::platform::parse_shortcut;

constexpr std::uint8_t kCtrlAlt = Modifier::control | Modifier::option;

TEST(ParseShortcut, ReadsModifiersAndOneKeyByItsCodeOrShortForm) {
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> modifiers;  // nullopt: refused
    std::string_view code;
    std::uint16_t evdev;
  };
  const Case cases[] = {
      {"F13", 0, "F13", 183},
      {"f20", 0, "F20", 190},
      {"F24", 0, "F24", 194},
      {"Control+Alt+KeyP", kCtrlAlt, "KeyP", 25},
      {" ctrl + option + up ", kCtrlAlt, "ArrowUp", 103},
      {"Shift+Digit7", Modifier::shift, "Digit7", 8},
      {"Alt+7", Modifier::option, "Digit7", 8},
      {"Ctrl+k", Modifier::control, "KeyK", 37},
      {"Super+Num5", Modifier::command, "Numpad5", 76},
      {"CommandOrControl+Esc", Modifier::command, "Escape", 1},
      {"Ctrl+-", Modifier::control, "Minus", 12},
      {"Ctrl+Ctrl+Space", Modifier::control, "Space", 57},  // a modifier named twice counts once
      {"Ctrl+\u3000NumpadAdd\u00a0", Modifier::control, "NumpadAdd", 78},  // Unicode white space is trimmed
      {"Meta+K", std::nullopt, {}, 0},  // the page writes Super
      {"Ctrl+Blorp", std::nullopt, {}, 0},
      {"Ctrl+", std::nullopt, {}, 0},
      {"Ctrl++K", std::nullopt, {}, 0},
      {"Ctrl+Alt", std::nullopt, {}, 0},  // no key
      {"KeyA+KeyB", std::nullopt, {}, 0},
      {"ControlLeft", std::nullopt, {}, 0},  // a modifier key is no shortcut's key
      {"", std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_shortcut(c.text);
    if (!c.modifiers) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->modifiers, *c.modifiers);
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->evdev, c.evdev);
  }
}

TEST(ParseShortcut, TheIdIsEqualExactlyForEqualModifiersAndKey) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"Ctrl+Alt+ArrowUp", "alt+control+up", true},
      {"Cmd+K", "Super+KeyK", true},
      {"F13", "Shift+F13", false},
      {"Ctrl+KeyA", "Alt+KeyA", false},
      {"Ctrl+Digit1", "Ctrl+Numpad1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    const auto a = parse_shortcut(c.a);
    const auto b = parse_shortcut(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id() == b->id(), c.same);
  }
}

}  // namespace
