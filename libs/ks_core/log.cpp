/*
 * Delivers log events to the installed sinks and turns them into text. An emit call compares its
 * level with one atomic threshold, takes a reference to the current sink list, builds a single
 * Record and passes it to the sinks whose filters allow the event. Adding or removing a sink
 * builds a new list under the registry mutex, so delivery runs without holding that lock. Filters
 * are built from comma-separated directives, which the lenient constructor and the strict parse
 * read through the same helper. Both escaping functions work on next_piece, which handles one
 * character or stray byte at a time.
 */
#include "ks_core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "ks_core/log_escape.hpp"
#include "ks_core/text.hpp"
#include "ks_core/thread.hpp"

namespace ks_core::log {
namespace {

// The sink list is replaced, never changed in place, so that an event takes one reference to the
// current list instead of copying it.
using SinkList = std::vector<std::shared_ptr<Sink>>;

struct Registry {
  std::mutex mutex;
  std::shared_ptr<const SinkList> sinks = std::make_shared<const SinkList>();
  // The lowest level that some sink's filter may take, read without the mutex. With no sinks it is
  // off (5), so events from trace to error return before the list is touched.
  std::atomic<int> most_verbose{static_cast<int>(Level::off)};

  // Recomputes the threshold from the whole list, so removing the most verbose sink raises it
  // again: filters at debug (1) and warn (3) give 1, and 3 once the first is gone.
  void replace(SinkList next) {  // under `mutex`
    int v = static_cast<int>(Level::off);
    for (const auto& s : next) v = std::min(v, static_cast<int>(s->filter().most_verbose()));
    sinks = std::make_shared<const SinkList>(std::move(next));
    // Relaxed order is enough because the threshold publishes no other data; the list itself is
    // read under the mutex.
    most_verbose.store(v, std::memory_order_relaxed);
  }
};

// A function-local static is built on first use, so logging works even from another file's static
// initialisers.
Registry& registry() {
  static Registry r;
  return r;
}

// Holds the lock just long enough to copy the pointer. The caller's reference keeps the list and
// its sinks alive, so a sink removed meanwhile may still receive an event already under way.
std::shared_ptr<const SinkList> snapshot() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.sinks;
}

std::optional<Level> parse_level(std::string_view s) {
  const std::string lower = text::ascii_lower(s);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // At least one non-blank exists here, so the backward search cannot fail: "  info " has first 2
  // and last 5, giving length 4.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The prefix "ks_index" matches "ks_index" and "ks_index::db" but not "ks_indexer", because what
// follows the prefix must be empty or start with "::".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Leaves names and values unescaped and unquoted, so captured lines show the original text.
void append_raw_fields(std::string& out, const Record& r) {
  for (const auto& f : r.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
}

// The escaped form of the character or stray byte that starts `s` (not empty).
struct Piece {
  char bytes[12];         // a three-byte format control is the longest: "\xe2\x80\xae"
  std::uint8_t size;      // of `bytes`
  std::uint8_t consumed;  // bytes of `s` it stands for
};

// The length of the valid UTF-8 sequence that starts `s`, or 0 when its first byte starts none
// (a stray continuation, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t utf8_length(std::string_view s) noexcept {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    // The second byte's narrower ranges reject what the lead byte alone cannot: after E0, overlong
    // forms below U+0800; after ED, surrogates; after F0, overlong forms below U+10000; after F4,
    // values beyond U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size test comes first so that byte(1) and the loop below stay inside the view.
  if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  return n;
}

// Whether the valid three-byte character `c` moves text around on screen: the bidirectional
// embeddings and overrides (U+202A–U+202E) and isolates (U+2066–U+2069) would show a line's
// fields in another order, and the line and paragraph separators (U+2028, U+2029) would break it.
bool reorders_lines(std::string_view c) noexcept {
  if (c.size() != 3 || static_cast<unsigned char>(c[0]) != 0xE2) return false;
  const auto b1 = static_cast<unsigned char>(c[1]);
  const auto b2 = static_cast<unsigned char>(c[2]);
  // The third byte's range A8 to AE covers the two separators and the embeddings together; U+202E
  // is E2 80 AE, for example.
  return (b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

// Requires a non-empty `s`. Backslash and line feed are handled before the general control test,
// which would otherwise write a line feed as \x0a.
Piece next_piece(std::string_view s) noexcept {
  Piece p{};
  const auto put_hex = [&](unsigned char b) {
    p.bytes[p.size++] = '\\';
    p.bytes[p.size++] = 'x';
    p.bytes[p.size++] = "0123456789abcdef"[b >> 4];
    p.bytes[p.size++] = "0123456789abcdef"[b & 0xF];
  };
  const auto lead = static_cast<unsigned char>(s[0]);
  p.consumed = 1;
  if (lead == '\\' || lead == '\n') {
    p.bytes[p.size++] = '\\';
    p.bytes[p.size++] = lead == '\n' ? 'n' : '\\';
    return p;
  }
  if (lead < 0x20 || lead == 0x7F) {
    put_hex(lead);
    return p;
  }
  const std::size_t n = utf8_length(s);
  // Consumes just the one bad byte, so decoding resumes at the next: a cut-short E2 80 becomes
  // \xe2 and then \x80.
  if (n == 0) {
    put_hex(lead);
    return p;
  }
  p.consumed = static_cast<std::uint8_t>(n);
  // C1 controls are encoded as C2 80 to C2 9F, so U+0085 comes out as \xc2\x85.
  if ((n == 2 && lead == 0xC2 && static_cast<unsigned char>(s[1]) <= 0x9F) || reorders_lines(s.substr(0, n))) {
    for (std::size_t i = 0; i < n; ++i) put_hex(static_cast<unsigned char>(s[i]));
    return p;
  }
  for (std::size_t i = 0; i < n; ++i) p.bytes[p.size++] = s[i];
  return p;
}

// Each piece consumes at least one byte, so the loop ends.
void append_escaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const Piece p = next_piece(text);
    out.append(p.bytes, p.size);
    text.remove_prefix(p.consumed);
  }
}

void append_fields(std::string& out, const Record& r) {
  for (const auto& f : r.fields) {
    out += ' ';
    append_escaped(out, f.name);
    out += '=';
    if (f.value.find_first_of(" =\"") == std::string::npos) {
      append_escaped(out, f.value);
      continue;
    }
    // Escaping leaves quotes alone and doubles backslashes, so only the quotes remain to do.
    out += '"';
    // Quotes are handled after escaping, since the backslashes added for them would otherwise be
    // doubled. The value a "b" is written as "a \"b\"".
    for (const char ch : escape(f.value)) {
      if (ch == '"') out += '\\';
      out += ch;
    }
    out += '"';
  }
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "?";
}

Field::Field(std::string_view n, const std::filesystem::path& p) : name(n), value(text::path_text(p)) {}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

// Stops at the first piece that does not fit, even if a later one would, so the output stands for
// an unbroken start of the text. With five bytes of room, "ab" followed by byte 0x01 gives 2, as
// the escape needs four and three are left. No terminator is written.
std::size_t escape_into(std::span<char> out, std::string_view text) noexcept {
  std::size_t size = 0;
  while (!text.empty()) {
    const Piece p = next_piece(text);
    // `size` never exceeds out.size(), so the unsigned subtraction cannot wrap.
    if (p.size > out.size() - size) break;
    std::memcpy(out.data() + size, p.bytes, p.size);
    size += p.size;
    text.remove_prefix(p.consumed);
  }
  return size;
}

std::string format_full(const Record& r) {
  using namespace std::chrono;
  const auto since = r.time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  // duration_cast truncates towards zero, so a time before the epoch leaves a negative remainder:
  // -0.25 s gives 0 s and -250000 µs, corrected to -1 s and 750000 µs.
  if (micros < 0) {
    secs -= seconds(1);
    micros += 1'000'000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so several threads can format at once.
  gmtime_r(&t, &tm);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, micros, level_name(r.level), r.target);
  append_escaped(out, r.message);
  append_fields(out, r);
  return out;
}

namespace {

// Target names: module paths and library names, such as "ks_index::db" or "ffmpeg".
bool is_target_name(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == ':' ||
           ch == '-' || ch == '.';
  });
}

struct Directive {
  std::optional<std::string> target;  // none: the default level
  Level level = Level::info;
};

// Expects trimmed, non-empty text. It splits at the first "=", so "a=b=c" fails because "b=c" is
// no level. Without "=", level words are tried before target names: "debug" sets the default,
// while "debug=info" names a target.
std::optional<Directive> parse_directive(std::string_view part) {
  if (const auto eq = part.find('='); eq != std::string_view::npos) {
    const auto target = trim(part.substr(0, eq));
    const auto level = parse_level(trim(part.substr(eq + 1)));
    if (!level || !is_target_name(target)) return std::nullopt;
    return Directive{std::string(target), *level};
  }
  if (const auto level = parse_level(part)) return Directive{std::nullopt, *level};
  if (!is_target_name(part)) return std::nullopt;
  return Directive{std::string(part), Level::trace};  // a bare target: everything from it
}

}  // namespace

std::string FilterError::display() const { return fmt::format("директива журнала не разбирается: «{}»", directive); }

Filter::Filter(std::string_view directives) {
  bool have_default = false;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const auto part = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (part.empty()) continue;
    const auto d = parse_directive(part);
    if (!d) continue;
    if (d->target) {
      targets_.emplace_back(*d->target, d->level);
    } else {
      default_ = d->level;
      have_default = true;
    }
  }
  // When only targets are named, everything else is limited to errors: "ks_index=debug" leaves
  // other targets at error. An empty list keeps the info default.
  if (!have_default && !targets_.empty()) default_ = Level::error;
  // Longest prefix first, so the first match is the most specific.
  std::stable_sort(targets_.begin(), targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

// Checks every directive before building, so a refusal yields no filter. An empty string passes.
std::expected<Filter, FilterError> Filter::parse(std::string_view directives) {
  for (std::string_view rest = directives; !rest.empty();) {
    const auto comma = rest.find(',');
    const auto part = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!part.empty() && !parse_directive(part)) return std::unexpected(FilterError{std::string(part)});
  }
  return Filter(directives);
}

bool Filter::allows(Level level, std::string_view target) const {
  // Without this test an event of level off would pass, since off is at least any minimum.
  if (level == Level::off) return false;
  // The first match decides alone: under "ks_index::db=error,ks_index=debug" an info event from
  // ks_index::db is refused, although the shorter prefix would take it.
  for (const auto& [prefix, min] : targets_)
    if (target_matches(target, prefix)) return level >= min;
  return level >= default_;
}

// A bound over all targets, so passing it does not mean that allows() will accept a given target.
Level Filter::most_verbose() const {
  Level v = default_;
  for (const auto& t : targets_) v = std::min(v, t.second);
  return v;
}

// Duplicates are not checked: a sink added twice gets each event twice, and one remove_sink call
// takes out both entries.
void add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  SinkList next = *r.sinks;
  next.push_back(std::move(sink));
  r.replace(std::move(next));
}

void remove_sink(const Sink* sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  SinkList next = *r.sinks;
  std::erase_if(next, [&](const auto& s) { return s.get() == sink; });
  // If the old list holds the last reference to the sink, the sink is destroyed here with the
  // mutex held, so its destructor must not log: snapshot() would lock the same mutex again.
  r.replace(std::move(next));
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) < registry().most_verbose.load(std::memory_order_relaxed)) return false;
  const auto sinks = snapshot();
  for (const auto& s : *sinks)
    if (s->filter().allows(level, target)) return true;
  return false;
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  if (static_cast<int>(level) < registry().most_verbose.load(std::memory_order_relaxed)) return;
  const auto sinks = snapshot();
  // One record, with one time stamp, serves all sinks; they run on the calling thread in the order
  // they were added.
  Record record{std::chrono::system_clock::now(),   level, std::string(target), std::string(message), std::move(fields),
                std::string(thread::current_name())};
  for (const auto& s : *sinks)
    if (s->filter().allows(level, target)) s->write(record);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // Tests the threshold before copying the fields into a vector, which saves that allocation for
  // dropped events.
  if (static_cast<int>(level) < registry().most_verbose.load(std::memory_order_relaxed)) return;
  emit(level, target, message, std::vector<Field>(fields));
}

void ConsoleSink::write(const Record& record) {
  // Formatting happens before the lock, and the line end joins the same fwrite, so lines from
  // different threads written through this sink do not mix.
  const auto line = format_full(record) + '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

// Returns a copy, so the caller can walk it while other threads go on writing.
std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    std::string line = fmt::format("{} {}: {}", level_name(r.level), r.target, r.message);
    append_raw_fields(line, r);
    out.push_back(std::move(line));
  }
  return out;
}

// Level and target must be equal, with no prefix matching; an empty `text` matches any message.
bool CaptureSink::contains(Level level, std::string_view target, std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
    return r.level == level && r.target == target && r.message.find(text) != std::string::npos;
  });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
// sink_ still holds a reference during removal, so the capture sink is not destroyed under the
// registry's mutex.
ScopedCapture::~ScopedCapture() { remove_sink(sink_.get()); }

}  // namespace ks_core::log
