/*
 * Checks the library side of the catalogue: lookup, renaming, removal, the offline flag, covers,
 * paths on disk and peak storage. A test fills tables through the fixture's helpers or plain SQL,
 * calls one operation on `index`, then reads the result back twice where it matters: through the
 * index's own calls and through SQL on conn(). The second reading catches an operation that
 * answers correctly but stores something else. Many tests run a table of cases over one catalogue,
 * so a later case may start from the rows an earlier one left and the order of the table counts.
 * gtest makes a new fixture object for each test, so nothing in it carries over between tests.
 */
#include "ks_index/library/libraries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "catalogue_fixture.hpp"
#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_media/covers.hpp"

namespace {

namespace fs = std::filesystem;
using ks_index::IndexError;
using ks_index::testing::exec;
namespace library = ks_index::library;

// "é" composed (NFC) and decomposed (e + U+0301).
constexpr std::string_view kCafeNfc = "Caf\xC3\xA9.wav";
// The accent here is the two bytes CC 81 after a plain e, so this spelling is one byte longer than
// kCafeNfc and differs from it in any byte comparison, although both show the same text.
constexpr std::string_view kCafeNfd = "Cafe\xCC\x81.wav";
constexpr std::string_view kEteNfc = "\xC3\x89t\xC3\xA9";
// A hex escape in a literal runs on for as long as hex digits follow. It ends here because t is
// not one; a letter from a to f in that place would be swallowed into the escape.
constexpr std::string_view kEteNfd = "E\xCC\x81te\xCC\x81";

// Makes the missing parent folders first, because ofstream does not create them and would fail
// without a word. An existing file is cut down to the single byte.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Adds small SQL helpers to the catalogue fixture, so a test can look at the stored rows without
// going through the code it checks.
class Libraries : public ks_index::testing::Catalogue {
 protected:
  // Reads the first column of the first row, so it serves for a single stored value (a rowid, a
  // flag) as well as for COUNT(*). The query must give a row; a value that cannot be read becomes
  // -1, which no COUNT(*) returns.
  std::int64_t count(const std::string& sql) {
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_TRUE(st->step().value_or(false)) << sql;
    return st->row().get<std::int64_t>(0).value_or(-1);
  }
  // Gives nullopt both when there is no row and when the value is NULL, so a comparison with a
  // string fails in either case. Unlike count(), a missing row is not a test failure by itself.
  std::optional<std::string> text(const std::string& sql) {
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    if (!st->step().value_or(false)) return std::nullopt;
    // Two layers are undone here: the inner optional carries a NULL, and value_or turns a failed
    // read into nullopt as well.
    return st->row().get<std::optional<std::string>>(0).value_or(std::nullopt);
  }
  // A full-text row for the file, as the scanner would have written it.
  void add_fts(std::int64_t file, std::string_view name, std::string_view library_name,
               std::string_view description = "") {
    // The rowid is the file's id, which is what ties a full-text row to its file. The columns left
    // empty add no words, so the vocabulary a test expects can be worked out from the arguments
    // alone.
    auto st = conn().prepare(
        "INSERT INTO fts (rowid, name, description, tags, ucs, folder, library_name, stems) "
        "VALUES (?1, ?2, ?3, '', '', '', ?4, '')");
    // A failed ASSERT in a void helper leaves only the helper; the test that called it goes on and
    // is marked as failed.
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(file, name, description, library_name));
    ASSERT_TRUE(st->execute());
  }
  // Builds a model value without storing it. absolute_path() is given only a library id and a
  // relative path this way, so a test can ask about files that have no row in the catalogue.
  ks_core::model::SoundFile sound(std::int64_t library, std::string_view rel_path) {
    ks_core::model::SoundFile f;
    f.library_id = library;
    f.rel_path = rel_path;
    return f;
  }
};

// ---- listing and lookup ----------------------------------------------------------------------------

TEST_F(Libraries, ListedByNameUnderTheCatalogueCollation) {
  // The names go in out of order, so a list that merely followed insertion would fail. The root is
  // made from the name to keep the roots distinct.
  for (std::string_view name : {"елка", "b", "Ёлка", "A"}) add_library(std::string("/") + std::string(name), name);
  const auto all = index->libraries();
  ASSERT_TRUE(all) << all.error().display();
  std::vector<std::string> names;
  for (const auto& l : *all) names.push_back(l.name);
  // Ёлка and елка share a search key; the raw bytes put Ё (D0 81) first.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "Ёлка", "елка"}));
}

TEST_F(Libraries, LookupByIdAndByNormalisedRoot) {
  const fs::path root = dir.path() / "Sounds";
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(root, dir.path() / "link");
  // Stored in the normalised form, which can differ from `root` when the temporary folder itself
  // lies behind a link. All the spellings tried below have to come down to this text.
  const auto id = add_library(library::normalize_root(root), "Sounds");

  const auto by_id = index->library(id);
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ((*by_id)->name, "Sounds");
  // An unknown id is not an error: the call succeeds and holds an empty optional. The same goes
  // for the unknown root at the end of the test.
  EXPECT_FALSE(index->library(id + 1).value());

  // `root / ""` is the root with a trailing separator. The spelling through `sub` needs that
  // folder to exist, since resolving a path on disk walks through it, and the last one reaches the
  // root through the symbolic link.
  for (const fs::path& spelling : {root, root / "", root / "sub" / "..", root / ".", dir.path() / "link"}) {
    SCOPED_TRACE(spelling.native());
    const auto got = index->library_by_root(spelling);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->id, id);
  }
  EXPECT_FALSE(index->library_by_root(dir.path() / "Other").value());
}

TEST_F(Libraries, NormalizeRoot) {
  fs::create_directories(dir.path() / "a" / "b");
  // The temporary folder may itself be reached through a link, so the wanted paths of existing
  // folders are built from its canonical form.
  const std::string real = ks_core::text::path_key_text(fs::canonical(dir.path()));
  struct Case {
    std::string name;
    fs::path input;
    std::string want;
  };
  // A literal with a NUL needs its length given, here 3 for the NUL, the slash and the x; without
  // it the string would end at the NUL. That case also expects the folder as given and not `real`,
  // because nothing in the path may be resolved.
  const Case cases[] = {
      {"an existing folder resolves", dir.path() / "a" / "b" / ".." / ".", real + "/a"},
      {"no trailing separator", dir.path() / "a" / "", real + "/a"},
      {"a missing path stays as given", "/no/such/place/", "/no/such/place/"},
      {"a missing path in NFC", "/no/" + std::string(kEteNfd), "/no/" + std::string(kEteNfc)},
      {"invalid UTF-8 replaced",
       "/no/\xFF"
       "x",
       "/no/\xEF\xBF\xBD"
       "x"},
      // Resolving it would resolve the folder before the NUL instead.
      {"a NUL byte is never resolved", fs::path(std::string(dir.path().native()) + std::string("\0/x", 3)),
       ks_core::text::path_key_text(dir.path()) + std::string("\0/x", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(library::normalize_root(c.input), c.want);
  }
}

// ---- rename --------------------------------------------------------------------------------------

TEST_F(Libraries, RenameTrimsAndRewritesTheFullTextLibraryName) {
  struct Case {
    std::string name;
    std::string stored;  // empty: refused as invalid
    std::string fts;
  };
  // The name keeps its case and its Ё, while the full-text column holds the folded form: "Ёлка
  // Зимой" is searched as "елка зимой". An accent in é survives the folding but is composed first.
  const Case cases[] = {
      {"  Foley  ", "Foley", "foley"},
      {"\t\xE3\x80\x80Ёлка Зимой\n", "Ёлка Зимой", "елка зимой"},  // U+3000 is white space too
      {std::string(kCafeNfd), std::string(kCafeNfc), "caf\xC3\xA9.wav"},
      {"   ", "", ""},
      {"", "", ""},
      {"\xE3\x80\x80\t", "", ""},
  };
  const auto lib = add_library("/lib", "Old");
  const auto other = add_library("/other", "Other");
  const auto a = add_file(lib, "a.wav");
  const auto b = add_file(lib, "x/b.wav");
  const auto c = add_file(other, "c.wav");
  add_fts(a, "a", "old");
  add_fts(b, "b", "old");
  add_fts(c, "c", "other");
  // What the catalogue should hold now, carried from case to case. A refused name must leave the
  // last accepted one in place, so the three blank names at the end are checked against the
  // "Café.wav" stored before them.
  std::string current = "Old", current_fts = "old";
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const auto got = index->rename_library(lib, cs.name);
    if (cs.stored.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, IndexError::Kind::invalid);
      EXPECT_EQ(got.error().display(), "имя библиотеки пустое");
    } else {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->name, cs.stored);
      current = cs.stored;
      current_fts = cs.fts;
    }
    EXPECT_EQ(text("SELECT name FROM libraries WHERE id = " + std::to_string(lib)), current);
    // Both files of the renamed library must follow, whichever folder they lie in; the row of the
    // other library is checked next.
    EXPECT_EQ(count("SELECT COUNT(*) FROM fts WHERE library_name = '" + current_fts + "'"), 2);
    EXPECT_EQ(text("SELECT library_name FROM fts WHERE rowid = " + std::to_string(c)), "other");
  }
}

TEST_F(Libraries, RenamingAnUnknownLibraryChangesNothing) {
  const auto lib = add_library("/lib", "Old");
  add_fts(add_file(lib, "a.wav"), "a", "old");
  const auto got = index->rename_library(42, "New");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IndexError::Kind::not_found);
  EXPECT_EQ(got.error().display(), "не найдено: библиотека 42");
  EXPECT_EQ(text("SELECT name FROM libraries"), "Old");
  EXPECT_EQ(text("SELECT library_name FROM fts"), "old");
  // The refusal must not leave a transaction open, or later statements on this connection would
  // run inside it and stay uncommitted.
  EXPECT_FALSE(conn().in_transaction());
}

// ---- remove --------------------------------------------------------------------------------------

TEST_F(Libraries, RemoveDropsFilesAndFullTextRowsButKeepsStarsHistoryAndPackCovers) {
  // Two files go with their library and one stays in another, so the row counts further down tell
  // "removed for this library" from "table emptied".
  const auto lib = add_library("/gone", "Gone");
  const auto kept = add_library("/kept", "Kept");
  const auto a = add_file(lib, "thunder.wav");
  const auto b = add_file(lib, "x/rain.wav");
  const auto k = add_file(kept, "door.wav");
  add_fts(a, "thunder", "gone");
  add_fts(b, "rain", "gone", "heavy rain");
  add_fts(k, "door", "kept", "door slam");
  exec(conn(), "INSERT OR REPLACE INTO meta (key, value) VALUES ('vocab_version', '5')");
  // Neither word should outlast the removal: `thunder` occurs only in a removed file and `stale`
  // in no full-text row at all. A refresh that merely subtracted the removed files would keep
  // `stale`.
  exec(conn(), "INSERT INTO vocab (word, files) VALUES ('thunder', 1), ('stale', 9)");
  exec(conn(), "INSERT INTO stars (library_root, rel_path, at) VALUES ('/gone', 'thunder.wav', 1)");
  exec(conn(),
       "INSERT INTO history_listens (at, file_id, library_root, rel_path, name) "
       "VALUES (1, " +
           std::to_string(a) + ", '/gone', 'thunder.wav', 'thunder')");
  exec(conn(), "INSERT INTO pack_covers (id, fingerprint, label, embedded) VALUES (7, 'f', 'Pack', 0)");
  exec(conn(), "UPDATE files SET cover_id = 7");
  exec(conn(), "INSERT INTO covers (library_id, auto_path) VALUES (" + std::to_string(lib) + ", '/gone/c.png')");
  exec(conn(), "INSERT INTO collections (id, name) VALUES (1, 'Picks')");
  // One item from each library in the same collection: the one pointing at the removed file must
  // go, while the collection and its other item stay.
  exec(conn(), "INSERT INTO collection_items (collection_id, file_id, added_at) VALUES (1, " + std::to_string(a) +
                   ", 1), (1, " + std::to_string(k) + ", 1)");
  exec(conn(), "INSERT INTO file_tags (key, name, file_id) VALUES ('storm', 'Storm', " + std::to_string(b) + ")");

  ASSERT_TRUE(index->vocabulary());  // cached before the removal

  const auto removed = index->remove_library(lib);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_TRUE(*removed);

  struct Left {
    std::string table;
    std::int64_t rows;
  };
  const Left left[] = {
      {"libraries", 1},        {"files", 1},       {"fts", 1},   {"covers", 0},
      {"collection_items", 1}, {"file_tags", 0},   {"stars", 1}, {"history_listens", 1},
      {"pack_covers", 1},      {"collections", 1},
  };
  for (const auto& l : left) {
    SCOPED_TRACE(l.table);
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + l.table), l.rows);
  }
  // Reads the rowid itself, not a number of rows: the one full-text row left must be that of the
  // kept file.
  EXPECT_EQ(count("SELECT rowid FROM fts"), k);
  // Refreshed once, from what the full-text table holds now.
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'vocab_version'"), "6");
  // `door` counts 2 although one file is left, because it stands in both the name and the
  // description of that row; `slam` stands only in the description. The library name `kept` gives
  // no word. The inner ORDER BY fixes the order in which group_concat joins the words.
  EXPECT_EQ(text("SELECT group_concat(word || ':' || files, ' ') FROM (SELECT * FROM vocab ORDER BY word)"),
            "door:2 slam:1");
  // The index read the vocabulary once before the removal, so this call shows that the cached copy
  // was given up along with the old table contents.
  const auto vocabulary = index->vocabulary();
  ASSERT_TRUE(vocabulary) << vocabulary.error().display();
  std::vector<std::string> words;
  for (const auto& w : (*vocabulary)->words()) words.push_back(w.text);
  EXPECT_EQ(words, (std::vector<std::string>{"door", "slam"}));
  EXPECT_FALSE(conn().in_transaction());
}

// Removing an unknown library succeeds with false, where renaming one is a not_found error. The
// word `stale` and version 5 act as markers: a refresh would drop the first and raise the second.
TEST_F(Libraries, RemovingAnUnknownLibraryLeavesTheVocabularyAlone) {
  add_fts(add_file(add_library("/kept"), "door.wav"), "door", "kept");
  exec(conn(), "INSERT OR REPLACE INTO meta (key, value) VALUES ('vocab_version', '5')");
  exec(conn(), "INSERT INTO vocab (word, files) VALUES ('stale', 9)");
  const auto removed = index->remove_library(99);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(*removed);
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'vocab_version'"), "5");
  EXPECT_EQ(text("SELECT word FROM vocab"), "stale");
  EXPECT_EQ(count("SELECT COUNT(*) FROM fts"), 1);
}

// ---- offline -------------------------------------------------------------------------------------

TEST_F(Libraries, OfflineCountsOnlyTheFilesWhoseFlagChanged) {
  const auto lib = add_library("/lib");
  const auto other = add_library("/other");
  const auto a = add_file(lib, "a.wav");
  add_file(lib, "b.wav");
  add_file(lib, "c.wav");
  add_file(other, "d.wav");
  struct Step {
    std::string name;
    std::string before;  // SQL run first, or empty
    std::int64_t library;
    bool offline;
    std::uint64_t changed;
    std::int64_t offline_files;  // of `lib` afterwards
  };
  // Puts one file back online behind the index's back. With two of three files still offline, the
  // next call has one flag to change: it must report 1, while 3 files end up offline.
  const std::string one_online = "UPDATE files SET offline = 0 WHERE id = " + std::to_string(a);
  // The steps share one catalogue and depend on their order. The second repeats the first to show
  // that the result counts changed flags, not the files of the library.
  const Step steps[] = {
      {"all go offline", "", lib, true, 3, 3},
      {"already offline: nothing changes", "", lib, true, 0, 3},
      {"one came back: only it is counted", one_online, lib, true, 1, 3},
      {"all come online", "", lib, false, 3, 0},
      {"an unknown library", "", 99, true, 0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (!s.before.empty()) exec(conn(), s.before);
    const auto got = index->set_library_offline(s.library, s.offline);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, s.changed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE offline = 1 AND library_id = " + std::to_string(lib)),
              s.offline_files);
    // The library has a flag of its own that must move together with those of its files. The step
    // with the unknown id leaves both as the step before it set them.
    EXPECT_EQ(count("SELECT offline FROM libraries WHERE id = " + std::to_string(lib)), s.offline_files ? 1 : 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE offline = 1 AND library_id = " + std::to_string(other)), 0);
  }
}

// ---- covers --------------------------------------------------------------------------------------

TEST_F(Libraries, UserCoverAndItsThumbnail) {
  const fs::path png = dir.path() / "pics" / "cover.png";
  const fs::path broken = dir.path() / "pics" / "broken.jpg";
  {
    // The pixel buffer must fit the size and colour type: 4 by 2 pixels at three bytes each make
    // 24 bytes.
    ks_index::covers::Image image{4, 2, ks_index::covers::ColorType::rgb8, std::vector<std::uint8_t>(4 * 2 * 3, 200)};
    const auto bytes = ks_index::covers::encode_png(image);
    ASSERT_TRUE(bytes);
    fs::create_directories(png.parent_path());
    std::ofstream(png, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    std::ofstream(broken) << "not a picture";
  }
  const auto lib = add_library("/lib");
  const std::string lib_s = std::to_string(lib);
  const std::string thumb = index->thumbnail_path(lib).native();
  // The thumbnail's place follows from the library id alone, so a new cover for the same library
  // reuses the same file name.
  EXPECT_EQ(index->thumbnail_path(lib), index->cache_folder() / "covers" / (lib_s + ".png"));
  struct Case {
    std::string name;
    std::optional<std::string> auto_path;  // stored first
    std::optional<fs::path> user;
    std::optional<std::string> thumb;
    bool warns;
  };
  // The user picture comes before the automatic one, and a failure does not fall back: with
  // `broken` chosen, the automatic cover is a good PNG, yet no thumbnail is expected. The
  // automatic cover is used only when no user picture is set.
  const Case cases[] = {
      {"a user picture", std::nullopt, png, thumb, false},
      {"no picture at all clears the path", std::nullopt, std::nullopt, std::nullopt, false},
      {"the automatic cover without a user one", png.native(), std::nullopt, thumb, false},
      {"a user picture that does not decode", png.native(), broken, std::nullopt, true},
      {"a user picture that is missing", png.native(), dir.path() / "nope.png", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the row and the thumbnail file are cleared, otherwise a file made by an earlier case
    // could satisfy the is_regular_file check of a later one. fs::remove does not mind a file that
    // is not there.
    exec(conn(), "DELETE FROM covers");
    fs::remove(thumb);
    if (c.auto_path) {
      // The covers row exists beforehand only in the cases with an automatic path, so
      // set_library_cover() is tried both with a row to change and without one.
      auto st = conn().prepare("INSERT INTO covers (library_id, auto_path) VALUES (?1, ?2)");
      ASSERT_TRUE(st->bind_all(lib, *c.auto_path));
      ASSERT_TRUE(st->execute());
    }
    // Has to stand before the call whose warnings it collects. A new capture per case keeps a
    // warning from an earlier case out of this one.
    ks_core::log::ScopedCapture capture;
    const auto r = index->set_library_cover(lib, c.user);
    ASSERT_TRUE(r) << r.error().display();
    const auto got = index->library(lib).value().value();
    // The chosen path is kept even when no thumbnail could be made from it, so a picture that is
    // missing now is not forgotten.
    EXPECT_EQ(got.cover.user_path, c.user ? std::optional(c.user->native()) : std::nullopt);
    EXPECT_EQ(got.cover.thumb_path, c.thumb);
    if (c.thumb) {
      EXPECT_TRUE(fs::is_regular_file(*c.thumb));
    }
    EXPECT_EQ(capture->contains(ks_core::log::Level::warn, "ks_index::library", "миниатюра обложки не сделана"),
              c.warns);
  }
}

TEST_F(Libraries, CoverOfAnUnknownLibraryIsNotFound) {
  const auto r = index->set_library_cover(5, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "не найдено: библиотека 5");
  // The refused call must not leave a cover row behind for a library that does not exist.
  EXPECT_EQ(count("SELECT COUNT(*) FROM covers"), 0);
  EXPECT_TRUE(index->refresh_thumbnail(5));  // nothing to do, no error
}

TEST_F(Libraries, UserCoverPathIsStoredInNfc) {
  const auto lib = add_library("/lib");
  // No such picture exists on disk, and the call still succeeds: storing the path does not depend
  // on the thumbnail.
  ASSERT_TRUE(index->set_library_cover(lib, fs::path("/pics/" + std::string(kCafeNfd))));
  EXPECT_EQ(index->library(lib).value()->cover.user_path, "/pics/" + std::string(kCafeNfc));
}

TEST_F(Libraries, PackCoversMostUsedFirstThenByLabelThenById) {
  const auto lib = add_library("/lib");
  exec(conn(),
       "INSERT INTO pack_covers (id, fingerprint, label, embedded, thumb_path) VALUES "
       "(1, 'a', 'b', 0, NULL), (2, 'b', 'B', 1, '/t/2.png'), (3, 'c', 'Zeta', 0, NULL), "
       "(4, 'd', 'b', 0, NULL), (5, 'e', 'Unused', 0, NULL), (6, 'f', 'Broken', 0, NULL)");
  const std::pair<const char*, int> uses[] = {{"1", 1}, {"2", 1}, {"3", 2}, {"4", 1}, {"6", 0}};
  // Runs on across both loops, so the five files get distinct names, f0.wav to f4.wav; starting
  // again for each cover would repeat relative paths within one library.
  int n = 0;
  for (const auto& [cover, files] : uses)
    for (int i = 0; i < files; ++i)
      exec(conn(), "UPDATE files SET cover_id = " + std::string(cover) +
                       " WHERE id = " + std::to_string(add_file(lib, "f" + std::to_string(n++) + ".wav")));
  // Cover 6 is used only by this unreadable file, which does not count as a use. It is therefore
  // left out of the list, just like cover 5, which no file has.
  exec(conn(), "UPDATE files SET cover_id = 6 WHERE id = " + std::to_string(add_file(lib, "bad.wav", "unreadable")));

  const auto got = index->pack_covers();
  ASSERT_TRUE(got) << got.error().display();
  std::vector<std::int64_t> ids;
  for (const auto& c : *got) ids.push_back(c.id);
  // B and b share a search key, so the bytes order them; the two covers labelled b go by id.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 2, 1, 4}));
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].count, 2u);
  // Compares the whole value: id, label, the embedded flag read from the stored 1, the thumbnail
  // path and a single file.
  EXPECT_EQ((*got)[1], (ks_core::model::PackCover{2, "B", true, "/t/2.png", 1}));
}

// ---- paths on disk -------------------------------------------------------------------------------

TEST_F(Libraries, AbsolutePathFindsNamesWrittenInAnotherNormalFormOnDisk) {
  const fs::path root = dir.path() / "root";
  touch(root / kEteNfd / kCafeNfd);  // decomposed on disk
  touch(root / "plain" / kCafeNfc);
  const auto lib = add_library(root.native());
  const std::string nfc_rel = std::string(kEteNfc) + "/" + std::string(kCafeNfc);
  struct Case {
    std::string name;
    std::string rel_path;  // as catalogued, NFC
    fs::path want;
  };
  // On a file system that compares names by bytes, the first path is found only by matching folder
  // and file names in a common normal form. In the third case the folder does exist, decomposed,
  // but the file does not: the answer is then the plain join throughout, not a path with only its
  // folder matched.
  const Case cases[] = {
      {"stored NFC, decomposed on disk", nfc_rel, root / kEteNfd / kCafeNfd},
      {"the plain join exists", "plain/" + std::string(kCafeNfc), root / "plain" / kCafeNfc},
      {"a missing file: the plain join", std::string(kEteNfc) + "/gone.wav", root / kEteNfc / "gone.wav"},
      {"a missing folder: the plain join", "nowhere/" + std::string(kCafeNfc), root / "nowhere" / kCafeNfc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = index->absolute_path(sound(lib, c.rel_path));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->native(), c.want.native());
  }
  const auto unknown = index->absolute_path(sound(lib + 1, "a.wav"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, IndexError::Kind::not_found);
}

// Fault guarded: the catalogue is a file users copy between machines, and a stored relative path
// "../../../etc/passwd.wav" in a library at /tmp was joined to /etc/passwd.wav. A NUL byte, cut
// short at stat(), named another file.
TEST(JoinRelative, JoinsPlainNamesAndRefusesWhatCouldLeaveTheRoot) {
  struct Case {
    std::string rel;
    std::optional<std::string> want;  // nullopt: refused
  };
  // The check works on the parts of the path, not on where they lead: "a/.." would end at the root
  // itself and is refused all the same, as is "./a.wav". An empty part, as in "a//b.wav" or "a/",
  // refuses the path too. The length 15 keeps what follows the NUL in the string.
  const Case cases[] = {
      {"a.wav", "/tmp/lib/a.wav"},
      {"Лес/Дождь/b.wav", "/tmp/lib/Лес/Дождь/b.wav"},
      {"..a.wav", "/tmp/lib/..a.wav"},  // names that only start or end with dots are plain names
      {"a../...", "/tmp/lib/a../..."},
      {".hidden/x.wav", "/tmp/lib/.hidden/x.wav"},
      {"a\\..\\b.wav", "/tmp/lib/a\\..\\b.wav"},  // a backslash is part of a name here
      {"../../../etc/passwd.wav", std::nullopt},
      {"a/../../b.wav", std::nullopt},
      {"a/..", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"./a.wav", std::nullopt},
      {"a/./b.wav", std::nullopt},
      {"/etc/passwd.wav", std::nullopt},  // absolute
      {"", std::nullopt},
      {"/", std::nullopt},
      {"a//b.wav", std::nullopt},
      {"a/", std::nullopt},
      {std::string("a.wav\0/../b.wav", 15), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto got = library::join_relative("/tmp/lib", c.rel);
    // An ASSERT, because the body below reads `got` whenever a result is wanted; going on after a
    // mismatch would read an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->native() : "refused");
    if (c.want) {
      EXPECT_EQ(got->native(), *c.want);
    }
  }
  // The root is held to the NUL rule as well; the relative path here is a plain name that would
  // otherwise be accepted.
  EXPECT_EQ(library::join_relative(std::string("/tmp/lib\0/x", 11), "a.wav"), std::nullopt);
}

TEST_F(Libraries, StoredPathsThatWouldLeaveTheRootAreNotFound) {
  const fs::path root = dir.path() / "root";
  touch(root / "a.wav");
  touch(dir.path() / "outside.wav");  // exists, but not in the library
  const auto lib = add_library(root.native());
  const auto good = add_file(lib, "a.wav");
  // Four different ways out of the plain form: a parent step, an absolute path, a dot part and a
  // NUL byte. "./a.wav" names a file that is in the library and is refused for its form alone.
  const std::string escapes[] = {"../outside.wav", (dir.path() / "outside.wav").native(), "./a.wav",
                                 std::string("a.wav\0/../b.wav", 15)};
  std::vector<std::int64_t> bad;
  for (const auto& rel : escapes) {
    SCOPED_TRACE(rel);
    ks_core::log::ScopedCapture capture;
    const auto got = index->absolute_path(sound(lib, rel));
    ASSERT_FALSE(got) << got->native();
    EXPECT_EQ(got.error().kind, IndexError::Kind::not_found);
    EXPECT_TRUE(
        capture->contains(ks_core::log::Level::warn, "ks_index::library", "путь файла выходит за корень библиотеки"));
    bad.push_back(add_file(lib, rel));
    // Gives the refused rows everything derived_candidates() asks of a file, so their absence from
    // its pages can only come from the path.
    exec(conn(), "UPDATE files SET header_read = 1, sample_rate = 48000 WHERE id = " + std::to_string(bad.back()));
  }
  exec(conn(), "UPDATE files SET header_read = 1, sample_rate = 48000 WHERE id = " + std::to_string(good));

  // The lists leave them out. A page of refused rows does not end the paging early.
  EXPECT_EQ(index->library_file_paths(lib).value(), std::vector<fs::path>{root / "a.wav"});
  const auto last = add_file(lib, "z.wav");
  exec(conn(), "UPDATE files SET header_read = 1, sample_rate = 48000 WHERE id = " + std::to_string(last));
  // Four refused rows lie between `good` and `last`. With a limit of 2, reading on from `good`
  // meets two full batches without one usable path, and the page must still arrive at `last`. An
  // empty page here would look like the end of the list to a caller.
  const auto page = index->derived_candidates(good, 2);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().id, last);
  EXPECT_EQ(page->front().path, root / "z.wav");
  const auto all = index->derived_candidates(0, 100);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->front().path, root / "a.wav");
}

TEST_F(Libraries, DerivedCandidatesSkipWhatTheAnalysisCannotRead) {
  const auto lib = add_library("/lib");
  const auto off_lib = add_library("/off");
  exec(conn(), "UPDATE libraries SET offline = 1 WHERE id = " + std::to_string(off_lib));
  struct Case {
    std::string name;
    std::int64_t library;
    std::string update;  // SET clause on top of a readable file
    bool wanted;
  };
  // The least a file needs to be a candidate. The refused cases below each spoil one condition, so
  // a failure points to the condition that was lost.
  const std::string ok = "header_read = 1, sample_rate = 48000";
  const Case cases[] = {
      {"readable", lib, ok, true},
      {"offline", lib, ok + ", offline = 1", false},
      {"in an offline library", off_lib, ok, false},
      {"with an error", lib, ok + ", error = 'bad'", false},
      {"header not read", lib, "header_read = 0, sample_rate = 48000", false},
      {"no sample rate", lib, "header_read = 1, sample_rate = NULL", false},
      {"with a peak and a negative size", lib, ok + ", peak_db = -3.0, size = -5", true},
  };
  std::vector<library::DerivedCandidate> want;
  for (const auto& c : cases) {
    // The case's position in the array gives its file name. This works because `c` is a reference
    // into `cases`; with a copy the subtraction would be meaningless.
    const std::string rel = "d/" + std::to_string(&c - cases) + ".wav";
    const auto id = add_file(c.library, rel);
    exec(conn(), "UPDATE files SET " + c.update + " WHERE id = " + std::to_string(id));
    if (c.wanted) {
      // The expected values follow the SET clause: a stored size of -5 is reported as 0 and an
      // untouched one as 10, and the last field says whether a peak is already stored. A file with
      // a peak is still a candidate.
      want.push_back({id, fs::path("/lib") / "d" / (std::to_string(&c - cases) + ".wav"),
                      c.update.find("size = -5") != std::string::npos ? 0u : 10u, 20,
                      c.update.find("peak_db") != std::string::npos});
    }
  }
  const auto all = index->derived_candidates(0, 100);
  ASSERT_TRUE(all) << all.error().display();
  // `want` was filled in the order the files were added, so this also checks the order of the
  // result, on which paging by id rests.
  EXPECT_EQ(*all, want);
  EXPECT_EQ(index->derived_count().value(), want.size()) << "the count is taken over the same set";

  // Paging: the first one, then what follows it.
  const auto first = index->derived_candidates(0, 1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front(), want.front());
  // The id marks where the last page ended and is itself left out: passing the first candidate's
  // id gives those after it, without a repeat or a gap. Paging starts from 0.
  const auto rest = index->derived_candidates(first->front().id, 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, std::vector(want.begin() + 1, want.end()));
}

TEST_F(Libraries, LibraryFilePaths) {
  const auto lib = add_library("/Звуки");
  add_library("/other");
  add_file(lib, "a.wav");
  add_file(lib, "Лес/b.wav");
  add_file(2, "c.wav");
  auto got = index->library_file_paths(lib);
  ASSERT_TRUE(got) << got.error().display();
  // The order of the paths is not part of what is checked, so they are sorted before the
  // comparison.
  std::sort(got->begin(), got->end());
  EXPECT_EQ(*got, (std::vector<fs::path>{"/Звуки/a.wav", "/Звуки/Лес/b.wav"}));
  // An unknown library gives an empty list, not the not_found error that absolute_path() returns.
  EXPECT_TRUE(index->library_file_paths(99).value().empty());
}

// ---- peaks ---------------------------------------------------------------------------------------

TEST_F(Libraries, SetPeaksStoresNonFiniteValuesAsTheFloor) {
  const auto lib = add_library("/lib");
  struct Case {
    std::string name;
    double peak;
    double stored;
  };
  // SQLite turns a bound NaN into NULL, which would look like a file without a peak; the floor of
  // -200 keeps the value a number. Positive infinity goes to the floor as well, not to some upper
  // limit.
  const Case cases[] = {
      {"finite", -3.25, -3.25},
      {"zero", 0.0, 0.0},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), -200.0},
      {"+inf", std::numeric_limits<double>::infinity(), -200.0},
      {"-inf", -std::numeric_limits<double>::infinity(), -200.0},
  };
  // Filled in the order of `cases`, so one index serves both in the check below. The entry without
  // a file must therefore come last.
  std::vector<std::pair<std::int64_t, double>> batch;
  for (const auto& c : cases) batch.emplace_back(add_file(lib, c.name + ".wav"), c.peak);
  batch.emplace_back(999, -1.0);  // no such file: not counted
  const auto changed = index->set_peaks(batch);
  ASSERT_TRUE(changed) << changed.error().display();
  // Six entries went in and five files exist: the unknown id neither counts nor makes the whole
  // batch fail.
  EXPECT_EQ(*changed, std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto st = conn().prepare("SELECT peak_db FROM files WHERE id = ?1");
    ASSERT_TRUE(st->bind(1, batch[i].first));
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->row().get<double>(0).value(), cases[i].stored);
  }
}

TEST_F(Libraries, SetPeaksWithNothingToStoreDoesNotTouchTheCatalogue) {
  // Another connection holds the write lock: any statement that wrote would wait for it.
  auto other = ks_index::db::connect(dir.path() / "library.db");
  ASSERT_TRUE(other);
  exec(*other, "BEGIN EXCLUSIVE");
  const auto changed = index->set_peaks({});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0u);
  // A plain BEGIN takes no lock in SQLite and would succeed even now, so an opened transaction has
  // to be looked for separately.
  EXPECT_FALSE(conn().in_transaction());
}

}  // namespace
