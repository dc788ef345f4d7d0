// Area logs/: the log pipeline, the panic hook, the daily files and their rotation, the support report. The pipeline
// and the rotation include ks_core only, so that every other area may include them; the report's work (support.hpp)
// sits above state/ and platform/.
// logs/logging.hpp: the program's log pipeline. At start-up, before anything else logs, the set-up
// step calls init_logging, install_panic_hook and rotate_logs (log_rotation.hpp) with the logs
// folder; afterwards every library logs through ks_core/log.hpp, and the support report reads the
// newest lines back with tail_lines.
//
// Lines go to the console (standard error, coloured only on a terminal) and, through a bounded
// queue and one worker thread, to the daily file "kestrun.log.YYYY-MM-DD.txt" of each record's
// UTC date. A crash (ks_core::panic, an exception that ends the program, a fatal signal) appends
// one ERROR line with the target kestrun::panic and a backtrace to the same daily file, written
// directly on the crashing thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ks_core/log.hpp"

namespace kestrun::logging {

// The file log's fixed filter, and the console's when KS_LOG does not give a usable one: INFO for
// the program; the decoders' and the tag reader's own messages (forwarded by init_logging under
// these targets) only from WARN, and from ERROR for FFmpeg's MP3 decoder, its format probing and
// demuxing ("ffmpeg::format") and TagLib.
inline constexpr std::string_view FILE_LOG_DIRECTIVES =
    "info,ffmpeg=warn,ffmpeg::mp3float=error,ffmpeg::format=error,taglib=error";

// The directive text both sinks use: `ks_log` (the value of KS_LOG, none when unset) when it is
// valid UTF-8, not blank and parses strictly; FILE_LOG_DIRECTIVES otherwise.
[[nodiscard]] std::string choose_directives(std::optional<std::string_view> ks_log);

// A console line: format_full, with ANSI colours (dim time and target, a coloured level) when
// `colour` is set; no line end.
[[nodiscard]] std::string console_line(const ks_core::log::Record& record, bool colour);

// Full lines written to a file descriptor (standard error for the program), one write per line.
class ConsoleSink final : public ks_core::log::Sink {
 public:
  ConsoleSink(ks_core::log::Filter filter, int fd, bool colour);
  void write(const ks_core::log::Record& record) override;

 private:
  const int fd_;
  const bool colour_;
  std::mutex mutex_;  // one line at a time
};

// The non-blocking daily file writer. write() copies the record into a bounded queue and returns;
// when the queue is full the record is dropped and counted, so a stalled disk never holds up the
// logging thread. A worker thread started by the constructor formats the queued records and
// appends each to the file of its UTC date in `dir` (created with mode 0600 when missing; the
// folder must exist). The destructor stops the worker and waits up to two seconds for it to write
// what is queued; a worker stuck in the kernel is left behind, holding only its own state.
class DailyFileSink final : public ks_core::log::Sink {
 public:
  // Records waiting to be written. The queue keeps the storage of up to twice as many records, so
  // a full queue of typical lines holds a few megabytes.
  static constexpr std::size_t kDefaultCapacity = 16384;

  DailyFileSink(std::filesystem::path dir, ks_core::log::Filter filter, std::size_t capacity = kDefaultCapacity);
  ~DailyFileSink() override;
  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;

  void write(const ks_core::log::Record& record) override;  // any thread; never waits for the disk

  // Waits until every record accepted before the call is written (or failed to be); false when
  // `limit` passes first.
  bool flush(std::chrono::milliseconds limit);
  // Records dropped because the queue was full.
  [[nodiscard]] std::uint64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the worker, which may outlive the sink
  std::thread worker_;
};

// The sinks init_logging installs, built without installing them.
struct Pipeline {
  std::string directives;                // the chosen text
  std::shared_ptr<ConsoleSink> console;  // always
  std::shared_ptr<DailyFileSink> file;   // none when the logs folder cannot be created
};

// Chooses the directives from `ks_log` and builds the console sink on `console_fd` and the file
// sink in `logs_dir` (created with its parents, 0700). When the folder cannot be created, prints
// "журнал: файл в <folder> не открыть (<error>)" on standard error and builds the console only.
[[nodiscard]] Pipeline build_pipeline(const std::filesystem::path& logs_dir, std::optional<std::string_view> ks_log,
                                      int console_fd, bool colour);

// Builds the pipeline from KS_LOG for standard error (colour when it is a terminal), installs its
// sinks, keeps the file writer alive for the rest of the process, and forwards FFmpeg's and
// TagLib's messages into the facade. Never fails; only the first call has an effect.
void init_logging(const std::filesystem::path& logs_dir);

// Waits up to `limit` for the installed file writer to write what is queued; true when done or
// when there is none. For the end of the process.
bool flush_logging(std::chrono::milliseconds limit);

// Installs the crash hook: ks_core::panic, std::terminate and the signals SIGSEGV, SIGBUS, SIGFPE,
// SIGILL and SIGABRT append the crash line to today's (UTC) daily file in `logs_dir`, then the
// handler that was installed before runs. The handlers run on an alternate signal stack, so that
// a stack overflow is logged too: the calling thread gets one here
// (ks_core::thread::install_signal_stack), the runtime's and the preview service's threads when
// they start. Only async-signal-safe calls are made at crash time; the folder and the UTC offset
// of the local time are taken now, so a crash after a change of daylight-saving time shows the
// offset of the start. Only the first call has an effect, and a
// process writes at most one crash line.
void install_panic_hook(const std::filesystem::path& logs_dir);

// The crash line without its backtrace, ending in "\n": the local time ("2026-12-14T02:05:01.123456+03:00"
// for `unix_micros` at `utc_offset_s`), " ERROR kestrun::panic: ПАНИКА в потоке «", `thread`, "» на ",
// `location`, ": ", `message`, the last three escaped as ks_core::log::escape does. Written into
// `out`, cut to its size at a whole UTF-8 character or escape (keeping the line end); returns the
// length. Allocates nothing.
std::size_t format_panic_line(std::span<char> out, std::int64_t unix_micros, long utc_offset_s, std::string_view thread,
                              std::string_view location, std::string_view message) noexcept;

// The last `n` lines of the daily files in `logs_dir` (names as log_rotation::log_file_date
// accepts), oldest first: the newest file's last lines, preceded by the older files' as needed. A
// line ends at "\n" (a "\r" before it is dropped; a last line without "\n" counts); bytes that
// are not UTF-8 become U+FFFD. Lines come back as written, so escaped text stays escaped (see
// ks_core::log::escape). An unreadable folder gives no lines, an unreadable file is skipped.
// Reads each file from its end, so the cost follows the lines returned, not the files' size.
[[nodiscard]] std::vector<std::string> tail_lines(const std::filesystem::path& logs_dir, std::size_t n);

// The last `n` lines of one file under the rules of tail_lines, read backwards in blocks of
// `block_bytes`; none when the file cannot be read.
[[nodiscard]] std::optional<std::vector<std::string>> last_lines(const std::filesystem::path& file, std::size_t n,
                                                                 std::size_t block_bytes = 64 * 1024);

}  // namespace kestrun::logging
