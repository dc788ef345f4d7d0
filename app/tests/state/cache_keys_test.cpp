/*
 * Checks how cached sketches move from keys built on a file's plain path to keys built on its
 * volume and the path inside it. sync loads the roots of libraries with a known volume into a
 * process-wide identity table, and the key helper reads that table, so the same path gives a
 * different key before and after it. Rows stored under old keys are then moved, either for
 * libraries that have just gained a volume or once for a whole store. The catalogue fixture
 * supplies the index, and each test puts sketches in and looks them up again under the new key.
 */
#include "state/cache_keys.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "ks_audio/cache.hpp"
#include "ks_audio/identity.hpp"
#include "ks_audio/service.hpp"
#include "ks_audio/store.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_index/tests/catalogue_fixture.hpp"
#include "state/state.hpp"

namespace kestrun::cache_keys {
namespace {

using ks_core::log::Level;
using ks_index::testing::exec;

// The store row key of a path under the identity table as it stands.
ks_audio::cache::Key key(std::string path) {
  ks_audio::cache::Key k;
  k.path = path;
  k.identity = ks_audio::identity::identity(path);
  // Size and time are fixed, so two keys for one path can differ only in identity and hash.
  k.size = 10;
  k.mtime = 20;
  // The hash is taken over the identity and not the path, so the identity has to be set first.
  k.hash = ks_audio::cache::fnv1a64(k.identity);
  return k;
}

// A key as a store from before stable keys wrote it: the hash of the path itself.
ks_audio::cache::Key path_key(std::string path) {
  // Identity and hash are replaced together, so the result does not depend on the roots loaded at
  // the moment.
  auto k = key(path);
  k.identity = path;
  k.hash = ks_audio::cache::fnv1a64(path);
  return k;
}

// One channel and one column, so mins and maxs hold a single value each. ready_columns equals
// columns, which makes the sketch complete.
ks_audio::sketch::Sketch tiny_sketch() {
  ks_audio::sketch::Sketch s;
  s.mins = {-3};
  s.maxs = {5};
  s.frames = 10;
  s.channels = 1;
  s.columns = 1;
  s.ready_columns = 1;
  s.sample_rate = 48000;
  s.peak = 0.25f;
  return s;
}

class CacheKeys : public ks_index::testing::Catalogue {
 protected:
  void TearDown() override { ks_audio::identity::set_roots({}); }  // the table is process-wide

  // Writes the volume columns straight into the row. No value stands for an unknown volume, while
  // an empty path means the library sits at the volume's root: "U" with "Ambience" gives names
  // under vol:U:/Ambience, "T" with "" gives names under vol:T:.
  std::int64_t library_on(std::string_view root, std::optional<std::string> id, std::optional<std::string> in) {
    const auto lib = add_library(root);
    auto st = conn().prepare("UPDATE libraries SET volume_id = ?1, volume_path = ?2 WHERE id = ?3");
    EXPECT_TRUE(st && st->bind_all(id, in, lib) && st->execute());
    return lib;
  }
};

// The root is cut from the path and the rest is joined to the name: /Volumes/Effects/Ambience
// leaves /Rain/a.wav, which gives vol:U:/Ambience/Rain/a.wav. The match must end at a slash,
// otherwise EffectsB would pass as lying below Effects.
TEST(StablePair, KeepsOnlyFilesBelowTheRoot) {
  struct Case {
    std::string_view root, name, path;
    std::optional<KeyPair> want;
  };
  const Case cases[] = {
      {"/Volumes/Effects/Ambience", "vol:U:/Ambience", "/Volumes/Effects/Ambience/Rain/a.wav",
       KeyPair{"/Volumes/Effects/Ambience/Rain/a.wav", "vol:U:/Ambience/Rain/a.wav"}},
      {"/Volumes/Effects", "vol:U:", "/Volumes/Effects/Rain/a.wav",
       KeyPair{"/Volumes/Effects/Rain/a.wav", "vol:U:/Rain/a.wav"}},
      {"/Volumes/Effects/", "vol:U:", "/Volumes/Effects/Rain/a.wav",  // trailing slash on the root
       KeyPair{"/Volumes/Effects/Rain/a.wav", "vol:U:/Rain/a.wav"}},
      {"/Volumes/Effects", "vol:U:", "/Volumes/Effects", std::nullopt},         // the root itself
      {"/Volumes/Effects", "vol:U:", "/Volumes/Effects/", std::nullopt},        // nothing after the slash
      {"/Volumes/Effects", "vol:U:", "/Volumes/EffectsB/a.wav", std::nullopt},  // a sibling, not below
      {"/", "vol:R:", "/a.wav", KeyPair{"/a.wav", "vol:R:/a.wav"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(stable_pair(c.root, c.name, std::string(c.path)), c.want);
  }
}

TEST_F(CacheKeys, OnlyLibrariesWithAVolumeGiveRootsAndPairs) {
  const auto amb = library_on("/Volumes/Effects/Ambience", "U", "Ambience");
  const auto top = library_on("/Volumes/Top/", "T", "");
  const auto bare = library_on("/Users/me/Sounds", std::nullopt, std::nullopt);
  // A volume id without a path inside the volume is not enough: this library gives no pair and its
  // files keep their plain paths.
  const auto half = library_on("/Volumes/Half", "H", std::nullopt);
  add_file(amb, "Rain/a.wav");
  add_file(top, "Rain/a.wav");
  add_file(bare, "b.wav");
  add_file(half, "c.wav");

  const auto libraries = index->libraries().value();
  auto pairs = file_names(*index, libraries);
  // Sorted so that the check does not depend on the order in which the files are listed.
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<KeyPair>{{"/Volumes/Effects/Ambience/Rain/a.wav", "vol:U:/Ambience/Rain/a.wav"},
                                         {"/Volumes/Top/Rain/a.wav", "vol:T:/Rain/a.wav"}}));

  sync(*index);
  EXPECT_EQ(ks_audio::identity::identity("/Volumes/Effects/Ambience/Rain/a.wav"), "vol:U:/Ambience/Rain/a.wav");
  // x.wav was not added to the catalogue. It still gets a stable name, because the table works by
  // root and not by a list of files.
  EXPECT_EQ(ks_audio::identity::identity("/Volumes/Top/x.wav"), "vol:T:/x.wav");
  EXPECT_EQ(ks_audio::identity::identity("/Users/me/Sounds/b.wav"), "/Users/me/Sounds/b.wav");
  EXPECT_EQ(ks_audio::identity::identity("/Volumes/Half/c.wav"), "/Volumes/Half/c.wav");

  // With the table gone the read fails. sync must then warn and keep the roots it had, since
  // emptying them would turn later keys back into plain paths.
  exec(conn(), "DROP TABLE libraries");
  ks_core::log::ScopedCapture log;
  sync(*index);
  EXPECT_TRUE(log->contains(Level::warn, "kestrun::cache_keys", "корни библиотек для кеша не прочитаны"));
  EXPECT_EQ(ks_audio::identity::identity("/Volumes/Top/x.wav"), "vol:T:/x.wav") << "a failed read keeps the roots";
  EXPECT_FALSE(library_paths(*index));
}

TEST_F(CacheKeys, ALibraryThatGainsAVolumeHasItsSketchesRekeyed) {
  auto store = ks_audio::store::SketchStore::open(dir.path() / "cache" / "sketches.db");
  ASSERT_TRUE(store);
  const auto lib = library_on("/Volumes/New/lib", std::nullopt, std::nullopt);
  const auto old = library_on("/Volumes/Old", "O", "");
  add_file(lib, "a.wav");
  add_file(old, "o.wav");
  // The snapshot has to be taken before the volume is written, since it is what tells a library
  // that gained one from a library that already had it.
  const auto before = index->libraries().value();
  sync(*index);
  // At this point the identity is still the plain path, while the row for o.wav below already goes
  // in under vol:O:/o.wav.
  store->put(key("/Volumes/New/lib/a.wav"), tiny_sketch());
  store->put(key("/Volumes/Old/o.wav"), tiny_sketch());

  exec(conn(), "UPDATE libraries SET volume_id = 'N', volume_path = 'lib' WHERE id = " + std::to_string(lib));
  // Reloads the roots first, so that the key helper gives the new name in the lookups below.
  sync(*index);
  rekey_new_volumes(*index, *store, before);
  EXPECT_TRUE(store->get(key("/Volumes/New/lib/a.wav"))) << "found under vol:N:/lib/a.wav now";
  EXPECT_EQ(key("/Volumes/New/lib/a.wav").identity, "vol:N:/lib/a.wav");
  EXPECT_TRUE(store->get(key("/Volumes/Old/o.wav"))) << "a library that had its volume is left alone";
}

TEST_F(CacheKeys, AdoptionFromTwoThreadsRunsOnceAndTheSecondFindsItDone) {
  const auto lib = library_on("/Volumes/Effects/Ambience", "U", "Ambience");
  add_file(lib, "Rain/a.wav");
  add_file(lib, "Rain/b.wav");
  const auto state = state::AppState::open(dir.path(), false);
  const auto services = state->opened();
  ASSERT_TRUE(services);
  const auto* store = (*services)->preview->store();
  ASSERT_NE(store, nullptr);
  // A store that has not been adopted yet reports scheme 0. The rows below go in under plain-path
  // hashes to match that state.
  ASSERT_EQ(store->key_scheme(), 0);
  store->put(path_key("/Volumes/Effects/Ambience/Rain/a.wav"), tiny_sketch());
  store->put(path_key("/Volumes/Effects/Ambience/Rain/b.wav"), tiny_sketch());

  ks_core::log::ScopedCapture log;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      // Each thread opens its own index on the same folder, but both call into the one shared
      // state, which has to let a single adoption through.
      auto own = ks_index::db::Index::open(dir.path());
      ASSERT_TRUE(own);
      state->adopt_cache_keys(*own);
    });
  }
  // Both threads must end before the log is read, and before the state and folder they hold by
  // reference go away.
  for (auto& t : threads) t.join();

  std::vector<std::string> adopted;
  for (const auto& r : log->records())
    if (r.message == "эскизы переведены на ключи «том + путь»")
      for (const auto& f : r.fields)
        if (f.name == "adopted") adopted.push_back(f.value);
  ASSERT_EQ(adopted.size(), 1u);
  // Only the start is compared because the time taken varies. Both stored files were found and
  // both rows moved.
  EXPECT_TRUE(adopted[0].starts_with("Adopted { files: 2, moved: 2, took_ms: ")) << adopted[0];
  EXPECT_EQ(store->key_scheme(), 1);
  EXPECT_TRUE(store->get(key("/Volumes/Effects/Ambience/Rain/a.wav")));
  // The test does not call sync itself, so this also shows that the volume's root is in the
  // identity table by now.
  EXPECT_EQ(key("/Volumes/Effects/Ambience/Rain/a.wav").identity, "vol:U:/Ambience/Rain/a.wav");
}

TEST_F(CacheKeys, AdoptingAStoreOnStableKeysDoesNothing) {
  auto store = ks_audio::store::SketchStore::open(dir.path() / "cache" / "sketches.db");
  ASSERT_TRUE(store);
  (void)store->adopt_stable_keys({});
  // Adopting an empty list is enough to bring the store to scheme 1, so this case needs no files
  // or libraries.
  ASSERT_EQ(store->key_scheme(), 1);
  ks_core::log::ScopedCapture log;
  // An empty result together with an empty log separates "already done" from an adoption that ran
  // and moved nothing.
  EXPECT_EQ(adopt_once(*index, *store), std::nullopt);
  EXPECT_TRUE(log->records().empty());
}

}  // namespace
}  // namespace kestrun::cache_keys
