/*
 * Turns the text of a shortcut into modifier bits plus one physical key, and back again. Parsing
 * cuts the text at each "+", normalises each piece and tries it as a modifier before trying it as
 * a key. Writing back takes the key's name from the parsed shortcut, which came from the key
 * table, so the output parses to an equal shortcut. The tables are constant and no state is kept
 * between calls.
 */
#include "platform/shortcuts.hpp"

#include <string>
#include <utility>

#include "ks_core/text.hpp"

namespace kestrun::platform {
namespace {

// The names are views of string literals, so a Shortcut can carry one without owning it and
// without a lifetime to watch.
struct Key {
  std::string_view code;  // the W3C name, as the page writes it
  std::uint16_t evdev;
};

// The keys a shortcut may name: every W3C `code` of a standard keyboard's physical keys, less the
// modifier keys themselves, with the Linux input code of each (linux/input-event-codes.h).
constexpr Key kKeys[] = {
    {"Escape", 1},          {"Digit1", 2},          {"Digit2", 3},        {"Digit3", 4},
    {"Digit4", 5},          {"Digit5", 6},          {"Digit6", 7},        {"Digit7", 8},
    {"Digit8", 9},          {"Digit9", 10},         {"Digit0", 11},       {"Minus", 12},
    {"Equal", 13},          {"Backspace", 14},      {"Tab", 15},          {"KeyQ", 16},
    {"KeyW", 17},           {"KeyE", 18},           {"KeyR", 19},         {"KeyT", 20},
    {"KeyY", 21},           {"KeyU", 22},           {"KeyI", 23},         {"KeyO", 24},
    {"KeyP", 25},           {"BracketLeft", 26},    {"BracketRight", 27}, {"Enter", 28},
    {"KeyA", 30},           {"KeyS", 31},           {"KeyD", 32},         {"KeyF", 33},
    {"KeyG", 34},           {"KeyH", 35},           {"KeyJ", 36},         {"KeyK", 37},
    {"KeyL", 38},           {"Semicolon", 39},      {"Quote", 40},        {"Backquote", 41},
    {"Backslash", 43},      {"KeyZ", 44},           {"KeyX", 45},         {"KeyC", 46},
    {"KeyV", 47},           {"KeyB", 48},           {"KeyN", 49},         {"KeyM", 50},
    {"Comma", 51},          {"Period", 52},         {"Slash", 53},        {"NumpadMultiply", 55},
    {"Space", 57},          {"CapsLock", 58},       {"F1", 59},           {"F2", 60},
    {"F3", 61},             {"F4", 62},             {"F5", 63},           {"F6", 64},
    {"F7", 65},             {"F8", 66},             {"F9", 67},           {"F10", 68},
    {"NumLock", 69},        {"ScrollLock", 70},     {"Numpad7", 71},      {"Numpad8", 72},
    {"Numpad9", 73},        {"NumpadSubtract", 74}, {"Numpad4", 75},      {"Numpad5", 76},
    {"Numpad6", 77},        {"NumpadAdd", 78},      {"Numpad1", 79},      {"Numpad2", 80},
    {"Numpad3", 81},        {"Numpad0", 82},        {"NumpadDecimal", 83}, {"IntlBackslash", 86},
    {"F11", 87},            {"F12", 88},            {"NumpadEnter", 96},  {"NumpadDivide", 98},
    {"PrintScreen", 99},    {"Home", 102},          {"ArrowUp", 103},     {"PageUp", 104},
    {"ArrowLeft", 105},     {"ArrowRight", 106},    {"End", 107},         {"ArrowDown", 108},
    {"PageDown", 109},      {"Insert", 110},        {"Delete", 111},      {"AudioVolumeMute", 113},
    {"AudioVolumeDown", 114}, {"AudioVolumeUp", 115}, {"NumpadEqual", 117}, {"Pause", 119},
    {"NumpadComma", 121},   {"ContextMenu", 127},   {"MediaTrackNext", 163}, {"MediaPlayPause", 164},
    {"MediaTrackPrevious", 165}, {"MediaStop", 166}, {"F13", 183},       {"F14", 184},
    {"F15", 185},           {"F16", 186},           {"F17", 187},         {"F18", 188},
    {"F19", 189},           {"F20", 190},           {"F21", 191},         {"F22", 192},
    {"F23", 193},           {"F24", 194},
};

// Short forms, in upper case, and the code each stands for. Single letters and digits are
// handled apart.
constexpr std::pair<std::string_view, std::string_view> kShortForms[] = {
    {"UP", "ArrowUp"},        {"DOWN", "ArrowDown"},      {"LEFT", "ArrowLeft"},    {"RIGHT", "ArrowRight"},
    {"ESC", "Escape"},        {"RETURN", "Enter"},        {"DEL", "Delete"},        {"INS", "Insert"},
    {"-", "Minus"},           {"=", "Equal"},             {"[", "BracketLeft"},     {"]", "BracketRight"},
    {"\\", "Backslash"},      {";", "Semicolon"},         {"'", "Quote"},           {"`", "Backquote"},
    {",", "Comma"},           {".", "Period"},            {"/", "Slash"},           {"NUM0", "Numpad0"},
    {"NUM1", "Numpad1"},      {"NUM2", "Numpad2"},        {"NUM3", "Numpad3"},      {"NUM4", "Numpad4"},
    {"NUM5", "Numpad5"},      {"NUM6", "Numpad6"},        {"NUM7", "Numpad7"},      {"NUM8", "Numpad8"},
    {"NUM9", "Numpad9"},      {"NUMADD", "NumpadAdd"},    {"NUMSUBTRACT", "NumpadSubtract"},
    {"NUMMULTIPLY", "NumpadMultiply"}, {"NUMDIVIDE", "NumpadDivide"},
};

// Changes only the bytes a to z, whatever the locale: "k" (107) becomes 107 - 97 + 65 = 75, "K".
// Other bytes, those of multi-byte characters included, pass through as they are.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Expects its argument in upper case already and raises each table name to meet it: "KEYA" finds
// "KeyA", while "KeyA" itself would find nothing. The pointer leads into the static table and
// stays valid; null means no such key.
const Key* key_by_code(std::string_view upper) {
  for (const Key& k : kKeys)
    if (ascii_upper(k.code) == upper) return &k;
  return nullptr;
}

// Tries the narrow forms before the full code names. A single letter or digit gets the prefix its
// code carries: "K" is looked up as "KEYK" (37), "7" as "DIGIT7" (8).
const Key* key_of(std::string_view upper) {
  if (upper.size() == 1 && upper[0] >= 'A' && upper[0] <= 'Z') return key_by_code("KEY" + std::string(upper));
  if (upper.size() == 1 && upper[0] >= '0' && upper[0] <= '9') return key_by_code("DIGIT" + std::string(upper));
  // A short form takes a second lookup: "UP" gives "ArrowUp", raised to "ARROWUP", which finds
  // 103. A form added here needs its code in kKeys too, or the lookup returns null and the text is
  // refused.
  for (const auto& [form, code] : kShortForms)
    if (form == upper) return key_by_code(ascii_upper(code));
  return key_by_code(upper);
}

// Expects upper case. The whole Command family gives the one command bit, so "CmdOrCtrl" never
// sets control.
std::optional<Modifier> modifier_of(std::string_view upper) {
  if (upper == "ALT" || upper == "OPTION") return Modifier::option;
  if (upper == "CTRL" || upper == "CONTROL") return Modifier::control;
  if (upper == "SHIFT") return Modifier::shift;
  if (upper == "CMD" || upper == "COMMAND" || upper == "SUPER" || upper == "CMDORCTRL" || upper == "CMDORCONTROL" ||
      upper == "COMMANDORCTRL" || upper == "COMMANDORCONTROL")
    return Modifier::command;
  return std::nullopt;
}

}  // namespace

// For "Ctrl+Alt+ArrowUp" the bits go from 0 to 2 to 6 and the key is 103, so id() is (6 << 16) |
// 103 = 393319. Modifiers and the key may come in any order, since each token is judged by itself.
std::optional<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut out;
  bool keyed = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    const std::string token =
        ascii_upper(ks_core::text::trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start)));
    // Empty text and a leading or trailing "+" end here as well. The plus sign is always a
    // separator, so a key that types it has to be named by its code, as in "NumpadAdd".
    if (token.empty()) return std::nullopt;
    if (const auto m = modifier_of(token)) {
      out.modifiers |= *m;
    } else {
      const Key* key = key_of(token);
      // A second key is refused even when it repeats the first, as in "A+A"; only modifiers may be
      // repeated.
      if (key == nullptr || keyed) return std::nullopt;
      keyed = true;
      out.evdev = key->evdev;
      // Stores the table's spelling, not the caller's: "arrowup" and "Up" both give "ArrowUp".
      out.code = key->code;
    }
    if (plus == std::string_view::npos) break;
    // After a trailing "+" this equals the text's length, where substr still gives an empty view
    // instead of throwing; the next round then refuses the text.
    start = plus + 1;
  }
  // Modifiers alone, such as "Ctrl+Alt", make no shortcut.
  if (!keyed) return std::nullopt;
  return out;
}

// The order is fixed here and not taken from the typed text, so "Alt+Ctrl+Up" and
// "Control+Option+ArrowUp" both come back as "Control+Alt+ArrowUp". A default Shortcut gives an
// empty text, which the parser refuses.
std::string shortcut_text(const Shortcut& shortcut) {
  std::string out;
  if (shortcut.has(Modifier::control)) out += "Control+";
  if (shortcut.has(Modifier::option)) out += "Alt+";
  if (shortcut.has(Modifier::shift)) out += "Shift+";
  if (shortcut.has(Modifier::command)) out += "Super+";
  return out + std::string(shortcut.code);
}

}  // namespace kestrun::platform
