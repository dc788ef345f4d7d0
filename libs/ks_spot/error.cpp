/*
 * Builds the values of SpotError and turns them into the two forms in which they leave: a Russian
 * text and a coded message. The factories that carry values start from one helper that sets the
 * kind, then fill just the fields that kind uses. display() and ui() later switch on the kind and
 * read those same fields back, so a new kind needs a factory and a case in both switches. The
 * factories check nothing: whether the numbers fit the kind is up to the caller.
 */
#include "ks_spot/error.hpp"

#include <fmt/format.h>

namespace ks_spot::error {
namespace {

// Fields a factory doesn't set keep their defaults from the struct. Equality compares every field,
// so a stray value in an unused one would make two errors of the same kind unequal.
SpotError of(SpotError::Kind kind) {
  SpotError e;
  e.kind = kind;
  return e;
}

}  // namespace

// With at = 0 the result equals a default-constructed SpotError, since empty_selection is also the
// default kind.
SpotError SpotError::empty_selection(std::uint64_t at) {
  auto e = of(Kind::empty_selection);
  e.at = at;
  return e;
}

SpotError SpotError::reversed_selection(std::uint64_t start, std::uint64_t end) {
  auto e = of(Kind::reversed_selection);
  e.start = start;
  e.end = end;
  return e;
}

SpotError SpotError::selection_outside_file(std::uint64_t end, std::uint64_t file_len) {
  auto e = of(Kind::selection_outside_file);
  e.end = end;
  e.file_len = file_len;
  return e;
}

// All three arguments have the same type, so the compiler accepts them in any order; the anchor
// point comes first, then the selection's bounds.
SpotError SpotError::sync_outside(std::uint64_t sync, std::uint64_t start, std::uint64_t end) {
  auto e = of(Kind::sync_outside);
  e.sync = sync;
  e.start = start;
  e.end = end;
  return e;
}

// Here available is a distance in samples, from the session start to the cursor; other kinds use
// the same field for a limit.
SpotError SpotError::before_session_start(std::uint64_t needed, std::uint64_t available) {
  auto e = of(Kind::before_session_start);
  e.needed = needed;
  e.available = available;
  return e;
}

SpotError SpotError::selection_too_short(std::uint64_t len, std::uint32_t file_rate, std::uint32_t session_rate) {
  auto e = of(Kind::selection_too_short);
  e.len = len;
  e.file_rate = file_rate;
  e.session_rate = session_rate;
  return e;
}

SpotError SpotError::invalid_sample_rate(std::uint32_t rate) {
  auto e = of(Kind::invalid_sample_rate);
  e.rate = rate;
  return e;
}

SpotError SpotError::source_mismatch(std::string text) {
  auto e = of(Kind::source_mismatch);
  e.text = std::move(text);
  return e;
}

SpotError SpotError::no_frame_rate() { return of(Kind::no_frame_rate); }

SpotError SpotError::empty_range(std::uint64_t at) {
  auto e = of(Kind::empty_range);
  e.at = at;
  return e;
}

SpotError SpotError::repeat_too_short(std::uint64_t len) {
  auto e = of(Kind::repeat_too_short);
  e.len = len;
  return e;
}

// Here available is a number of copies, not of samples; len is the length of one clip.
SpotError SpotError::too_many_copies(std::uint64_t len, std::uint64_t available) {
  auto e = of(Kind::too_many_copies);
  e.len = len;
  e.available = available;
  return e;
}

SpotError SpotError::render_too_long(std::uint64_t len, std::uint32_t rate, std::uint64_t available) {
  auto e = of(Kind::render_too_long);
  e.len = len;
  e.rate = rate;
  e.available = available;
  return e;
}

// The view is copied into the error's own string, so the error may outlive what the caller passed.
SpotError SpotError::overflow(std::string_view what) {
  auto e = of(Kind::overflow);
  e.text = std::string(what);
  return e;
}

SpotError SpotError::resample(std::string text) {
  auto e = of(Kind::resample);
  e.text = std::move(text);
  return e;
}

// The message is taken at once, so the result equals io(std::string) called with that same
// message.
SpotError SpotError::io(const std::error_code& ec) {
  auto e = of(Kind::io);
  e.text = ec.message();
  return e;
}

SpotError SpotError::io(std::string text) {
  auto e = of(Kind::io);
  e.text = std::move(text);
  return e;
}

// Carried texts are passed as arguments, not as format strings, so braces in a path or a system
// message come out as they are.
std::string SpotError::display() const {
  switch (kind) {
    case Kind::empty_selection: return fmt::format("пустое выделение: начало и конец совпадают ({} семпл)", at);
    case Kind::reversed_selection: return fmt::format("конец выделения раньше начала: {} > {}", start, end);
    case Kind::selection_outside_file:
      return fmt::format("выделение выходит за конец файла: {} > {} семплов", end, file_len);
    case Kind::sync_outside: return fmt::format("sync-точка {} вне выделения [{}, {}]", sync, start, end);
    case Kind::before_session_start:
      return fmt::format("не помещается до начала сессии: до sync-точки {} семплов, а от начала сессии до курсора {}",
                         needed, available);
    case Kind::selection_too_short:
      // selection_too_short(1, 96000, 44100) reads as 1 sample at 96000 Hz into 44100 Hz: 44100 /
      // 96000 is about 0.46 of a session sample.
      return fmt::format("выделение короче одного семпла сессии: {} семплов при {} Гц в {} Гц", len, file_rate,
                         session_rate);
    case Kind::invalid_sample_rate: return fmt::format("недопустимая частота дискретизации: {} Гц", rate);
    case Kind::source_mismatch: return fmt::format("источник не совпадает с планом: {}", text);
    case Kind::no_frame_rate:
      return "хендлы или фейды заданы в кадрах, а частота кадров сессии Pro Tools неизвестна — задайте их в "
             "миллисекундах";
    case Kind::empty_range: return fmt::format("диапазон на таймлайне пуст: {}", at);
    case Kind::repeat_too_short: return fmt::format("выделение слишком короткое для заливки повтором: {} семплов", len);
    case Kind::too_many_copies:
      // The limit is printed before the length, the reverse of the factory's order:
      // too_many_copies(480, 1000) speaks of more than 1000 copies of a clip of 480 samples.
      return fmt::format("заливке повтором нужно больше {} копий клипа длиной {} семплов", available, len);
    case Kind::render_too_long:
      return fmt::format("рендер не помещается: {} семплов при {} Гц, а предел {} семплов или свободная память", len,
                         rate, available);
    case Kind::overflow: return fmt::format("переполнение при расчёте спота: {}", text);
    case Kind::resample: return fmt::format("ресемплинг не удался: {}", text);
    case Kind::io: return fmt::format("файловая ошибка: {}", text);
  }
  // Reached only when kind holds a value outside the enumeration; the text is then empty, while
  // ui() falls back to a message.
  return {};
}

// Carried texts, such as a system message or a path, are left out here and appear only in
// display().
ks_core::UiMessage ui(const SpotError& e) {
  using K = SpotError::Kind;
  using ks_core::UiMessage;
  switch (e.kind) {
    case K::empty_selection: return UiMessage("spot.emptySelection").with("at", e.at);
    case K::reversed_selection: return UiMessage("spot.reversedSelection").with("start", e.start).with("end", e.end);
    case K::selection_outside_file:
      // The parameter is spelled fileLen, unlike the field; the message's template has to use this
      // spelling.
      return UiMessage("spot.selectionOutsideFile").with("end", e.end).with("fileLen", e.file_len);
    case K::sync_outside:
      return UiMessage("spot.syncOutside").with("sync", e.sync).with("start", e.start).with("end", e.end);
    case K::before_session_start:
      return UiMessage("spot.beforeSessionStart").with("needed", e.needed).with("available", e.available);
    // Only the length is passed on; both rates stay in the display text.
    case K::selection_too_short: return UiMessage("spot.selectionTooShort").with("len", e.len);
    case K::invalid_sample_rate: return UiMessage("spot.invalidSampleRate").with("rate", e.rate);
    case K::source_mismatch: return UiMessage("spot.sourceMismatch");
    case K::no_frame_rate: return UiMessage("spot.noFrameRate");
    case K::empty_range: return UiMessage("spot.emptyRange");
    case K::repeat_too_short: return UiMessage("spot.repeatTooShort").with("len", e.len);
    case K::too_many_copies: return UiMessage("spot.tooManyCopies");
    case K::render_too_long: return UiMessage("spot.renderTooLong");
    case K::overflow: return UiMessage("spot.overflow");
    case K::resample: return UiMessage("spot.resample");
    case K::io: return UiMessage("spot.io");
  }
  // A kind outside the enumeration is shown as a file error, so the caller still gets a message
  // with a code.
  return UiMessage("spot.io");
}

}  // namespace ks_spot::error
