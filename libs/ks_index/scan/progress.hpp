// ks_index/scan/progress.hpp: how a library scan tells its caller how far it has got. The scan hands
// `Progress` records to a `ProgressSink` the caller supplies: the folder walk first, then the
// header reads, the library cover and a final `Done`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ks_index::scan {

enum class ScanPhase : std::uint8_t { Walk = 0, Headers = 1, Covers = 2, Done = 3 };

// The phase's text name as the progress events carry it: "walk", "headers", "covers", "done".
[[nodiscard]] constexpr std::string_view name(ScanPhase phase) noexcept {
  switch (phase) {
    case ScanPhase::Walk: return "walk";
    case ScanPhase::Headers: return "headers";
    case ScanPhase::Covers: return "covers";
    case ScanPhase::Done: return "done";
  }
  return "walk";  // not reached for the four values above
}

struct Progress {
  ScanPhase phase = ScanPhase::Walk;
  // Walk: files found so far; Headers: headers read so far; Covers: 0; Done: files found.
  std::uint64_t count = 0;
  // Walk: 0 until the last report, which carries the number found; Headers: files to read;
  // Covers: 1; Done: files found.
  std::uint64_t total_estimate = 0;
  // The file name (extension included) whose header was just read; absent in other reports.
  std::optional<std::string> current;

  friend bool operator==(const Progress&, const Progress&) = default;
};

// The receiver of a scan's reports. report() is called from the scan's thread and, during the
// walk and the header phase, from pool threads at the same time, in no fixed order: an
// implementation must take concurrent calls, must return quickly and may drop reports. The scan
// never waits on it for anything else.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(Progress progress) = 0;
};

}  // namespace ks_index::scan
