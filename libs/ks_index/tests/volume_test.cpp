/*
 * Pins how a library root is tied to the volume it lies on and found again when that volume mounts
 * elsewhere. While the root exists, check_root records the volume's identity and the path on it;
 * once the root is gone, it joins that path to a mounted volume of the same identity and ends in
 * relocated or missing. A relocation rewrites the root in libraries, stars, history and covers
 * together. FakeVolumes replaces the system's volumes and counts calls, and triggers made by Roots
 * log row updates, so tests can also show what did not happen.
 */
#include "ks_index/library/volume.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue_fixture.hpp"
#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_index/library/libraries.hpp"

namespace {

using ks_index::volume::inside;

// Fault guarded: a stored volume path "../.." (the catalogue comes from another machine) was
// joined to the mount point and led off the volume.
TEST(VolumeInside, JoinsPlainSegmentsAndRefusesWhatCouldLeaveTheVolume) {
  struct Case {
    std::string_view mount;
    std::string relative;
    std::optional<std::string_view> want;  // nullopt: refused
  };
  // A bad path is refused as a whole and not tidied up, so even a trailing or doubled slash gives
  // nullopt. The case with a NUL states its length of 8, because a plain literal would end at the
  // NUL and test just "Libs".
  const Case cases[] = {
      {"/Volumes/SFX", "Libs/Boom", "/Volumes/SFX/Libs/Boom"},
      {"/Volumes/SFX", "", "/Volumes/SFX"},  // the root is the mount point itself
      {"/Volumes/SFX 1", "Libs/Boom", "/Volumes/SFX 1/Libs/Boom"},
      {"/", "Libs", "/Libs"},
      {"/", "", "/"},
      {"/media/sfx/", "Libs", "/media/sfx/Libs"},
      {"/media/sfx", "Шумы/Дождь", "/media/sfx/Шумы/Дождь"},
      {"/Volumes/SFX", "/Libs/Boom", std::nullopt},  // a leading "/" must not restart at "/"
      {"/Volumes/SFX", "Libs/Boom/", std::nullopt},
      {"/Volumes/SFX", "Libs//Boom", std::nullopt},
      {"/Volumes/SFX", "//", std::nullopt},
      {"/Volumes/SFX", "..", std::nullopt},
      {"/Volumes/SFX", "../../etc", std::nullopt},
      {"/Volumes/SFX", "Libs/../../Other", std::nullopt},
      {"/Volumes/SFX", "./Libs", std::nullopt},
      {"/Volumes/SFX", std::string("Libs\0/..", 8), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mount) + " + " + c.relative);
    const auto got = inside(c.mount, c.relative);
    // Stops the test on a mismatch, so got holds a value wherever want does in the lines below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->native() : "refused");
    if (c.want) {
      // Compares the text: equality of paths goes by their elements and would accept a doubled
      // separator.
      EXPECT_EQ(got->native(), *c.want);
    }
  }
  // The mount point is checked for a NUL as well, even with nothing to join to it.
  EXPECT_EQ(inside(std::string("/Volumes\0/x", 11), ""), std::nullopt);
}

TEST(VolumeNoVolumes, KnowsNothing) {
  const ks_index::volume::NoVolumes none;
  // Called through the base class, which is how check_root takes its volumes.
  const ks_index::volume::Volumes& volumes = none;
  EXPECT_EQ(volumes.volume_of("/"), std::nullopt);
  EXPECT_EQ(volumes.volume_of(std::filesystem::temp_directory_path()), std::nullopt);
  EXPECT_TRUE(volumes.mounted().empty());
}

}  // namespace

// ---- the root check and relocation on a catalogue ----

namespace {

namespace fs = std::filesystem;
using ks_core::log::Level;
using ks_core::model::Library;
using ks_index::IndexError;
using ks_index::library::normalize_root;
using ks_index::testing::exec;
using ks_index::volume::RootState;
using ks_index::volume::Volume;

// Volumes over temporary folders. volume_of answers `holder` when set, else the listed volume
// with the longest mount point the path lies at or below. Counts its calls.
class FakeVolumes final : public ks_index::volume::Volumes {
 public:
  std::vector<Volume> listed;
  // Lets a test name a volume that does not hold the path at all.
  std::optional<Volume> holder;
  // The interface is const, so the counters have to be mutable.
  mutable int mounted_calls = 0;
  mutable int volume_of_calls = 0;

  std::optional<Volume> volume_of(const fs::path& path) const override {
    ++volume_of_calls;
    if (holder) return holder;
    std::optional<Volume> best;
    for (const auto& v : listed) {
      // Purely textual, links are not resolved. The mount point itself gives ".", a folder below
      // it "Libs", and a neighbour such as "SFX 1" against "SFX" gives "../SFX 1", which is
      // skipped although the names share a prefix.
      const auto rel = path.lexically_relative(v.mount);
      if (rel.empty() || *rel.begin() == "..") continue;
      // The longer mount point wins, so a volume mounted inside another one takes its own paths.
      // Of two equally long ones the first listed stays.
      if (!best || v.mount.native().size() > best->mount.native().size()) best = v;
    }
    return best;
  }
  std::vector<Volume> mounted() const override {
    ++mounted_calls;
    return listed;
  }
};

class Roots : public ks_index::testing::Catalogue {
 protected:
  void SetUp() override {
    // Has to come first: the triggers below need the open catalogue and its tables.
    Catalogue::SetUp();
    // Every row the check changes leaves a line here, so "nothing written" can be shown.
    exec(conn(),
         "CREATE TABLE writes (what TEXT);\n"
         "CREATE TRIGGER w_libraries AFTER UPDATE ON libraries BEGIN INSERT INTO writes VALUES ('libraries'); END;\n"
         "CREATE TRIGGER w_files AFTER UPDATE ON files BEGIN INSERT INTO writes VALUES ('files'); END;\n"
         "CREATE TRIGGER w_stars AFTER UPDATE ON stars BEGIN INSERT INTO writes VALUES ('stars'); END;\n"
         "CREATE TRIGGER w_covers AFTER UPDATE ON covers BEGIN INSERT INTO writes VALUES ('covers'); END;\n");
  }

  fs::path folder(const fs::path& relative) {
    const auto path = dir.path() / relative;
    fs::create_directories(path);
    return path;
  }
  // A library stored the way the scanner stores roots.
  std::int64_t add_root(const fs::path& root, std::string_view name = "Lib") {
    // Tests that compare root_path have to normalize the expected folder in the same way.
    return add_library(normalize_root(root), name);
  }
  // Puts in the pair as if an earlier check had recorded it, including values such as "../Other"
  // that no check of a present root should yield. The update is logged by w_libraries, so a test
  // that counts writes clears the table afterwards.
  void set_volume(std::int64_t id, std::optional<std::string> volume_id, std::optional<std::string> volume_path) {
    auto st = conn().prepare("UPDATE libraries SET volume_id = ?2, volume_path = ?3 WHERE id = ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(id, volume_id, volume_path));
    ASSERT_TRUE(st->execute());
  }
  // The outer result fails on an error, the inner optional is empty when there is no such row.
  // Both are reported and give an empty Library, so the test goes on without reading through a
  // null value.
  Library get(std::int64_t id) {
    const auto lib = index->library(id);
    EXPECT_TRUE(lib && *lib) << (lib ? "no such library" : lib.error().display());
    return lib && *lib ? **lib : Library{};
  }
  // The single column of every row, NULL as "NULL".
  std::vector<std::string> column(std::string_view sql) {
    std::vector<std::string> out;
    auto st = conn().prepare(sql);
    // The text after << is evaluated only when the check fails, so error() is not asked of a good
    // statement.
    EXPECT_TRUE(st) << st.error().message;
    if (!st) return out;
    while (st->step().value_or(false))
      out.push_back(st->row().get<std::optional<std::string>>(0).value().value_or("NULL"));
    return out;
  }
  std::int64_t count(std::string_view sql) {
    auto st = conn().prepare(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step().value_or(false));
    // No COUNT can give -1, so a failed read does not pass for an empty table.
    return st->row().get<std::int64_t>(0).value_or(-1);
  }
  // Counts updated rows and not statements, since the triggers fire per row: marking two files
  // offline in one UPDATE leaves two lines. Inserts and deletes leave none.
  std::int64_t writes() { return count("SELECT COUNT(*) FROM writes"); }
  std::int64_t offline_files(std::int64_t id) {
    return count("SELECT COUNT(*) FROM files WHERE offline <> 0 AND library_id = " + std::to_string(id));
  }
  // A failed check is reported and replaced by a default state, so the caller still has something
  // to compare.
  RootState check(std::int64_t id, const ks_index::volume::Volumes& volumes) {
    const auto state = index->check_root(id, volumes);
    EXPECT_TRUE(state) << state.error().display();
    return state.value_or(RootState{});
  }
  void add_star(std::string_view root, std::string_view rel, std::int64_t at = 1) {
    auto st = conn().prepare("INSERT INTO stars (library_root, rel_path, at) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(root, rel, at));
    ASSERT_TRUE(st->execute());
  }
  // Writes one listen and one spot with the same root and path, so that both history tables can be
  // checked against the same expectation. The other columns hold filler.
  void add_history(std::string_view root, std::string_view rel) {
    auto listen = conn().prepare(
        "INSERT INTO history_listens (at, file_id, library_root, rel_path, name) VALUES (1, 1, ?1, ?2, 'a')");
    ASSERT_TRUE(listen);
    ASSERT_TRUE(listen->bind_all(root, rel));
    ASSERT_TRUE(listen->execute());
    auto spot = conn().prepare(
        "INSERT INTO history_spots (at, file_id, library_root, rel_path, name, selection_start, selection_end,"
        " sync_point, mode, channels_json, session, track, cursor, sample_rate, frame_rate, render_path)"
        " VALUES (1, 1, ?1, ?2, 'a', 0, 10, 0, 'sync', '[]', 'S', 'T', 0, 48000, 25.0, '/r.wav')");
    ASSERT_TRUE(spot);
    ASSERT_TRUE(spot->bind_all(root, rel));
    ASSERT_TRUE(spot->execute());
  }
  // REPLACE removes and inserts a row instead of updating it, so w_covers logs nothing for this.
  void set_cover(std::int64_t id, std::optional<std::string> user, std::optional<std::string> automatic) {
    auto st = conn().prepare("INSERT OR REPLACE INTO covers (library_id, user_path, auto_path) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(id, user, automatic));
    ASSERT_TRUE(st->execute());
  }
};

// As a map the fields compare equal whatever order they were logged in. Of two fields with one
// name the later stays.
std::map<std::string, std::string> fields_of(const ks_core::log::Record& record) {
  std::map<std::string, std::string> out;
  for (const auto& f : record.fields) out[f.name] = f.value;
  return out;
}

// Keeps one log target, so lines from other modules don't disturb the counts in the tests.
std::vector<ks_core::log::Record> volume_records(ks_core::log::ScopedCapture& capture) {
  std::vector<ks_core::log::Record> out;
  for (auto& r : capture->records())
    if (r.target == "ks_index::volume") out.push_back(std::move(r));
  return out;
}

// The cases share one temporary folder and one catalogue, so each has its own top folder, a to f,
// and gets its own library.
TEST_F(Roots, APresentRootRecordsItsVolumeAndThePathOnIt) {
  struct Case {
    std::string_view name;
    std::string_view mount_folder;  // created
    std::string_view reported;      // the mount point the volume reports (may be a link to mount_folder)
    std::string_view root;
    std::optional<std::string> want;  // the volume path; none: nothing recorded, a debug line
    bool offline = false;
  };
  const Case cases[] = {
      {"below the mount point", "a/SFX", "a/SFX", "a/SFX/Libs/Boom", "Libs/Boom"},
      {"the mount point itself", "b/SFX", "b/SFX", "b/SFX", ""},
      {"mount point reported through a link", "c/SFX", "c/link", "c/SFX/Libs", "Libs"},
      {"a name that only shares the prefix", "d/SFX", "d/SFX", "d/SFX 1/Libs/Boom", std::nullopt},
      {"beside the mount point", "e/SFX", "e/SFX", "e/Other", std::nullopt},
      // The offline flag is the scan's to clear, not the check's.
      {"an offline library stays offline", "f/SFX", "f/SFX", "f/SFX/Libs", "Libs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder(c.mount_folder);
    const auto root = folder(c.root);
    // The target comes first, the link second. With the volume reporting c/link and the root under
    // c/SFX, the two texts share no mount prefix, so "Libs" can only be found once the link is
    // resolved.
    if (c.reported != c.mount_folder)
      fs::create_directory_symlink(dir.path() / c.mount_folder, dir.path() / c.reported);
    const auto id = add_root(root);
    add_file(id, "a.wav");
    if (c.offline) {
      ASSERT_TRUE(index->set_library_offline(id, true));
    }
    // The setup may have updated rows itself, for example by setting the library offline. Clearing
    // the log here makes the later counts belong to the check alone.
    exec(conn(), "DELETE FROM writes");
    FakeVolumes volumes;
    // As holder it is the answer for any root, so the check has to find out by itself that "d/SFX
    // 1" and "e/Other" are not on the volume.
    volumes.holder = Volume{"UUID-" + std::to_string(id), dir.path() / c.reported};
    ks_core::log::ScopedCapture capture;

    EXPECT_EQ(check(id, volumes), RootState::present());
    const auto lib = get(id);
    // A root that is present needs no search, so the list of mounted volumes is not asked for.
    EXPECT_EQ(volumes.mounted_calls, 0);
    EXPECT_EQ(lib.offline, c.offline);
    EXPECT_EQ(offline_files(id), c.offline ? 1 : 0);
    const auto records = volume_records(capture);
    if (c.want) {
      EXPECT_EQ(lib.volume_id, "UUID-" + std::to_string(id));
      EXPECT_EQ(lib.volume_path, c.want);
      EXPECT_TRUE(records.empty());
      // Recorded on every check, also when nothing changed.
      EXPECT_EQ(check(id, volumes), RootState::present());
      // Two checks, one update of the libraries row each, and none of files, stars or covers.
      EXPECT_EQ(writes(), 2);
    } else {
      EXPECT_EQ(lib.volume_id, std::nullopt);
      EXPECT_EQ(lib.volume_path, std::nullopt);
      EXPECT_EQ(writes(), 0);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, Level::debug);
      EXPECT_EQ(records[0].message, "корень вне точки монтирования");
      const auto fields = fields_of(records[0]);
      // The log holds resolved paths, and the temporary folder may itself lie behind a link, so
      // the expected texts are resolved too.
      EXPECT_EQ(fields.at("root"), ks_core::text::path_text(fs::canonical(root)));
      EXPECT_EQ(fields.at("mount"), ks_core::text::path_text(fs::canonical(dir.path() / c.mount_folder)));
    }
  }
}

// Takes one library through present, missing, relocated and present again. Each step works on what
// the one before left in the catalogue, so their order can't be changed.
TEST_F(Roots, ARootGoneFromItsMountIsFoundUnderTheNewMountAndRelocated) {
  folder("SFX/Libs/Boom");
  const auto old_root = normalize_root(dir.path() / "SFX/Libs/Boom");
  const auto id = add_root(old_root, "Boom");
  add_file(id, "a.wav");
  add_file(id, "Rain/b.wav");
  FakeVolumes volumes;
  volumes.listed = {Volume{"UUID-SFX", dir.path() / "SFX"}};
  ASSERT_EQ(check(id, volumes), RootState::present());
  // The later search joins this path to the new mount point; without it the library could only be
  // reported missing.
  ASSERT_EQ(get(id).volume_path, "Libs/Boom");

  add_star(old_root, "a.wav");
  // Same relative path under a foreign root: these rows must stay where they are when the library
  // moves.
  add_star("/Other/Lib", "a.wav");
  add_history(old_root, "Rain/b.wav");
  add_history("/Other/Lib", "a.wav");
  set_cover(id, old_root + "/cover.jpg", old_root + "/Art/auto.png");

  // The volume goes away, then comes back under another name (as a second disk of the same name does).
  fs::rename(dir.path() / "SFX", dir.path() / "SFX 1");
  // With nothing mounted the stored identity has no match, so the result is missing, and the
  // library and both its files go offline.
  volumes.listed.clear();
  EXPECT_EQ(check(id, volumes), RootState::missing());
  EXPECT_TRUE(get(id).offline);
  EXPECT_EQ(offline_files(id), 2);

  // A volume of another identity stands first in the list, so a match by position instead of
  // identity would fail here.
  volumes.listed = {Volume{"UUID-OTHER", dir.path() / "Other"}, Volume{"UUID-SFX", dir.path() / "SFX 1"}};
  // The missing check above has listed the volumes too, and that call must not count here.
  volumes.mounted_calls = 0;
  ks_core::log::ScopedCapture capture;
  const auto new_root = normalize_root(dir.path() / "SFX 1/Libs/Boom");
  // Identity UUID-SFX leads to "SFX 1", and "Libs/Boom" joined to it is a folder that exists, so
  // the root moves there.
  EXPECT_EQ(check(id, volumes), RootState::relocated(old_root, new_root));
  EXPECT_EQ(volumes.mounted_calls, 1);

  const auto lib = get(id);
  EXPECT_EQ(lib.root_path, new_root);
  EXPECT_FALSE(lib.offline);
  EXPECT_EQ(offline_files(id), 0);
  EXPECT_EQ(lib.volume_id, "UUID-SFX");  // the volume fields are the check's, not the relocation's
  EXPECT_EQ(lib.volume_path, "Libs/Boom");
  EXPECT_EQ(lib.cover.user_path, new_root + "/cover.jpg");
  EXPECT_EQ(lib.cover.auto_path, new_root + "/Art/auto.png");
  // The order is by bytes, so this relies on the temporary folder sorting after "/Other", as a
  // path starting with a lower-case letter does.
  const std::vector<std::string> stars = {"/Other/Lib|a.wav", new_root + "|a.wav"};
  EXPECT_EQ(column("SELECT library_root || '|' || rel_path FROM stars ORDER BY 1"), stars);
  for (const std::string_view table : {"history_listens", "history_spots"}) {
    SCOPED_TRACE(table);
    const std::vector<std::string> want = {"/Other/Lib|a.wav", new_root + "|Rain/b.wav"};
    EXPECT_EQ(column("SELECT library_root || '|' || rel_path FROM " + std::string(table) + " ORDER BY 1"), want);
  }

  const auto records = volume_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::info);
  EXPECT_EQ(records[0].message, "библиотека найдена на другом пути");
  const std::map<std::string, std::string> want_fields = {
      {"library", std::to_string(id)}, {"from", old_root}, {"to", new_root}};
  EXPECT_EQ(fields_of(records[0]), want_fields);

  // Present again at the new place: the volume path is recorded anew, nothing moves.
  EXPECT_EQ(check(id, volumes), RootState::present());
  EXPECT_EQ(get(id).root_path, new_root);
}

// None of these folders exists: the relocation works on stored text and does not look at the disk.
// A picture moves when its path is the old root, a slash and something more, which
// "/V/d/Boomx/cover.jpg" and the bare root are not.
TEST_F(Roots, OnlyCoverPicturesInsideTheOldRootMove) {
  struct Case {
    std::string_view name;
    std::string old_root;
    std::string new_root;
    std::optional<std::string> path;
    std::optional<std::string> want;
  };
  // The old Cyrillic root is 11 characters but 20 bytes in UTF-8, and the part to keep starts at
  // character 12. Cutting at 20 characters would lose most of the file name. Each case has its own
  // roots because the libraries stay in the catalogue.
  const Case cases[] = {
      {"inside", "/V/a/Boom", "/V 1/a/Boom", "/V/a/Boom/cover.jpg", "/V 1/a/Boom/cover.jpg"},
      {"deeper inside", "/V/b/Boom", "/V 1/b/Boom", "/V/b/Boom/Art/front.png", "/V 1/b/Boom/Art/front.png"},
      {"outside", "/V/c/Boom", "/V 1/c/Boom", "/Pictures/cover.jpg", "/Pictures/cover.jpg"},
      {"only sharing the prefix", "/V/d/Boom", "/V 1/d/Boom", "/V/d/Boomx/cover.jpg", "/V/d/Boomx/cover.jpg"},
      {"the root itself is no picture inside it", "/V/e/Boom", "/V 1/e/Boom", "/V/e/Boom", "/V/e/Boom"},
      {"none", "/V/f/Boom", "/V 1/f/Boom", std::nullopt, std::nullopt},
      // Lengths count characters on both sides, so several bytes per letter cut at the right place.
      {"Cyrillic roots", "/Тома/Звуки", "/Тома/Звуки 1", "/Тома/Звуки/обложка.jpg", "/Тома/Звуки 1/обложка.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = add_library(c.old_root);
    // The same path goes into both columns, so the user's picture and the automatic one are held
    // to the same rule.
    set_cover(id, c.path, c.path);
    const auto moved = index->relocate_library(id, c.old_root, c.new_root);
    ASSERT_TRUE(moved) << moved.error().display();
    const auto lib = get(id);
    EXPECT_EQ(lib.root_path, c.new_root);
    EXPECT_EQ(lib.cover.user_path, c.want);
    EXPECT_EQ(lib.cover.auto_path, c.want);
  }
}

// Stars outlive a removed library, so the new root may carry a star for the same file already;
// the moved row used to collide with it on the key and fail every relocation of the library.
TEST_F(Roots, AStarAlreadyAtTheNewRootDoesNotBlockTheRelocation) {
  const auto id = add_library("/V/Boom");
  add_star("/V/Boom", "a.wav", 10);
  add_star("/V/Boom", "b.wav", 11);
  add_star("/V 1/Boom", "a.wav", 5);
  const auto moved = index->relocate_library(id, "/V/Boom", "/V 1/Boom");
  ASSERT_TRUE(moved) << moved.error().display();
  // For a.wav the star already at the new root keeps its time 5 and the moved one with 10 is
  // dropped. b.wav meets no other star and arrives with its own time 11.
  const std::vector<std::string> want = {"/V 1/Boom|a.wav|5", "/V 1/Boom|b.wav|11"};
  EXPECT_EQ(column("SELECT library_root || '|' || rel_path || '|' || at FROM stars ORDER BY 1"), want);

  // Moving onto the same root keeps every star.
  ASSERT_TRUE(index->relocate_library(id, "/V 1/Boom", "/V 1/Boom"));
  // With equal roots each star finds itself at the new root, so code that drops the clashing rows
  // without regard to this would empty the table.
  EXPECT_EQ(column("SELECT library_root || '|' || rel_path || '|' || at FROM stars ORDER BY 1"), want);
}

TEST_F(Roots, AFailedRelocationChangesNothing) {
  const auto id = add_library("/V/Boom");
  add_file(id, "a.wav");
  // A relocation clears the offline flag, so the flag is set beforehand to make a half-done one
  // visible in the snapshot.
  ASSERT_TRUE(index->set_library_offline(id, true));
  add_star("/V/Boom", "a.wav");
  add_history("/V/Boom", "a.wav");
  set_cover(id, "/V/Boom/cover.jpg", std::nullopt);
  // Gives one text per row from six tables, so a single comparison covers whatever a relocation
  // may touch. Joining with NULL gives NULL in SQL, which is why the cover in this test has a user
  // path.
  const auto snapshot = [&] {
    return column(
        "SELECT 'lib ' || root_path || ' ' || offline FROM libraries UNION ALL "
        "SELECT 'file ' || offline FROM files UNION ALL SELECT 'star ' || library_root FROM stars UNION ALL "
        "SELECT 'listen ' || library_root FROM history_listens UNION ALL "
        "SELECT 'spot ' || library_root FROM history_spots UNION ALL SELECT 'cover ' || user_path FROM covers");
  };
  const auto before = snapshot();

  // Makes the cover update abort the relocation, so changes made before it in other tables have to
  // be rolled back.
  exec(conn(), "CREATE TRIGGER no_cover BEFORE UPDATE ON covers BEGIN SELECT RAISE(ABORT, 'no'); END");
  const auto failed = index->relocate_library(id, "/V/Boom", "/V 1/Boom");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IndexError::Kind::database);
  EXPECT_EQ(snapshot(), before);
  // A transaction left open would swallow the statements that follow on this connection.
  EXPECT_FALSE(conn().in_transaction());

  // An unknown library moves nobody's stars or history.
  const auto unknown = index->relocate_library(id + 1, "/V/Boom", "/V 1/Boom");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, IndexError::Kind::not_found);
  EXPECT_EQ(unknown.error().display(), "не найдено: библиотека " + std::to_string(id + 1));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Roots, ACandidateOwnedByAnotherLibraryIsSkippedWithAWarning) {
  folder("SFX 1/Libs/Boom");
  folder("SFX 2/Libs/Boom");
  // This folder is never created, so the check has to go looking for the library.
  const auto gone = normalize_root(dir.path() / "SFX/Libs/Boom");
  const auto id = add_library(gone, "Boom");
  add_file(id, "a.wav");
  set_volume(id, "UUID-SFX", "Libs/Boom");
  const auto taken = normalize_root(dir.path() / "SFX 1/Libs/Boom");
  const auto other = add_library(taken, "Boom copy");
  FakeVolumes volumes;
  volumes.listed = {Volume{"UUID-SFX", dir.path() / "SFX 1"}};
  {
    ks_core::log::ScopedCapture capture;
    // The folder under "SFX 1" exists and the identity fits, yet the library there keeps its root.
    // The result is then missing, just as if no candidate had been found.
    EXPECT_EQ(check(id, volumes), RootState::missing());
    const auto records = volume_records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::warn);
    EXPECT_EQ(records[0].message, "переподключение: на месте уже другая библиотека");
    EXPECT_EQ(fields_of(records[0]), (std::map<std::string, std::string>{{"to", taken}}));
  }
  EXPECT_TRUE(get(id).offline);
  EXPECT_EQ(offline_files(id), 1);
  EXPECT_EQ(get(id).root_path, gone);
  EXPECT_EQ(get(other).root_path, taken);

  // A later volume of the same identity is still tried.
  volumes.listed.push_back(Volume{"UUID-SFX", dir.path() / "SFX 2"});
  const auto free = normalize_root(dir.path() / "SFX 2/Libs/Boom");
  // The taken folder under "SFX 1" is still first in the list; it is passed over and the search
  // goes on to "SFX 2".
  EXPECT_EQ(check(id, volumes), RootState::relocated(gone, free));
  EXPECT_EQ(get(id).root_path, free);
  EXPECT_FALSE(get(id).offline);
  EXPECT_EQ(offline_files(id), 0);
}

// A candidate needs both parts, the identity to pick the mounted volume and the path to join to
// it. With either one absent there is nothing to search for, and the volumes are not listed.
TEST_F(Roots, AMissingRootWithoutAStoredVolumeIsMissingWithoutListingTheVolumes) {
  struct Case {
    std::string_view name;
    std::optional<std::string> volume_id;
    std::optional<std::string> volume_path;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt},
      {"no volume path", "UUID-SFX", std::nullopt},
      {"no volume identity", std::nullopt, "Libs/Boom"},
  };
  folder("SFX 1/Libs/Boom");  // would be the candidate
  // Numbers the roots "gone 1" to "gone 3", since the libraries of earlier cases stay in the
  // catalogue.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = add_library(normalize_root(dir.path() / ("gone " + std::to_string(++n))));
    add_file(id, "a.wav");
    set_volume(id, c.volume_id, c.volume_path);
    FakeVolumes volumes;
    volumes.listed = {Volume{"UUID-SFX", dir.path() / "SFX 1"}};
    EXPECT_EQ(check(id, volumes), RootState::missing());
    EXPECT_EQ(volumes.mounted_calls, 0);
    EXPECT_TRUE(get(id).offline);
    EXPECT_EQ(offline_files(id), 1);
  }
}

// Fault guarded: a stored volume path "../Other" relocated the library to a folder beside the
// volume's mount point.
TEST_F(Roots, AStoredVolumePathThatLeavesTheVolumeIsNotFollowed) {
  folder("SFX 1/Libs");
  folder("Other");  // beside the mount point: "SFX 1/../Other" is a folder
  // "SFX" is never created, unlike "SFX 1", so the root counts as gone.
  const auto gone = normalize_root(dir.path() / "SFX/Libs");
  const auto id = add_root(gone);
  add_file(id, "a.wav");
  FakeVolumes volumes;
  volumes.listed = {Volume{"UUID-SFX", dir.path() / "SFX 1"}};
  // The first two climb out by way of ".." and both would end at the existing folder "Other", so a
  // plain join would relocate the library there. The third is refused for its leading slash.
  for (const std::string_view stored : {"../Other", "Libs/../../Other", "/Other"}) {
    SCOPED_TRACE(stored);
    set_volume(id, "UUID-SFX", std::string(stored));
    EXPECT_EQ(check(id, volumes), RootState::missing());
    EXPECT_EQ(get(id).root_path, gone);
    EXPECT_TRUE(get(id).offline);
  }
}

TEST_F(Roots, AnOfflineLibraryStillMissingWritesNothing) {
  const auto id = add_library(normalize_root(dir.path() / "SFX/Libs/Boom"));
  add_file(id, "a.wav");
  set_volume(id, "UUID-SFX", "Libs/Boom");
  ASSERT_TRUE(index->set_library_offline(id, true));
  // set_volume and set_library_offline have updated rows themselves, so the log is cleared before
  // the check.
  exec(conn(), "DELETE FROM writes");
  FakeVolumes volumes;
  volumes.listed = {Volume{"UUID-SFX", dir.path() / "SFX 1"}};  // mounted, but the folder is not on it
  EXPECT_EQ(check(id, volumes), RootState::missing());
  // The volumes are still searched although the library is already offline; that is how it is
  // found once its volume returns.
  EXPECT_EQ(volumes.mounted_calls, 1);
  // The flags already have the values the check would set, so the rows are left alone and not
  // written again.
  EXPECT_EQ(writes(), 0);
}

TEST_F(Roots, APassListsTheMountedVolumesOnceAndOnlyWhenNeeded) {
  FakeVolumes volumes;
  volumes.listed = {Volume{"UUID-SFX", dir.path() / "SFX"}, Volume{"UUID-FX", dir.path() / "FX"}};
  std::vector<std::int64_t> ids;
  // Added out of name order, so the ids, which start with E, tell an answer sorted by name from
  // one sorted by id.
  for (const std::string_view name : {"E", "C", "A", "D", "B"}) {
    const auto id = add_library(normalize_root(dir.path() / "gone" / name), name);
    // A and B go to UUID-SFX, and C, D and E to UUID-FX. Five searches over two identities must
    // still share one listing. Neither volume has the folders, so each search ends in missing.
    set_volume(id, name < "C" ? "UUID-SFX" : "UUID-FX", std::string(name));
    ids.push_back(id);
  }
  const auto missing = index->check_roots(volumes);
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(volumes.mounted_calls, 1);
  // In the order of libraries(): by name.
  const std::vector<std::pair<std::int64_t, RootState>> want_missing = {{ids[2], RootState::missing()},
                                                                        {ids[4], RootState::missing()},
                                                                        {ids[1], RootState::missing()},
                                                                        {ids[3], RootState::missing()},
                                                                        {ids[0], RootState::missing()}};
  EXPECT_EQ(*missing, want_missing);

  // The missing libraries have to go, or the second pass would search for them and list the
  // volumes again.
  exec(conn(), "DELETE FROM libraries");
  volumes.mounted_calls = 0;
  for (const std::string_view name : {"A", "B", "C", "D", "E"}) add_root(folder(fs::path("SFX") / name), name);
  const auto present = index->check_roots(volumes);
  ASSERT_TRUE(present) << present.error().display();
  EXPECT_EQ(volumes.mounted_calls, 0);
  // One question for each present root, because each records its own volume.
  EXPECT_EQ(volumes.volume_of_calls, 5);
  ASSERT_EQ(present->size(), 5u);
  for (const auto& [id, state] : *present) {
    SCOPED_TRACE(id);
    EXPECT_EQ(state, RootState::present());
    EXPECT_EQ(get(id).volume_id, "UUID-SFX");
  }
}

TEST_F(Roots, NoVolumesLeavesPresentRootsAloneAndMarksMissingOnesOffline) {
  const auto here = add_root(folder("SFX/Libs/Boom"));
  add_file(here, "a.wav");
  const auto gone = add_library(normalize_root(dir.path() / "gone"));
  add_file(gone, "a.wav");
  // Adding the libraries and files must not count as writes of the check.
  exec(conn(), "DELETE FROM writes");
  const ks_index::volume::NoVolumes none;

  EXPECT_EQ(check(here, none), RootState::present());
  // With no volume known there is nothing to record, so the row is not touched, not even to store
  // empty fields.
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(get(here).volume_id, std::nullopt);
  EXPECT_EQ(get(here).volume_path, std::nullopt);

  // Whether the root is there is seen from the disk, so a missing library goes offline even when
  // no volumes are known.
  EXPECT_EQ(check(gone, none), RootState::missing());
  EXPECT_TRUE(get(gone).offline);
  EXPECT_EQ(offline_files(gone), 1);
}

TEST_F(Roots, AnUnknownLibraryIsNotFound) {
  const ks_index::volume::NoVolumes none;
  // The catalogue is empty, so 42 can't be a library.
  const auto state = index->check_root(42, none);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, IndexError::Kind::not_found);
  EXPECT_EQ(state.error().display(), "не найдено: библиотека 42");

  // A pass over no libraries is a success with an empty list, unlike asking for a single unknown
  // one.
  const auto empty = index->check_roots(none);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
