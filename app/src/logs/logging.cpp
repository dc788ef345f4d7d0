/*
 * Carries log records to the console and to one file per UTC day, reads the newest lines back, and
 * leaves a last line when the process fails. The console sink writes at once under a mutex,
 * whereas the file sink queues records for a worker thread, so logging threads do not wait for the
 * disk. The crash path goes round the sinks: it formats into fixed buffers and appends to the
 * day's file itself, using what was prepared in g_crash beforehand. Both installers take effect
 * once per process.
 */
#include "logs/logging.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tstring.h>

extern "C" {
#include <libavutil/log.h>
}

#include "ks_core/log_escape.hpp"
#include "ks_core/panic.hpp"
#include "ks_core/private_files.hpp"
#include "ks_core/text.hpp"
#include "ks_core/thread.hpp"
#include "logs/log_rotation.hpp"

namespace kestrun::logging {
namespace {

namespace fs = std::filesystem;
namespace log = ks_core::log;
using namespace std::chrono;

// Writes all of `s`, retrying interrupted and partial writes; false on any other failure.
bool write_all(int fd, std::string_view s) noexcept {
  // A write may take only part of the text; the view then shrinks by what was taken and the loop
  // goes on with the rest.
  while (!s.empty()) {
    const auto n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Counted as a failure, since repeating a write that makes no progress could loop forever.
    if (n == 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// floor rounds towards the past, so a time before 1970 also falls on its proper day.
year_month_day utc_date(system_clock::time_point t) { return year_month_day(floor<days>(t)); }

}  // namespace

// ---- directives and the console ------------------------------------------------------------

std::string choose_directives(std::optional<std::string_view> ks_log) {
  // The variable's text is used only if it is valid UTF-8, not blank and accepted by the filter's
  // parser. In every other case the built-in directives apply, without a message.
  if (ks_log && ks_core::text::is_valid_utf8(*ks_log) && !ks_core::text::trim(*ks_log).empty() &&
      log::Filter::parse(*ks_log))
    return std::string(*ks_log);
  return std::string(FILE_LOG_DIRECTIVES);
}

std::string console_line(const log::Record& record, bool colour) {
  std::string line = log::format_full(record);
  if (!colour) return line;
  // format_full is "<time> <level in five columns> <target>: <message and fields>".
  const auto time_end = line.find(' ');
  // A line that lacks the expected layout is returned without colour, as the offsets below would
  // cut it in the wrong places.
  if (time_end == std::string::npos || line.size() < time_end + 7 + record.target.size()) return line;
  std::string_view level_colour;
  switch (record.level) {
    case log::Level::trace: level_colour = "\x1b[35m"; break;
    case log::Level::debug: level_colour = "\x1b[34m"; break;
    case log::Level::info: level_colour = "\x1b[32m"; break;
    case log::Level::warn: level_colour = "\x1b[33m"; break;
    default: level_colour = "\x1b[31m"; break;
  }
  const std::string_view l = line;
  // After the time come a space, five columns of level and a space, so the target begins at
  // time_end + 7. The last +1 steps over the colon, which the format string prints itself.
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m{}", l.substr(0, time_end), level_colour,
                     l.substr(time_end + 1, 5), record.target, l.substr(time_end + 7 + record.target.size() + 1));
}

ConsoleSink::ConsoleSink(log::Filter filter, int fd, bool colour) : Sink(std::move(filter)), fd_(fd), colour_(colour) {}

void ConsoleSink::write(const log::Record& record) {
  // The line is built with its newline before the lock is taken, so the mutex covers only the
  // output and lines of different threads do not mix.
  const std::string line = console_line(record, colour_) + '\n';
  std::lock_guard lock(mutex_);
  (void)write_all(fd_, line);
}

// ---- the daily file writer -----------------------------------------------------------------

struct DailyFileSink::State {
  // The capacity is at least 1: with 0 the queue would count as full from the start and each
  // record would be dropped.
  explicit State(fs::path d, std::size_t cap) : dir(std::move(d)), capacity(std::max<std::size_t>(cap, 1)) {}

  const fs::path dir;
  const std::size_t capacity;

  // Shared by the logging threads and the worker, under `mutex`.
  std::mutex mutex;
  std::condition_variable wake;     // records queued, or stop
  std::condition_variable written;  // `done` advanced
  std::vector<log::Record> queue;   // the first `queued` slots are live; the others keep capacity
  std::size_t queued = 0;
  // Together with `done` this makes flushing possible: both only grow, so "everything up to now"
  // is one number to wait for.
  std::uint64_t accepted = 0;  // records ever queued
  std::uint64_t done = 0;      // records the worker has finished with
  bool stop = false;
  bool worker_exited = false;
  // Atomic because dropped() reads it without taking the mutex.
  std::atomic<std::uint64_t> dropped{0};

  // The worker's own.
  std::vector<log::Record> batch;
  std::string buffer;
  int fd = -1;
  // The day that `fd` was opened for; a record of another day makes the worker change files.
  std::optional<year_month_day> fd_date;

  // The buffer is emptied even when the write failed or no file is open. Those lines are lost, but
  // the memory in use stays bounded.
  void flush_buffer() {
    if (fd >= 0 && !buffer.empty()) (void)write_all(fd, buffer);
    buffer.clear();
  }

  void switch_to(year_month_day date) {
    // What is buffered belongs to the old day's file, so it has to go out before that descriptor
    // is closed.
    flush_buffer();
    if (fd >= 0) ::close(fd);
    const auto path = dir / log_rotation::log_file_name(date);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, ks_core::private_files::kFileMode);
    fd_date = date;  // a file that does not open is tried again with the next batch
  }

  void write_batch(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto& record = batch[i];
      const auto date = utc_date(record.time);
      if (fd < 0 || fd_date != date) switch_to(date);
      // Without a file the record is skipped, yet the worker still counts it as done, so a flush
      // does not hang on a file that cannot be opened.
      if (fd < 0) continue;
      buffer += log::format_full(record);
      buffer += '\n';
      // Limits the buffer within a large batch; the flush after the loop writes whatever remains.
      if (buffer.size() >= 64 * 1024) flush_buffer();
    }
    flush_buffer();
    if (fd < 0) fd_date.reset();
  }

  void run() {
    // A log file that is really a pipe without reader must fail the write, not end the process.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return queued > 0 || stop; });
      // Reached with an empty queue only after a stop. A stop with records still queued goes round
      // once more, so they are written before the thread ends.
      if (queued == 0) break;
      // Swap the filled slots out, so the logging threads refill the ones just written.
      std::swap(queue, batch);
      const std::size_t n = queued;
      queued = 0;
      // The mutex is free during the disk work. `batch`, `buffer` and `fd` need no lock, since the
      // worker alone uses them after the swap.
      lock.unlock();
      write_batch(n);
      lock.lock();
      // Advanced only after the batch has been dealt with, so flush cannot report records that are
      // still waiting in memory.
      done += n;
      written.notify_all();
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    // Set under the mutex as the last step; both the destructor and a pending flush watch it.
    worker_exited = true;
    written.notify_all();
  }
};

DailyFileSink::DailyFileSink(fs::path dir, log::Filter filter, std::size_t capacity)
    : Sink(std::move(filter)), state_(std::make_shared<State>(std::move(dir), capacity)) {
  // Both vectors get the full capacity because they trade places with each batch.
  state_->queue.reserve(state_->capacity);
  state_->batch.reserve(state_->capacity);
  // The thread holds its own reference to the state, so the state remains valid if the sink is
  // destroyed before the worker ends.
  worker_ = std::thread([state = state_] { state->run(); });
}

DailyFileSink::~DailyFileSink() {
  {
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->wake.notify_one();
    // Waits two seconds at most. A worker stuck in a write is detached and keeps the shared state
    // alive; otherwise it has already left its loop and the join below is short.
    state_->written.wait_for(lock, seconds(2), [&] { return state_->worker_exited; });
    if (!state_->worker_exited) {
      lock.unlock();
      worker_.detach();
      return;
    }
  }
  worker_.join();
}

void DailyFileSink::write(const log::Record& record) {
  auto& s = *state_;
  bool was_empty = false;
  {
    std::lock_guard lock(s.mutex);
    // A full queue loses the new record and counts it, so a slow disk cannot hold up the thread
    // that logs. After a stop nothing more is accepted either.
    if (s.queued == s.capacity || s.stop) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Assigning into a used slot reuses its strings' storage: no allocation once warm.
    if (s.queued < s.queue.size()) s.queue[s.queued] = record;
    else s.queue.push_back(record);
    // Only the record that ends an empty queue needs to wake the worker; for later ones the
    // wake-up is already on its way or the worker is busy and looks again.
    was_empty = s.queued++ == 0;
    ++s.accepted;
  }
  if (was_empty) s.wake.notify_one();
}

bool DailyFileSink::flush(milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // The goal is fixed at the call, so records logged later do not prolong the wait. With accepted
  // at 10 and done at 7, it succeeds once done reaches 10.
  const auto target = state_->accepted;
  // A worker that has ended also stops the wait; the second comparison then tells whether the goal
  // was met.
  return state_->written.wait_for(lock, limit, [&] { return state_->done >= target || state_->worker_exited; }) &&
         state_->done >= target;
}

std::uint64_t DailyFileSink::dropped() const { return state_->dropped.load(std::memory_order_relaxed); }

// ---- building and installing -----------------------------------------------------------------

Pipeline build_pipeline(const fs::path& logs_dir, std::optional<std::string_view> ks_log, int console_fd, bool colour) {
  Pipeline p;
  p.directives = choose_directives(ks_log);
  // The chosen text equals the variable's text only if the variable was used or says the same as
  // the built-in directives, where the source makes no difference.
  const bool from_env = ks_log && p.directives == *ks_log;
  p.console = std::make_shared<ConsoleSink>(log::Filter(p.directives), console_fd, colour);

  std::error_code ec = ks_core::private_files::make_dirs(logs_dir);
  // is_directory can fail itself and then fills `ec`. Only a clean answer of "no" is turned into
  // not_a_directory, so the message keeps the real cause.
  if (!ec && !fs::is_directory(logs_dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    const auto text = fmt::format("журнал: файл в {} не открыть ({})\n", log_rotation::quoted(logs_dir), ec.message());
    (void)write_all(STDERR_FILENO, text);
    // `file` stays null here: the program goes on with the console alone, and init_logging and
    // flush_logging both allow for that.
    return p;
  }
  auto file_filter = [&]() -> log::Filter {
    if (from_env) return log::Filter(p.directives);
    auto fixed = log::Filter::parse(FILE_LOG_DIRECTIVES);
    if (!fixed) ks_core::panic("FILE_LOG_DIRECTIVES — константа, разбирается всегда");
    return *std::move(fixed);
  }();
  p.file = std::make_shared<DailyFileSink>(logs_dir, std::move(file_filter));
  return p;
}

namespace {

// The writer stays alive, and flushing, until the process ends.
std::shared_ptr<DailyFileSink>& log_guard() {
  static std::shared_ptr<DailyFileSink> guard;
  return guard;
}

// FFmpeg's messages as facade events: "ffmpeg::<codec>" for codec contexts, "ffmpeg::format"
// for probing and demuxing, "ffmpeg" for the rest.
std::string ffmpeg_target(void* context) {
  // An FFmpeg context that can log starts with a pointer to its AVClass, so the context is read as
  // a pointer to that pointer.
  const AVClass* cls = context != nullptr ? *static_cast<AVClass**>(context) : nullptr;
  if (cls == nullptr) return "ffmpeg";
  const AVClassCategory category = cls->get_category != nullptr ? cls->get_category(context) : cls->category;
  if (category == AV_CLASS_CATEGORY_DEMUXER || category == AV_CLASS_CATEGORY_MUXER) return "ffmpeg::format";
  if ((category == AV_CLASS_CATEGORY_DECODER || category == AV_CLASS_CATEGORY_ENCODER) && cls->item_name != nullptr) {
    const std::string_view name = cls->item_name(context);
    // Only lower-case letters, digits and underscores may enter a target: "h264" gives
    // "ffmpeg::h264", while a name with a hyphen falls back to "ffmpeg".
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (plain) return fmt::format("ffmpeg::{}", name);
  }
  return "ffmpeg";
}

// FFmpeg's own messages ("CRC mismatch!") name no file and come once a damaged packet: they are
// for the developer, at DEBUG. The user's sign of damage is the decoder's one WARN per file,
// with its path.
log::Level ffmpeg_level(int level) { return level <= AV_LOG_DEBUG ? log::Level::debug : log::Level::trace; }

void ffmpeg_callback(void* context, int av_level, const char* format, va_list args) noexcept {
  if (av_level < 0) return;  // AV_LOG_QUIET
  const auto level = ffmpeg_level(av_level);
  const std::string target = ffmpeg_target(context);
  // Asked before formatting, so a message that no sink wants costs little.
  if (!log::enabled(level, target)) return;
  char text[1024];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  if (n <= 0) return;
  // vsnprintf returns the length the full text would have had. For 3000 characters the buffer
  // holds 1023, so the smaller number is the one to use.
  std::string_view message(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  // The cut at the buffer's end can split a character, and the text comes from outside, hence the
  // lossy conversion to UTF-8.
  if (!message.empty()) log::emit(level, target, ks_core::text::from_lossy_utf8(message));
}

// Brings TagLib's debug messages into the log as warnings, without their trailing newlines; a
// message left empty is dropped.
class TagLibListener final : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String& text) override {
    std::string message = text.to8Bit(true);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    if (!message.empty()) log::warn("taglib", message);
  }
};

}  // namespace

void init_logging(const fs::path& logs_dir) {
  static std::atomic<bool> installed{false};
  // The exchange lets one caller through, even if two arrive together. A second pass would add the
  // sinks again and print each line twice.
  if (installed.exchange(true)) return;
  const char* env = std::getenv("KS_LOG");
  auto p = build_pipeline(logs_dir, env != nullptr ? std::optional<std::string_view>(env) : std::nullopt, STDERR_FILENO,
                          ::isatty(STDERR_FILENO) == 1);
  log::add_sink(p.console);
  if (p.file) {
    log::add_sink(p.file);
    // The pointer is moved only after the sink has been added; flush_logging finds the writer
    // through this guard.
    log_guard() = std::move(p.file);
  }
  av_log_set_callback(&ffmpeg_callback);
  // TagLib keeps the bare pointer it is given, so the listener has to be static and outlive this
  // call.
  static TagLibListener taglib_listener;
  TagLib::setDebugListener(&taglib_listener);
}

bool flush_logging(milliseconds limit) {
  const auto& guard = log_guard();
  // Without a file writer there is nothing to wait for, which counts as success.
  return guard == nullptr || guard->flush(limit);
}

// ---- reading the newest lines ------------------------------------------------------------------

std::optional<std::vector<std::string>> last_lines(const fs::path& file, std::size_t n, std::size_t block_bytes) {
  // Opening a pipe that has no writer would block without O_NONBLOCK. The file type is tested on
  // the open descriptor afterwards, so it concerns the very file that is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The size is taken once. Lines appended while this runs are left out, which keeps the offsets
  // below consistent.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::vector<std::string> lines;
  if (n == 0 || size == 0) return lines;
  // A block of 0 bytes would leave `low` equal to `high`, and the backward walk would never end.
  block_bytes = std::max<std::size_t>(block_bytes, 1);

  // Reads the exact range or fails. An end of file before `length` bytes means the file has
  // shrunk, and the whole call then returns nothing.
  auto read_at = [&](std::uint64_t offset, std::size_t length, char* out) {
    std::size_t got = 0;
    while (got < length) {
      const auto r = ::pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };

  // Walk back from the end to the newline before the n-th last line; a newline that ends the
  // file ends the last line and is not counted.
  char last = 0;
  if (!read_at(size - 1, 1, &last)) return std::nullopt;
  // For "a\nb\n" and n = 1 the size is 4 and `high` becomes 3. The walk finds the newline at
  // offset 1, sets start to 2, and the tail "b\n" gives the single line "b".
  std::uint64_t high = last == '\n' ? size - 1 : size;
  std::uint64_t start = 0;
  std::size_t found = 0;
  std::vector<char> block(block_bytes);
  // If the file holds fewer lines than asked for, the walk reaches offset 0, `start` keeps its 0
  // and the whole file is returned.
  while (high > 0 && found < n) {
    const std::uint64_t low = high > block_bytes ? high - block_bytes : 0;
    const auto length = static_cast<std::size_t>(high - low);
    if (!read_at(low, length, block.data())) return std::nullopt;
    for (std::size_t i = length; i-- > 0;) {
      // Scanned from the block's end, so newlines are counted from the newest backwards, and
      // `found` carries over from one block to the next.
      if (block[i] == '\n' && ++found == n) {
        start = low + i + 1;
        break;
      }
    }
    high = low;
  }

  std::string tail(static_cast<std::size_t>(size - start), '\0');
  if (!read_at(start, tail.size(), tail.data())) return std::nullopt;
  std::string_view rest = tail;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl == std::string_view::npos) {
      rest = {};  // the last line without a newline keeps a carriage return
    } else {
      rest.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    lines.push_back(ks_core::text::from_lossy_utf8(line));
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

std::vector<std::string> tail_lines(const fs::path& logs_dir, std::size_t n) {
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return {};
  struct Dated {
    year_month_day date;
    fs::path path;
  };
  std::vector<Dated> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // The same conditions as in the rotation: links, folders and other special files are passed
    // over.
    if (!it->is_regular_file(type_ec) || type_ec || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().native();
    if (!ks_core::text::is_valid_utf8(name)) continue;
    if (const auto date = log_rotation::log_file_date(name)) files.push_back({*date, it->path()});
  }
  // Two files can share a date, one with ".txt" and one without. The shorter name sorts first, so
  // the ".txt" file counts as the newer one.
  std::sort(files.begin(), files.end(), [](const Dated& a, const Dated& b) {
    return a.date != b.date ? a.date < b.date : a.path.filename() < b.path.filename();
  });
  std::vector<std::vector<std::string>> parts;  // newest file first
  std::size_t collected = 0;
  // Goes from the newest file back and asks each only for what is missing: with n = 100 and 30
  // lines in the newest, the next is asked for 70. Older files are not opened once the number is
  // reached.
  for (auto f = files.rbegin(); f != files.rend() && collected < n; ++f) {
    auto lines = last_lines(f->path, n - collected);
    if (!lines) continue;
    collected += lines->size();
    parts.push_back(std::move(*lines));
  }
  std::vector<std::string> out;
  out.reserve(collected);
  // The parts were gathered newest first; walking them in reverse puts the lines back in the order
  // of time.
  for (auto p = parts.rbegin(); p != parts.rend(); ++p)
    for (auto& line : *p) out.push_back(std::move(line));
  return out;
}

// ---- the crash line --------------------------------------------------------------------------

namespace {

// Appends to a fixed buffer, silently cutting what does not fit.
class Out {
 public:
  explicit Out(std::span<char> buffer) noexcept : buffer_(buffer) {}
  void text(std::string_view s) noexcept {
    // The copy is limited to the space left, so `size_` cannot pass the buffer's end and the
    // subtraction cannot wrap.
    const std::size_t n = std::min(s.size(), buffer_.size() - size_);
    std::memcpy(buffer_.data() + size_, s.data(), n);
    size_ += n;
  }
  // Outside text, escaped as a log line holds it.
  void escaped(std::string_view s) noexcept { size_ += log::escape_into(buffer_.subspan(size_), s); }
  // Digits are produced from the lowest up and written backwards. Zero still yields one digit, and
  // `width` pads with zeros: 7 with width 2 gives "07". A 64-bit value has at most 20 digits, so
  // 24 are enough.
  void number(std::uint64_t v, int width) noexcept {
    char digits[24];
    int len = 0;
    do {
      digits[len++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && len < 24);
    while (len < width && len < 24) digits[len++] = '0';
    while (len > 0) text(std::string_view(&digits[--len], 1));
  }
  void hex(std::uintptr_t v) noexcept {
    // Two hexadecimal digits for each byte of the value, which is the longest it can get.
    char digits[2 * sizeof v];
    int len = 0;
    do {
      digits[len++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    text("0x");
    while (len > 0) text(std::string_view(&digits[--len], 1));
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::span<char> buffer() const noexcept { return buffer_; }

 private:
  std::span<char> buffer_;
  std::size_t size_ = 0;
};

// Civil date of a day number (days since 1970-01-01), proleptic Gregorian; no library call.
struct Civil {
  std::int64_t year;
  unsigned month, day;
};
// Counts years from 1 March, so a leap day falls at a year's end and month lengths follow one
// formula. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that
// year, month index 10, day 1. Index 10 is January, so the year is 369 + 1600 + 1 = 1970.
Civil civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  // An era is 400 years or 146097 days. Subtracting 146096 from a negative number first makes the
  // division round down instead of towards zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Index 0 is March, so 10 and 11 are January and February, which belong to the following
  // calendar year; the return line adds that 1.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// C++ division drops the fraction towards zero: -1 / 86400 is 0. With a remainder and differing
// signs one is taken off, giving -1, the day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

void put_date(Out& out, std::int64_t day_number) noexcept {
  const Civil c = civil_from_days(day_number);
  // The number writer takes unsigned values only, so the sign is written separately.
  if (c.year < 0) out.text("-");
  out.number(static_cast<std::uint64_t>(c.year < 0 ? -c.year : c.year), 4);
  out.text("-");
  out.number(c.month, 2);
  out.text("-");
  out.number(c.day, 2);
}

// The position in this list is also the index into Crash::previous_signal, so installing and
// handling must both go by it.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Prepared by install_panic_hook, read at crash time.
struct Crash {
  char dir[PATH_MAX] = {};  // the logs folder, NUL-terminated; empty when unusable
  // Determined at installation, as localtime_r is not among the calls allowed in a signal handler.
  // A change of the local offset while the program runs is therefore not reflected.
  long utc_offset_s = 0;
  ks_core::PanicHook previous_panic = nullptr;
  std::terminate_handler previous_terminate = nullptr;
  struct sigaction previous_signal[std::size(kCrashSignals)] = {};
  // Set by the first failure to arrive. One failure often leads to another, such as a terminate
  // that ends in SIGABRT, and only the first gets a line.
  std::atomic<bool> written{false};
};
Crash g_crash;

void report_failure(int error) noexcept {
  // Returns a fixed text without allocating, or null for an unknown number, which is shown as "?".
  const char* text = strerrordesc_np(error);
  (void)write_all(STDERR_FILENO, "журнал: паника не записалась (");
  (void)write_all(STDERR_FILENO, text != nullptr ? std::string_view(text) : std::string_view("?"));
  (void)write_all(STDERR_FILENO, ")\n");
}

// Creates the folder and its parents with mkdir(2), ignoring the ones that exist; private, as
// private_files::make_dirs would, which allocates.
void make_dirs(char* path) noexcept {
  // Needs a non-empty, writable path. Starting at the second character spares the leading slash;
  // each later one is turned into an end of string for a moment, so "/a/b" makes "/a" in the loop
  // and "/a/b" after it.
  for (char* p = path + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    (void)::mkdir(path, ks_core::private_files::kDirMode);
    *p = '/';
  }
  (void)::mkdir(path, ks_core::private_files::kDirMode);
}

// Common end of the three failure paths. It opens the day's file on its own and does not touch the
// sink's queue or mutex, which the failing thread might be holding.
void write_crash(std::string_view location, std::string_view message) noexcept {
  if (g_crash.written.exchange(true)) return;
  // Restored on the ways out below, since a handler or interrupted code that runs afterwards may
  // still look at errno.
  const int saved_errno = errno;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t micros = static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;

  std::string_view thread = ks_core::thread::current_name();
  // On Linux the main thread is the one whose thread id equals the process id.
  if (thread.empty()) thread = ::syscall(SYS_gettid) == ::getpid() ? "main" : "(без имени)";
  char line[4096];
  const std::size_t length = format_panic_line(line, micros, g_crash.utc_offset_s, thread, location, message);

  if (g_crash.dir[0] == '\0') {
    report_failure(ENAMETOOLONG);
    errno = saved_errno;
    return;
  }
  // The folder takes less than PATH_MAX; the extra 64 bytes hold the file name and the closing
  // NUL.
  char path[PATH_MAX + 64];
  Out p(path);
  p.text(g_crash.dir);
  // Ends the string for make_dirs only; the next text() starts at this same position and
  // overwrites it.
  path[p.size()] = '\0';
  make_dirs(path);
  p.text("/kestrun.log.");
  // The file is chosen by the UTC day, as the worker does, although the time inside the line is
  // local. Near midnight the two dates can differ.
  put_date(p, floor_div(static_cast<std::int64_t>(now.tv_sec), 86'400));
  p.text(".txt");
  p.text(std::string_view("\0", 1));
  // O_APPEND puts the text at the file's current end even though the worker may have the same file
  // open.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, ks_core::private_files::kFileMode);
  if (fd < 0) {
    report_failure(errno);
    errno = saved_errno;
    return;
  }
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  // The formatted line goes out ahead of the symbol names. Those are written straight to the
  // descriptor, as backtrace_symbols_fd does not allocate memory for them.
  if (!write_all(fd, std::string_view(line, length))) report_failure(errno);
  ::backtrace_symbols_fd(frames, depth, fd);
  ::close(fd);
  errno = saved_errno;
}

void on_panic(std::string_view message, const std::source_location& where) noexcept {
  char location[PATH_MAX + 32];
  Out out(location);
  out.text(where.file_name());
  out.text(":");
  out.number(where.line(), 1);
  write_crash(std::string_view(location, out.size()), message);
  // The hook that was set before still gets its turn, after the line has been written.
  if (g_crash.previous_panic != nullptr) g_crash.previous_panic(message, where);
}

void on_terminate() noexcept {
  std::string_view message = "(без текста)";
  // Empty when terminate was called without an exception in flight; the placeholder text then
  // stays.
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {}
  }
  // Where an exception came from is known only to the backtrace.
  write_crash("?", message);
  // The earlier handler normally does not return; abort covers the case that it does or that there
  // was none. The SIGABRT that follows reaches on_signal, which finds the line already written.
  if (g_crash.previous_terminate != nullptr) g_crash.previous_terminate();
  std::abort();
}

void on_signal(int signal, siginfo_t* info, void* context) noexcept {
  // Finds the slot of the handler that was replaced. For a signal outside the list the index ends
  // at the list's size, and the chaining below is skipped.
  std::size_t index = 0;
  while (index < std::size(kCrashSignals) && kCrashSignals[index] != signal) ++index;
  char location[32];
  Out where(location);
  // A signal has no source position, so the address of the interrupted instruction serves as the
  // location, taken from the saved registers. On other processors it stays 0 and "?" is shown.
  std::uintptr_t pc = 0;
#if defined(__x86_64__)
  if (context != nullptr)
    pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (context != nullptr) pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
  if (pc != 0) where.hex(pc);
  else where.text("?");
  char text[96];
  Out message(text);
  message.text("сигнал SIG");
  const char* name = sigabbrev_np(signal);
  message.text(name != nullptr ? std::string_view(name) : std::string_view("?"));
  // For the memory and arithmetic faults si_addr tells where the fault occurred; an abort has no
  // such address.
  if (signal != SIGABRT && info != nullptr) {
    message.text(" (адрес ");
    message.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    message.text(")");
  }
  write_crash(std::string_view(location, where.size()), std::string_view(text, message.size()));

  // Then whatever was there before: a sanitizer's report, or the default action.
  if (index < std::size(kCrashSignals)) {
    const struct sigaction& previous = g_crash.previous_signal[index];
    // SA_SIGINFO tells which of the two handler forms is set. They may share storage, so the flag
    // has to be tested before either is called.
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
      previous.sa_handler(signal);
    }
  }
  // Our handler has to go before the signal is raised again. The signal is blocked while this
  // function runs, so it takes effect on return, and the default action then ends the process with
  // the true cause visible to its parent.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

}  // namespace

std::size_t format_panic_line(std::span<char> buffer, std::int64_t unix_micros, long utc_offset_s,
                              std::string_view thread, std::string_view location, std::string_view message) noexcept {
  if (buffer.empty()) return 0;
  Out out(buffer.first(buffer.size() - 1));  // room for the line end
  // The offset is added first, so the date and clock fields below can be computed as if for UTC.
  const std::int64_t local_micros = unix_micros + static_cast<std::int64_t>(utc_offset_s) * 1'000'000;
  const std::int64_t secs = floor_div(local_micros, 1'000'000);
  // Rounding down keeps each field positive. One microsecond before the epoch, at offset 0, secs
  // is -1, the second of the day 86399 and the fraction 999999: 1969-12-31T23:59:59.999999.
  const std::int64_t second_of_day = secs - floor_div(secs, 86'400) * 86'400;
  put_date(out, floor_div(secs, 86'400));
  out.text("T");
  out.number(static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out.text(":");
  out.number(static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  out.text(":");
  out.number(static_cast<std::uint64_t>(second_of_day % 60), 2);
  out.text(".");
  out.number(static_cast<std::uint64_t>(local_micros - secs * 1'000'000), 6);
  // Hours and minutes come from the absolute value, with the sign written separately: -12600 gives
  // "-", 3 and 30, so "-03:30".
  const long offset_abs = utc_offset_s < 0 ? -utc_offset_s : utc_offset_s;
  out.text(utc_offset_s < 0 ? "-" : "+");
  out.number(static_cast<std::uint64_t>(offset_abs / 3600), 2);
  out.text(":");
  out.number(static_cast<std::uint64_t>(offset_abs / 60 % 60), 2);
  out.text(" ERROR kestrun::panic: ПАНИКА в потоке «");
  out.escaped(thread);
  out.text("» на ");
  out.escaped(location);
  out.text(": ");
  out.escaped(message);
  std::size_t size = out.size();
  // A cut line must not end inside a character.
  if (size == buffer.size() - 1) {
    // Steps back over continuation bytes (10xxxxxx) to the byte that begins the last character.
    std::size_t cut = size;
    while (cut > 0 && (static_cast<unsigned char>(buffer[cut - 1]) & 0xC0) == 0x80) --cut;
    if (cut > 0 && (static_cast<unsigned char>(buffer[cut - 1]) & 0x80) != 0) {
      // buffer[cut - 1] leads a character; keep it only when all its bytes made it.
      const auto lead = static_cast<unsigned char>(buffer[cut - 1]);
      // The first byte tells how long the character is. If 0xD0 is the very last byte, two are
      // wanted and one is there, so the line is shortened by it; a character that just fits stays.
      const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (size - (cut - 1) < want) size = cut - 1;
    }
  }
  // Falls on the byte held back at the start, so even a cut line ends properly. The returned
  // length includes it.
  buffer[size] = '\n';
  return size + 1;
}

void install_panic_hook(const fs::path& logs_dir) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  (void)ks_core::private_files::make_dirs(logs_dir);  // the crash creates it again if need be
  // A path that is empty, too long for the buffer or contains a NUL leaves the field empty; a
  // crash is then reported on standard error instead. The strict comparison leaves room for the
  // NUL that is copied along.
  const std::string& dir = logs_dir.native();
  if (!dir.empty() && dir.size() < sizeof g_crash.dir && dir.find('\0') == std::string::npos)
    std::memcpy(g_crash.dir, dir.c_str(), dir.size() + 1);
  // The first backtrace() loads the unwinder, which allocates: do it now, not in a handler.
  void* frames[4];
  (void)::backtrace(frames, 4);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) != nullptr) g_crash.utc_offset_s = local.tm_gmtoff;

  // SA_ONSTACK below needs a stack to switch to, or a stack overflow kills the process silently.
  ks_core::thread::install_signal_stack();
  // The handlers come last, since they can fire as soon as they are set and read the folder and
  // offset filled in above.
  g_crash.previous_panic = ks_core::set_panic_hook(&on_panic);
  g_crash.previous_terminate = std::set_terminate(&on_terminate);
  for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = &on_signal;
    // SA_SIGINFO selects the three-argument form, which supplies the fault address and the
    // registers that on_signal reads.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kCrashSignals[i], &action, &g_crash.previous_signal[i]);
  }
}

}  // namespace kestrun::logging
