/*
 * Pins the two texts of a spot error: the Russian one from display() and the JSON one that
 * ui(error).wire() gives. A table pairs an error, built through its factory function, with both
 * texts written out in full, and a single loop compares them exactly. Changing a word, a parameter
 * name or a code therefore fails here and has to be changed in the table too.
 */
#include "ks_spot/error.hpp"

#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace {

using ks_spot::SpotError;

// Numbers travel as JSON strings, so 18446744073709551615 (2^64 − 1) keeps all its digits where a
// double would round it. Parameters stand in alphabetical order, not in the order of the factory's
// arguments: reversed_selection(20, 10) gives end "10" before start "20".
TEST(SpotError, DisplayTextsAndCodedMessages) {
  struct Case {
    SpotError error;
    std::string display;
    std::string wire;
  };
  // Several rows expect empty params although the display text carries details, as with the three
  // numbers of render_too_long: those details must stay out of the wire text. The io row spells
  // out the C library's English message, so it depends on the locale.
  const Case cases[] = {
      {SpotError::empty_selection(7), "пустое выделение: начало и конец совпадают (7 семпл)",
       R"({"code":"spot.emptySelection","params":{"at":"7"}})"},
      {SpotError::reversed_selection(20, 10), "конец выделения раньше начала: 20 > 10",
       R"({"code":"spot.reversedSelection","params":{"end":"10","start":"20"}})"},
      {SpotError::selection_outside_file(18446744073709551615u, 100),
       "выделение выходит за конец файла: 18446744073709551615 > 100 семплов",
       R"({"code":"spot.selectionOutsideFile","params":{"end":"18446744073709551615","fileLen":"100"}})"},
      {SpotError::sync_outside(5, 10, 20), "sync-точка 5 вне выделения [10, 20]",
       R"({"code":"spot.syncOutside","params":{"end":"20","start":"10","sync":"5"}})"},
      {SpotError::before_session_start(480, 12),
       "не помещается до начала сессии: до sync-точки 480 семплов, а от начала сессии до курсора 12",
       R"({"code":"spot.beforeSessionStart","params":{"available":"12","needed":"480"}})"},
      // Only the length reaches the page; the rates are for the log.
      {SpotError::selection_too_short(2, 48000, 8000),
       "выделение короче одного семпла сессии: 2 семплов при 48000 Гц в 8000 Гц",
       R"({"code":"spot.selectionTooShort","params":{"len":"2"}})"},
      {SpotError::invalid_sample_rate(0), "недопустимая частота дискретизации: 0 Гц",
       R"({"code":"spot.invalidSampleRate","params":{"rate":"0"}})"},
      {SpotError::source_mismatch("2 канала вместо 1"), "источник не совпадает с планом: 2 канала вместо 1",
       R"({"code":"spot.sourceMismatch","params":{}})"},
      {SpotError::no_frame_rate(),
       "хендлы или фейды заданы в кадрах, а частота кадров сессии Pro Tools неизвестна — задайте их в миллисекундах",
       R"({"code":"spot.noFrameRate","params":{}})"},
      {SpotError::empty_range(300), "диапазон на таймлайне пуст: 300", R"({"code":"spot.emptyRange","params":{}})"},
      {SpotError::repeat_too_short(1), "выделение слишком короткое для заливки повтором: 1 семплов",
       R"({"code":"spot.repeatTooShort","params":{"len":"1"}})"},
      {SpotError::too_many_copies(2, 10000), "заливке повтором нужно больше 10000 копий клипа длиной 2 семплов",
       R"({"code":"spot.tooManyCopies","params":{}})"},
      {SpotError::render_too_long(4147200001, 48000, 4147200000),
       "рендер не помещается: 4147200001 семплов при 48000 Гц, а предел 4147200000 семплов или свободная память",
       R"({"code":"spot.renderTooLong","params":{}})"},
      {SpotError::overflow(ks_spot::error::overflow::clip_length), "переполнение при расчёте спота: длина клипа",
       R"({"code":"spot.overflow","params":{}})"},
      {SpotError::resample("плохое соотношение"), "ресемплинг не удался: плохое соотношение",
       R"({"code":"spot.resample","params":{}})"},
      {SpotError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "файловая ошибка: No such file or directory", R"({"code":"spot.io","params":{}})"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports all the
  // rows that differ, and the trace names them by their display text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(ui(c.error).wire(), c.wire);
  }
}

}  // namespace
