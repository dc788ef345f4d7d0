// ks_audio/error.hpp: AudioError, the one error of the audio library. Its display text goes to
// the log (Russian, with the carried path and reason); its coded message goes to the page and
// carries the path for the three file errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "ks_core/message.hpp"

namespace ks_audio::error {

struct AudioError {
  enum class Kind {
    unreadable,   // the file cannot be opened or read: missing, no permission, a folder
    unsupported,  // not a sound this program decodes (format, codec, missing header fields)
    decode,       // the decoder failed inside a file it accepted: the file is damaged
    bad_range,    // a frame range whose end lies before its start: a caller fault
    cancelled,    // the work was stopped by its owner: nothing to tell the user
    failed,       // a service-level failure; `detail` is the whole text
  };
  Kind kind = Kind::failed;
  std::string path;        // display text of the file (unreadable, unsupported, decode)
  std::string detail;      // OS error text (unreadable), reason (unsupported, decode), message (failed)
  std::error_code io;      // unreadable only: the system error behind `detail`
  std::uint64_t from = 0;  // bad_range only
  std::uint64_t to = 0;    // bad_range only

  // The path becomes its display text (lossy UTF-8) at once.
  [[nodiscard]] static AudioError unreadable(const std::filesystem::path& path, std::error_code io);
  [[nodiscard]] static AudioError unsupported(const std::filesystem::path& path, std::string reason);
  [[nodiscard]] static AudioError decode(const std::filesystem::path& path, std::string reason);
  [[nodiscard]] static AudioError bad_range(std::uint64_t from, std::uint64_t to);
  [[nodiscard]] static AudioError cancelled();
  [[nodiscard]] static AudioError failed(std::string message);

  [[nodiscard]] std::string display() const;  // the Russian log text
};

// "audio.unreadable", "audio.unsupported", "audio.decode" (each with "path"), "audio.badRange",
// "audio.cancelled", "audio.failed".
[[nodiscard]] ks_core::UiMessage ui(const AudioError& e);

}  // namespace ks_audio::error

namespace ks_audio {
using error::AudioError;
}
