/*
 * Checks how catalogue rows turn into the SoundFile and Library models. Each test stores values
 * with plain SQL, selects one of the shared column lists and hands the stepped row to the matching
 * reader in ks_index::rows. The file tests draw the line between columns where an odd value falls
 * back to empty, absent or 0 and columns where a wrong type fails the whole row. Cases that alter
 * the one shared file row run inside a savepoint and are undone before their result is checked, so
 * none sees the values of another.
 */
#include "ks_index/catalogue/rows.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "catalogue_fixture.hpp"

namespace {

using ks_core::model::AudioFormat;
using ks_core::model::AudioProps;
using ks_core::model::SoundFile;
using ks_index::testing::exec;

// One library with one file whose columns are nearly all filled. A case changes one column and can
// put any difference in the result down to it.
class Rows : public ks_index::testing::Catalogue {
 protected:
  // The UPDATE needs no WHERE because this is the only file row. The error column stays null and
  // no star is stored, so a full read has to show both as absent. The folder, name and extension
  // come from the path given to add_file.
  void SetUp() override {
    Catalogue::SetUp();
    library = add_library("/lib", "Библиотека");
    file = add_file(library, "Дождь/rain.wav");
    exec(conn(),
         "UPDATE files SET duration_samples = 96000, sample_rate = 48000, bit_depth = 24, channels = 2, "
         "format = 'wav', description = 'дождь', tags = '[\"rain\",\"вода\"]', peak_db = -1.5, "
         "markers = '[{\"at\":10,\"name\":\"hit\"}]', added_at = 1700000000, cover_id = 3, "
         "size = 1234, mtime = 99, offline = 0");
  }

  // Problems with the SQL itself are reported here as test failures, while a row that cannot be
  // converted comes back as the error, for the caller to check. Passing a shorter column list
  // shows what the reader does when columns are missing.
  std::expected<SoundFile, ks_sqlite::Error> read(std::string_view columns = ks_index::rows::kFileColumns) {
    auto st = conn().prepare("SELECT " + std::string(columns) + " FROM " + std::string(ks_index::rows::kFileFrom));
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_TRUE(st->step().value_or(false));
    return ks_index::rows::sound_file(st->row());
  }

  std::int64_t library = 0, file = 0;
};

// The baseline for the cases below: each stored value arrives unchanged, the tags and markers are
// parsed from their JSON text, and the library name comes from the joined library row.
TEST_F(Rows, ReadsAFullRow) {
  const auto f = read();
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->id, file);
  EXPECT_EQ(f->library_id, library);
  EXPECT_EQ(f->library_name, "Библиотека");
  EXPECT_EQ(f->rel_path, "Дождь/rain.wav");
  EXPECT_EQ(f->folder, "Дождь");
  EXPECT_EQ(f->name, "rain");
  EXPECT_EQ(f->ext, "wav");
  EXPECT_EQ(f->size, 1234U);
  EXPECT_EQ(f->mtime, 99);
  EXPECT_FALSE(f->offline);
  EXPECT_EQ(f->props, (AudioProps{96000, 48000, 24, 2, AudioFormat::wav}));
  EXPECT_EQ(f->metadata.description, "дождь");
  EXPECT_EQ(f->metadata.tags, (std::vector<std::string>{"rain", "вода"}));
  EXPECT_EQ(f->peak_db, -1.5);
  EXPECT_FALSE(f->clipped);
  ASSERT_EQ(f->markers.size(), 1U);
  EXPECT_EQ(f->markers[0].at, 10U);
  EXPECT_EQ(f->markers[0].name, "hit");
  EXPECT_FALSE(f->starred);
  EXPECT_EQ(f->added_at, 1700000000);
  EXPECT_EQ(f->cover_id, 3);
  EXPECT_EQ(f->error, std::nullopt);
}

// The forgiving side of the reader. Audio properties exist only if duration, sample rate and a
// known format are all there; a missing channel count just becomes 0. Numbers outside the field's
// range become 0 rather than wrapping or stopping at the maximum: 4294967295 is kept as a sample
// rate, 4294967296 gives 0. A peak clips from -0.0003 dB upwards, that value included.
TEST_F(Rows, ConvertsStoredValues) {
  struct Case {
    std::string name;
    // Placed as it stands after SET, so it may name several columns separated by commas.
    std::string update;  // assignments of an UPDATE on the one file
    std::function<void(const SoundFile&)> check;
  };
  const Case cases[] = {
      {"sample rate absent: no props", "sample_rate = NULL",
       [](const SoundFile& f) { EXPECT_EQ(f.props, std::nullopt); }},
      {"duration absent: no props", "duration_samples = NULL",
       [](const SoundFile& f) { EXPECT_EQ(f.props, std::nullopt); }},
      {"format absent: no props", "format = NULL", [](const SoundFile& f) { EXPECT_EQ(f.props, std::nullopt); }},
      {"unknown format: no props", "format = 'mp4'", [](const SoundFile& f) { EXPECT_EQ(f.props, std::nullopt); }},
      {"format by the extension rule", "format = 'BWF'",
       [](const SoundFile& f) { EXPECT_EQ(f.props->format, AudioFormat::wav); }},
      {"duration 0 still has props", "duration_samples = 0",
       [](const SoundFile& f) {
         // A stored duration of 0 is a value and keeps the properties; only a null duration
         // removes them.
         EXPECT_EQ(f.props, (AudioProps{0, 48000, 24, 2, AudioFormat::wav}));
       }},
      {"negative duration clamps to 0", "duration_samples = -7",
       [](const SoundFile& f) { EXPECT_EQ(f.props->duration, 0U); }},
      {"sample rate above 32 bits: 0", "sample_rate = 4294967296",
       [](const SoundFile& f) { EXPECT_EQ(f.props->sample_rate, 0U); }},
      {"largest 32-bit sample rate kept", "sample_rate = 4294967295",
       [](const SoundFile& f) { EXPECT_EQ(f.props->sample_rate, 4294967295U); }},
      {"negative sample rate: 0", "sample_rate = -1", [](const SoundFile& f) { EXPECT_EQ(f.props->sample_rate, 0U); }},
      {"bit depth 70000: 0", "bit_depth = 70000", [](const SoundFile& f) { EXPECT_EQ(f.props->bit_depth, 0U); }},
      {"bit depth 65535 kept", "bit_depth = 65535", [](const SoundFile& f) { EXPECT_EQ(f.props->bit_depth, 65535U); }},
      {"channels absent: 0", "channels = NULL", [](const SoundFile& f) { EXPECT_EQ(f.props->channels, 0U); }},
      {"channels negative: 0", "channels = -2", [](const SoundFile& f) { EXPECT_EQ(f.props->channels, 0U); }},
      {"peak exactly at the threshold clips", "peak_db = -0.0003", [](const SoundFile& f) { EXPECT_TRUE(f.clipped); }},
      {"peak just below does not", "peak_db = -0.00031", [](const SoundFile& f) { EXPECT_FALSE(f.clipped); }},
      {"peak above full scale clips", "peak_db = 0.5", [](const SoundFile& f) { EXPECT_TRUE(f.clipped); }},
      {"no peak: not clipped", "peak_db = NULL",
       [](const SoundFile& f) {
         // An absent peak must stay absent and not turn into 0.0, which would count as clipped.
         EXPECT_FALSE(f.clipped);
         EXPECT_EQ(f.peak_db, std::nullopt);
       }},
      {"integer peak reads as a number", "peak_db = 0", [](const SoundFile& f) { EXPECT_EQ(f.peak_db, 0.0); }},
      {"tags not JSON: empty", "tags = 'rain, wind'", [](const SoundFile& f) { EXPECT_TRUE(f.metadata.tags.empty()); }},
      {"tags not a list of strings: empty", "tags = '[\"a\", 1]'",
       [](const SoundFile& f) { EXPECT_TRUE(f.metadata.tags.empty()); }},
      {"markers not JSON: empty", "markers = '{'", [](const SoundFile& f) { EXPECT_TRUE(f.markers.empty()); }},
      {"markers of another type: empty", "markers = x'00'", [](const SoundFile& f) { EXPECT_TRUE(f.markers.empty()); }},
      {"added time of another type: absent", "added_at = 'soon'",
       [](const SoundFile& f) { EXPECT_EQ(f.added_at, std::nullopt); }},
      {"cover of another type: absent", "cover_id = 2.5",
       [](const SoundFile& f) { EXPECT_EQ(f.cover_id, std::nullopt); }},
      {"negative size: 0", "size = -5", [](const SoundFile& f) { EXPECT_EQ(f.size, 0U); }},
      {"offline when not 0", "offline = 2", [](const SoundFile& f) { EXPECT_TRUE(f.offline); }},
      {"error kept", "error = 'не читается'", [](const SoundFile& f) { EXPECT_EQ(f.error, "не читается"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The undo takes two statements: ROLLBACK TO restores the row but leaves the savepoint open,
    // and RELEASE then closes it. Without the second, savepoints of the same name would pile up
    // from case to case.
    exec(conn(), "SAVEPOINT c");
    exec(conn(), "UPDATE files SET " + c.update);
    const auto f = read();
    exec(conn(), "ROLLBACK TO c");
    exec(conn(), "RELEASE c");
    // Checked only after the rollback, because a failed ASSERT leaves the test at once and would
    // otherwise leave the savepoint open.
    ASSERT_TRUE(f) << f.error().message;
    c.check(*f);
  }
}

// The strict side: here a wrong type is an error and not a missing value. The sample rate shows
// the difference, as null merely removes the audio properties while the text 'fast' fails the row.
// Likewise, tags that are text but not JSON read as empty, while a blob fails. Markers, added time
// and cover id are not in this list because they fall back instead.
TEST_F(Rows, AStrictColumnOfAnotherTypeFailsTheRow) {
  // (A number stored into a TEXT column becomes text, so blobs stand for the wrong type there.)
  const char* updates[] = {"size = 'big'",     "mtime = 1.5",          "description = x'41'", "tags = x'00'",
                           "peak_db = 'loud'", "sample_rate = 'fast'", "format = x'01'",      "error = x'00'"};
  for (const char* u : updates) {
    SCOPED_TRACE(u);
    exec(conn(), "SAVEPOINT c");
    exec(conn(), std::string("UPDATE files SET ") + u);
    const auto f = read();
    exec(conn(), "ROLLBACK TO c");
    exec(conn(), "RELEASE c");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, ks_sqlite::Error::Kind::column_type);
  }
}

TEST_F(Rows, AMissingStrictColumnFailsTheRow) {
  const std::string_view columns = ks_index::rows::kFileColumns;
  // Cuts the list just before the error column. Should that name ever change, find() returns npos,
  // the whole list is read, and the test fails at the next line instead of passing unnoticed.
  const auto f = read(columns.substr(0, columns.find(", f.error")));  // 25 columns
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, ks_sqlite::Error::Kind::column_index);
}

// A query may select the core list alone. The reader then leaves markers, star, added time and
// cover id at their empty values instead of failing, as it does for a missing strict column.
TEST_F(Rows, TheCoreColumnsAloneMapWithTheTailEmpty) {
  // A star is stored by library root and relative path, not by file id, so both texts must match
  // the fixture's file exactly.
  exec(conn(), "INSERT INTO stars VALUES ('/lib', 'Дождь/rain.wav', 1)");
  const auto full = read();
  ASSERT_TRUE(full);
  // Proves that the star is found when its column is selected; otherwise the false in the core
  // read would say nothing.
  EXPECT_TRUE(full->starred);
  const auto core = read(ks_index::rows::kFileCoreColumns);
  ASSERT_TRUE(core) << core.error().message;
  EXPECT_TRUE(core->markers.empty());
  EXPECT_FALSE(core->starred);
  EXPECT_EQ(core->added_at, std::nullopt);
  EXPECT_EQ(core->cover_id, std::nullopt);
  EXPECT_EQ(core->props, full->props);
  EXPECT_EQ(core->peak_db, full->peak_db);
  // Pins the end of the core list, so a column added after the peak is noticed here.
  EXPECT_TRUE(std::string_view(ks_index::rows::kFileCoreColumns).ends_with("f.peak_db"));
}

class LibraryRows : public ks_index::testing::Catalogue {
 protected:
  // Ordering by id puts the library added first at index 0. A row that cannot be read is reported
  // and left out, so the list comes back shorter.
  std::vector<ks_core::model::Library> read_all() {
    std::vector<ks_core::model::Library> out;
    auto st = conn().prepare("SELECT " + std::string(ks_index::rows::kLibraryColumns) + " FROM " +
                             std::string(ks_index::rows::kLibraryFrom) + " ORDER BY l.id");
    EXPECT_TRUE(st) << st.error().message;
    while (st->step().value_or(false)) {
      auto l = ks_index::rows::library(st->row());
      EXPECT_TRUE(l) << l.error().message;
      if (l) out.push_back(std::move(*l));
    }
    return out;
  }
};

// The empty library checks that one without files or a cover row is still listed, with counts of 0
// and an empty cover. The full one has three files, and the broken one counts in both numbers: 3
// files, 1 broken.
TEST_F(LibraryRows, CountsFilesAndBrokenFilesAndReadsTheCover) {
  const auto empty = add_library("/empty", "Пусто");
  const auto full = add_library("/full", "Полно");
  add_file(full, "a.wav");
  add_file(full, "b.wav");
  add_file(full, "c.wav", "не читается");
  // Leaves the user's own cover path unset, which must read as absent and not as empty text.
  exec(conn(), "INSERT INTO covers (library_id, auto_path, thumb_path) VALUES (" + std::to_string(full) +
                   ", '/full/cover.jpg', '/cache/covers/2.png')");
  exec(conn(),
       "UPDATE libraries SET volume_id = 'UUID', volume_path = 'full', scanned_at = 200, offline = 1 "
       "WHERE id = " +
           std::to_string(full));
  const auto libs = read_all();
  ASSERT_EQ(libs.size(), 2U);
  EXPECT_EQ(libs[0].id, empty);
  EXPECT_EQ(libs[0].name, "Пусто");
  EXPECT_EQ(libs[0].file_count, 0U);
  EXPECT_EQ(libs[0].broken_count, 0U);
  EXPECT_EQ(libs[0].cover, ks_core::model::Cover{});
  EXPECT_EQ(libs[0].scanned_at, std::nullopt);
  EXPECT_FALSE(libs[0].offline);
  EXPECT_EQ(libs[1].file_count, 3U);
  EXPECT_EQ(libs[1].broken_count, 1U);
  EXPECT_EQ(libs[1].cover.auto_path, "/full/cover.jpg");
  EXPECT_EQ(libs[1].cover.user_path, std::nullopt);
  EXPECT_EQ(libs[1].cover.thumb_path, "/cache/covers/2.png");
  EXPECT_EQ(libs[1].root_path, "/full");
  EXPECT_EQ(libs[1].volume_id, "UUID");
  EXPECT_EQ(libs[1].volume_path, "full");
  // Not set by the UPDATE above: 100 is the time add_library stores.
  EXPECT_EQ(libs[1].added_at, 100);
  EXPECT_EQ(libs[1].scanned_at, 200);
  EXPECT_TRUE(libs[1].offline);
}

// Library rows have no fallback for this column: a scan time may be null, as the test above shows,
// but text in its place fails the row. For files, by contrast, a wrongly typed added time reads as
// absent.
TEST_F(LibraryRows, AnyUnreadableColumnFailsTheRow) {
  add_library("/x");
  exec(conn(), "UPDATE libraries SET scanned_at = 'yesterday'");
  auto st = conn().prepare("SELECT " + std::string(ks_index::rows::kLibraryColumns) + " FROM " +
                           std::string(ks_index::rows::kLibraryFrom));
  ASSERT_TRUE(st->step().value_or(false));
  const auto l = ks_index::rows::library(st->row());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ks_sqlite::Error::Kind::column_type);
}

}  // namespace
