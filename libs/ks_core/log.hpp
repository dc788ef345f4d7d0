// ks_core/log.hpp: the logging facade every library writes through. An event has a level, a
// target (the module path, such as "ks_index::db"), a Russian message and named fields. Sinks
// decide where events go: the application installs its daily file sink and the console sink at
// start-up, tests install a CaptureSink to assert log lines. Without a sink, events are dropped.
//
//   ks_core::log::warn("ks_index::scan", "файл пропущен", {{"path", path}, {"count", n}});
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ks_core::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

[[nodiscard]] std::string_view level_name(Level level) noexcept;  // "TRACE" … "ERROR"

struct Field {
  std::string name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::filesystem::path& p);
  Field(std::string_view n, bool b) : name(n), value(b ? "true" : "false") {}
  template <class T>
  requires(std::integral<T> || std::floating_point<T>) Field(std::string_view n, T v)
      : name(n), value(fmt::format("{}", v)) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::string thread;  // the full role name of the emitting thread ("" when unnamed)
};

// The default full line: "2026-12-15T02:02:20.123456Z  INFO ks_index::db: message key=value"
// (UTC, microseconds, the level right-aligned in five columns), without a line end.
[[nodiscard]] std::string format_full(const Record& record);

// A directive list that Filter::parse refused.
struct FilterError {
  std::string directive;                      // the first directive that does not parse, as written (trimmed)
  [[nodiscard]] std::string display() const;  // the Russian log text
};

// Which events a sink takes: comma-separated directives, each a level ("info") or a target
// prefix and a level ("ks_index=debug", "symphonia=warn"); the longest matching prefix wins, and
// a target matches a prefix at a "::" boundary. A bare target takes everything from it. Empty
// directives (",,", blanks) are skipped.
class Filter {
 public:
  // Lenient: a directive that does not parse is skipped.
  explicit Filter(std::string_view directives = "info");
  // Strict: fails on the first directive that does not parse, such as "kestrun=loud" (no such
  // level) or "=info" (no target). Whatever parses here builds the same filter as the constructor.
  [[nodiscard]] static std::expected<Filter, FilterError> parse(std::string_view directives);
  [[nodiscard]] bool allows(Level level, std::string_view target) const;
  [[nodiscard]] Level most_verbose() const;

 private:
  Level default_ = Level::info;
  std::vector<std::pair<std::string, Level>> targets_;
};

// A destination. write() may be called from any thread, one event at a time per call; it must
// not block for long and must not log.
class Sink {
 public:
  explicit Sink(Filter filter = Filter("trace")) : filter_(std::move(filter)) {}
  virtual ~Sink() = default;
  [[nodiscard]] const Filter& filter() const { return filter_; }
  virtual void write(const Record& record) = 0;

 private:
  Filter filter_;
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const Sink* sink);

// Whether any installed sink takes an event of this level and target (cheap when none does).
[[nodiscard]] bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::error, t, m, f);
}

// Writes full lines to standard error.
class ConsoleSink final : public Sink {
 public:
  using Sink::Sink;
  void write(const Record& record) override;

 private:
  std::mutex mutex_;
};

// Keeps every event it takes, for tests.
class CaptureSink final : public Sink {
 public:
  using Sink::Sink;
  void write(const Record& record) override;
  [[nodiscard]] std::vector<Record> records() const;
  // "LEVEL target: message key=value" lines, without the time.
  [[nodiscard]] std::vector<std::string> lines() const;
  // Whether some event has this level and target and a message containing `text`.
  [[nodiscard]] bool contains(Level level, std::string_view target, std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs a CaptureSink for the life of the object.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace ks_core::log
