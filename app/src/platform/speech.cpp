/*
 * Names a microphone permission: the three known codes by word, others by their own characters.
 */
#include "platform/speech.hpp"

namespace kestrun::platform::speech {

std::string record_permission_name(std::uint32_t permission) {
  if (permission == kGranted) return "granted";
  if (permission == kDeniedMic) return "denied";
  if (permission == kUndetermined) return "undetermined";
  std::string code;
  // Highest byte first, the order four_cc packs them: 0x61626364 gives "abcd".
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<char>((permission >> shift) & 0xffU);
    if (c < 0x20 || c > 0x7e) return "unknown";
    code += c;
  }
  return code;
}

}  // namespace kestrun::platform::speech
