/*
 * Pins the two texts an AudioError yields: display(), which carries the detail, and the JSON that
 * ui(error).wire() builds from a code and its params. One loop checks a table row by row, so a
 * further error kind needs a row with both texts. In these rows the wire form leaves out the
 * detail and carries at most the path.
 */
#include "ks_audio/error.hpp"

#include <gtest/gtest.h>

namespace {

using ks_audio::AudioError;

TEST(AudioError, DisplayAndCodedMessage) {
  struct Case {
    AudioError error;
    std::string display;
    std::string wire;
  };
  const Case cases[] = {
      {AudioError::unreadable("/S/a.wav", std::make_error_code(std::errc::no_such_file_or_directory)),
       "не читается /S/a.wav: No such file or directory",
       R"({"code":"audio.unreadable","params":{"path":"/S/a.wav"}})"},
      {AudioError::unsupported("/S/b.xyz", "расширение не из списка 1.0"),
       "формат не поддерживается (/S/b.xyz): расширение не из списка 1.0",
       R"({"code":"audio.unsupported","params":{"path":"/S/b.xyz"}})"},
      {AudioError::decode("/S/c.flac", "lost sync"), "ошибка декода /S/c.flac: lost sync",
       R"({"code":"audio.decode","params":{"path":"/S/c.flac"}})"},
      {AudioError::bad_range(10, 5), "конец диапазона раньше начала: 10 > 5",
       R"({"code":"audio.badRange","params":{}})"},
      {AudioError::cancelled(), "cancelled", R"({"code":"audio.cancelled","params":{}})"},
      {AudioError::failed("поток просмотра остановлен"), "поток просмотра остановлен",
       R"({"code":"audio.failed","params":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(ui(c.error).wire(), c.wire);
  }
}

TEST(AudioError, PathIsItsLossyText) {
  // A name that is not UTF-8 is shown with U+FFFD, in the log text and the parameter alike.
  const auto e = AudioError::decode(std::filesystem::path("/S/\xff.wav"), "x");
  // 0xFF cannot occur in UTF-8, so that one byte becomes EF BF BD, the encoding of U+FFFD. The dot
  // after each escape also ends it: a hex digit there would be read as part of it.
  EXPECT_EQ(e.path, "/S/\xEF\xBF\xBD.wav");
  EXPECT_EQ(ui(e).params.at("path"), "/S/\xEF\xBF\xBD.wav");
}

}  // namespace
