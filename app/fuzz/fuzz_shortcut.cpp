// Arbitrary bytes as a saved shortcut text: the parser and the display form never fail; a text
// that parses names the same shortcut when written back from its parts; for valid UTF-8 (all the
// settings reader lets through) the display form stays valid and every problem the check finds
// reads back as a coded message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keys/hotkeys.hpp"
#include "ks_core/message.hpp"
#include "ks_core/text.hpp"
#include "platform/shortcuts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = kestrun::platform::parse_shortcut(text)) {
    const auto again = kestrun::platform::parse_shortcut(kestrun::platform::shortcut_text(*parsed));
    if (!again || again->id() != parsed->id()) std::abort();
  }
  const std::string shown = kestrun::hotkeys::pretty(text);
  // The settings reader gives only valid UTF-8: the rest is only checked not to crash.
  if (!ks_core::text::is_valid_utf8(text)) return 0;
  if (!ks_core::text::is_valid_utf8(shown)) std::abort();
  kestrun::dto::GlobalJoystick keys;
  keys.up = keys.down = keys.left = keys.right = text;
  for (const auto& problem : kestrun::hotkeys::check(keys).problems)
    if (!ks_core::UiMessage::read(problem)) std::abort();
  return 0;
}
