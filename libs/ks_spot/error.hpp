// ks_spot/error.hpp: SpotError, the one error of planning, filling, rendering and exporting a
// spot. Its display text goes to the log (Russian, with every carried value); its coded message
// goes to the page with the values the page shows, in decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "ks_core/message.hpp"

namespace ks_spot::error {

// The fixed texts an overflow carries: which computation left 64 bits.
namespace overflow {
inline constexpr std::string_view to_session_rate = "пересчёт длины в частоту сессии";
inline constexpr std::string_view to_file_rate = "пересчёт длины в частоту файла";
inline constexpr std::string_view clip_start = "начало клипа";
inline constexpr std::string_view clip_length = "длина клипа";
inline constexpr std::string_view clip_end = "конец клипа";
inline constexpr std::string_view render_start = "начало рендера";
inline constexpr std::string_view render_end = "конец рендера";
inline constexpr std::string_view handle_frames = "длина хендла в кадрах";
inline constexpr std::string_view varispeed_to_session_rate = "пересчёт разгона в частоту сессии";
inline constexpr std::string_view render_block = "размер блока рендера в байтах";
}  // namespace overflow

// Positions and lengths are samples; which fields a kind fills is listed beside it, the others
// stay 0 or empty.
struct SpotError {
  enum class Kind {
    empty_selection,         // at: start and end coincide; the user selects something
    reversed_selection,      // start, end: the selection runs backwards (a caller bug)
    selection_outside_file,  // end, file_len: the selection reaches past the file
    sync_outside,            // sync, start, end: the anchor point lies outside the selection
    before_session_start,    // needed, available: the clip would start before the session does
    selection_too_short,     // len, file_rate, session_rate: shorter than one session sample
    invalid_sample_rate,     // rate: a sample rate of 0
    source_mismatch,         // text: the source does not match the plan it is rendered from
    no_frame_rate,           // a length in video frames, but the session's frame rate is unknown
    empty_range,             // at: the timeline range to fill is empty
    repeat_too_short,        // len: a clip too short to repeat
    too_many_copies,         // len, available: repeating a clip of len samples needs more copies than
                             // the most a fill lays out; the user selects more or fills less
    render_too_long,         // len, rate, available: a render of len samples is longer than the most
                             // frames at that rate, or than memory holds; the user selects less
    overflow,                // text: one of the fixed texts above; positions beyond 64 bits, sizes
                             // beyond the address space
    resample,                // text: the sample-rate converter failed
    io,                      // text: a file operation failed
  };
  Kind kind = Kind::empty_selection;
  std::uint64_t at = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t file_len = 0;
  std::uint64_t sync = 0;
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
  std::uint64_t len = 0;
  std::uint32_t file_rate = 0;
  std::uint32_t session_rate = 0;
  std::uint32_t rate = 0;
  std::string text;

  [[nodiscard]] static SpotError empty_selection(std::uint64_t at);
  [[nodiscard]] static SpotError reversed_selection(std::uint64_t start, std::uint64_t end);
  [[nodiscard]] static SpotError selection_outside_file(std::uint64_t end, std::uint64_t file_len);
  [[nodiscard]] static SpotError sync_outside(std::uint64_t sync, std::uint64_t start, std::uint64_t end);
  [[nodiscard]] static SpotError before_session_start(std::uint64_t needed, std::uint64_t available);
  [[nodiscard]] static SpotError selection_too_short(std::uint64_t len, std::uint32_t file_rate,
                                                     std::uint32_t session_rate);
  [[nodiscard]] static SpotError invalid_sample_rate(std::uint32_t rate);
  [[nodiscard]] static SpotError source_mismatch(std::string text);
  [[nodiscard]] static SpotError no_frame_rate();
  [[nodiscard]] static SpotError empty_range(std::uint64_t at);
  [[nodiscard]] static SpotError repeat_too_short(std::uint64_t len);
  [[nodiscard]] static SpotError too_many_copies(std::uint64_t len, std::uint64_t available);
  [[nodiscard]] static SpotError render_too_long(std::uint64_t len, std::uint32_t rate, std::uint64_t available);
  [[nodiscard]] static SpotError overflow(std::string_view what);
  [[nodiscard]] static SpotError resample(std::string text);
  // An operating-system error: io with the error's own message (the code itself is not kept).
  [[nodiscard]] static SpotError io(const std::error_code& ec);
  // io with a text of its own: a file operation's failure described with the path it concerns.
  [[nodiscard]] static SpotError io(std::string text);

  [[nodiscard]] std::string display() const;  // the Russian log text
  friend bool operator==(const SpotError&, const SpotError&) = default;
};

// "spot.emptySelection" (at), "spot.reversedSelection" (start, end), "spot.selectionOutsideFile"
// (end, fileLen), "spot.syncOutside" (sync, start, end), "spot.beforeSessionStart" (needed,
// available), "spot.selectionTooShort" (len), "spot.invalidSampleRate" (rate), and without
// parameters "spot.sourceMismatch", "spot.noFrameRate", "spot.emptyRange", "spot.overflow",
// "spot.resample", "spot.io", "spot.tooManyCopies", "spot.renderTooLong"; "spot.repeatTooShort" (len).
[[nodiscard]] ks_core::UiMessage ui(const SpotError& e);

}  // namespace ks_spot::error

namespace ks_spot {
using error::SpotError;
}
