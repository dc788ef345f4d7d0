/*
 * Runs the commands for collections, saved searches and quick filters by name and checks both the
 * answer and what is left in the catalogue. A test usually seeds rows with raw SQL, invokes a
 * command with JSON arguments, then reads the tables back, so a right answer cannot hide a wrong
 * write. Each test builds its own host, which is why ids can be written out as literals. Many
 * tables of cases run in sequence on one catalogue, so their rows depend on the rows before them
 * and cannot be reordered freely.
 */
#include "commands/collections.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "ks_core/log.hpp"
#include "ks_index/catalogue/statement.hpp"

namespace kestrun::commands {
namespace {

using ks_core::model::Collection;
using nlohmann::json;
using run::Answer;
using testing::CommandHost;
using testing::parsed;

// The error text is spelled out whole, with empty params, so a command that adds a parameter or
// changes the layout no longer matches.
Answer coded(const std::string& code) { return Answer::error(R"({"code":")" + code + R"(","params":{}})"); }

// An empty result means either that the read failed or that there is no such row; only the failed
// read is recorded as a test failure here. Callers that need the row check it before using it.
std::optional<Collection> stored(CommandHost& host, std::int64_t id) {
  const auto row = host.catalogue().collection(id);
  EXPECT_TRUE(row) << (row ? "" : row.error().display());
  return row ? *row : std::nullopt;
}

// Both layers are checked: the query may fail, or it may give no value. Either way the result is
// -1, which no COUNT(*) can return, so the caller's comparison fails too.
std::int64_t count(CommandHost& host, const std::string& sql) {
  const auto n = ks_index::statement::scalar<std::int64_t>(host.catalogue().connection(), sql);
  EXPECT_TRUE(n && *n) << sql;
  return n && *n ? **n : -1;
}

// Whether a log record carries `text` in its error field (the catalogue's Russian reason).
bool logged(ks_core::log::ScopedCapture& capture, const std::string& text) {
  // A part of a field's value is enough, so a reason may be wrapped in a longer message. The
  // capture must be in place before the command runs, or its records are missed.
  for (const auto& r : capture->records())
    for (const auto& f : r.fields)
      if (f.value.find(text) != std::string::npos) return true;
  return false;
}

TEST(CollectionCommands, ACatalogueThatDidNotOpenAnswersItsStoredErrorFromEveryBody) {
  testing::HostOptions broken;
  broken.broken_catalogue = true;
  CommandHost host(broken);
  ASSERT_TRUE(host.state().open_error());
  // The text is copied out before any command runs and each body must give it back word for word,
  // not a code of its own.
  const std::string stored_error = *host.state().open_error();
  // The arguments are complete enough for each command, so the expected answer comes from the
  // failed open and not from parsing. A command that reads the same catalogue belongs in this list
  // as well.
  const std::vector<std::pair<const char*, std::string>> commands = {
      {"list_collections", "{}"},
      {"create_collection", R"({"name":"A"})"},
      {"rename_collection", R"({"id":1,"name":"A"})"},
      {"set_collection_note", R"({"id":1})"},
      {"update_collection", R"({"id":1,"name":"A"})"},
      {"move_collection", R"({"id":1})"},
      {"delete_collection", R"({"id":1})"},
      {"add_to_collection", R"({"id":1,"fileIds":[1]})"},
      {"remove_from_collection", R"({"id":1,"fileIds":[1]})"},
      {"collections_of_file", R"({"fileId":1})"},
      {"list_saved_searches", "{}"},
      {"create_saved_search", R"({"name":"s","filter":{}})"},
      {"update_saved_search", R"({"saved":{"id":1,"name":"s","filter":{}}})"},
      {"delete_saved_search", R"({"id":1})"},
      {"list_quick_filters", "{}"},
      {"create_quick_filter", R"({"label":"q","filter":{}})"},
      {"update_quick_filter", R"({"quick":{"id":1,"label":"q","filter":{},"order":0}})"},
      {"delete_quick_filter", R"({"id":1})"},
  };
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    EXPECT_EQ(host.invoke(name, args), Answer::error(stored_error));
  }
}

// A new collection gets the highest order among its direct siblings plus one, or 0 when there are
// none. Gaps are not filled.
TEST(CollectionCommands, CreateTakesTheNextSiblingOrderAndStoresTheTextsAsGiven) {
  CommandHost host;
  // The very first collection at the top level.
  EXPECT_EQ(
      host.invoke("create_collection", R"({"name":"Top","parentId":null})"),
      Answer::json(
          R"({"id":1,"parentId":null,"name":"Top","note":null,"order":0,"itemCount":0,"category":null,"color":null})"));
  // The collection created above already has id 1, so the seeded ids start at 10. The row with
  // order 9 sits one level deeper, under 11, to show that it does not affect the children of 10.
  host.exec(
      "INSERT INTO collections (id, parent_id, name, sort_order) VALUES (10, NULL, 'P', 3), (11, 10, 'a', 0), "
      "(12, 10, 'b', 1), (13, 10, 'c', 4), (14, 11, 'deep', 9)");
  struct Case {
    const char* name;
    std::string args;
    std::optional<std::int64_t> parent;
    std::int64_t order;
    std::string stored_name;
    std::optional<std::string> note;
  };
  // The cases build on each other. Under parent 10 the orders 0, 1 and 4 give 5, and that new row
  // then makes the next one 6. At the top level 0 and 3 give 4.
  const std::vector<Case> cases = {
      {"after the children 0, 1, 4; grandchildren do not count", R"({"name":"new","parentId":10})", 10, 5, "new",
       std::nullopt},
      {"an empty name and a padded note are stored unchanged", R"({"name":"","parentId":10,"note":" n "})", 10, 6, "",
       " n "},
      {"the top level holds Top (0) and P (3)", R"({"name":"t2"})", std::nullopt, 4, "t2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json made = parsed(host.invoke("create_collection", c.args));
    ASSERT_TRUE(made.is_object());
    // The id is taken from the answer and looked up in the table, so the answer has to describe
    // the row that was really stored.
    const auto row = stored(host, made["id"].get<std::int64_t>());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->parent_id, c.parent);
    EXPECT_EQ(row->order, c.order);
    EXPECT_EQ(row->name, c.stored_name);
    EXPECT_EQ(row->note, c.note);
    EXPECT_EQ(made["order"], c.order);
    EXPECT_EQ(made["itemCount"], 0);
  }
  // An unknown parent must be refused without leaving a row behind, so the count is taken before
  // and after.
  const auto before = count(host, "SELECT COUNT(*) FROM collections");
  EXPECT_EQ(host.invoke("create_collection", R"({"name":"x","parentId":999})"), coded("index.notFound"));
  EXPECT_EQ(count(host, "SELECT COUNT(*) FROM collections"), before);
}

TEST(CollectionCommands, ACreateWhoseRowIsGoneOnReadBackAnswersNotSaved) {
  CommandHost host;
  // Triggers take each new row away before the read-back under the same lock can see it.
  for (const char* table : {"collections", "saved_searches", "quick_filters"})
    host.exec(std::string("CREATE TRIGGER gone_") + table + " AFTER INSERT ON " + table + " BEGIN DELETE FROM " +
              table + " WHERE id = NEW.id; END");
  // The insert itself succeeds and only the read-back finds nothing. All three create commands
  // must then report an error instead of answering with an entity that is not there.
  for (const auto& [command, args] : std::vector<std::pair<const char*, std::string>>{
           {"create_collection", R"({"name":"A"})"},
           {"create_saved_search", R"({"name":"s","filter":{}})"},
           {"create_quick_filter", R"({"label":"q","filter":{}})"},
       }) {
    SCOPED_TRACE(command);
    EXPECT_EQ(host.invoke(command, args), coded("app.notSaved"));
  }
}

// Update replaces all the editable texts and trims them, while rename and the note command store
// the text exactly as given. The difference is deliberate in the expected rows below, so trimming
// must not move into a shared path.
TEST(CollectionCommands, EditsTrimOnlyThroughUpdateAndAMissingIdIsNotFound) {
  CommandHost host;
  host.exec(
      "INSERT INTO collections (id, name, note, sort_order, category, color) VALUES (1, 'A', 'old', 0, 'c', 'red')");
  const Collection original{1, std::nullopt, "A", "old", 0, 0, "c", "red"};
  struct Case {
    const char* command;
    std::string args;
    Answer want;
    Collection after;  // the row once the command ran
  };
  // The expected rows form a chain, each one made from the row before it. The update turns " B "
  // into "B" and " a " into "a"; its empty category and its absent color both end up as null.
  Collection trimmed{1, std::nullopt, "B", "a", 0, 0, std::nullopt, std::nullopt};
  Collection renamed = trimmed;
  renamed.name = "  Z ";
  Collection noted = renamed;
  noted.note = " q ";
  Collection cleared = noted;
  cleared.note = std::nullopt;
  // Order matters, since each case starts from the row the previous one left. A name of only
  // blanks is refused before anything is written, so even the valid note "x" is not stored. For
  // the note command an absent note clears it just as null does; "again" is stored in between so
  // that the clearing can be seen.
  const std::vector<Case> cases = {
      {"update_collection", R"({"id":1,"name":" \t ","note":"x"})", coded("index.invalid"), original},
      {"update_collection", R"({"id":1,"name":" B ","note":" a ","category":""})", Answer::null(), trimmed},
      {"update_collection", R"({"id":99,"name":"B"})", coded("index.notFound"), trimmed},
      {"rename_collection", R"({"id":1,"name":"  Z "})", Answer::null(), renamed},
      {"rename_collection", R"({"id":99,"name":"Z"})", coded("index.notFound"), renamed},
      {"set_collection_note", R"({"id":1,"note":" q "})", Answer::null(), noted},
      {"set_collection_note", R"({"id":1,"note":null})", Answer::null(), cleared},
      {"set_collection_note", R"({"id":1,"note":"again"})", Answer::null(),
       [&] {
         Collection c = cleared;
         c.note = "again";
         return c;
       }()},
      {"set_collection_note", R"({"id":1})", Answer::null(), cleared},
      {"set_collection_note", R"({"id":99,"note":"n"})", coded("index.notFound"), cleared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(host.invoke(c.command, c.args), c.want);
    // Row 1 is compared after the refused commands too, so an edit aimed at id 99 must not touch
    // it.
    EXPECT_EQ(stored(host, 1), c.after);
  }
}

// A move has to keep the tree free of cycles, and it takes the subtree along because only the
// moved row changes its parent.
TEST(CollectionCommands, MovesKeepTheTreeAndReportWhyTheyAreRefused) {
  CommandHost host;
  // A > B > C; U holds X (0) and Y (7); L1 and L2 are each other's parent.
  host.exec(
      "INSERT INTO collections (id, parent_id, name, sort_order) VALUES (1, NULL, 'A', 0), (2, 1, 'B', 0), "
      "(3, 2, 'C', 0), (4, NULL, 'U', 1), (5, 4, 'X', 0), (6, 4, 'Y', 7), (20, NULL, 'L1', 2), (21, 20, 'L2', 0)");
  // The loop is closed in a second step, because 20 is inserted before 21 exists.
  host.exec("UPDATE collections SET parent_id = 21 WHERE id = 20");
  struct Case {
    std::string args;
    Answer want;
    std::string reason;  // in the log for a refused move
  };
  // Three refusals share one code, so only the logged reason tells them apart. Going up from 3
  // passes 2 and reaches 1, the collection being moved. Going up from 20 leads to 21 and back to
  // 20, never to a root, so the walk must notice the repeat or it would not end. The last two
  // cases tell a missing collection from a missing parent by the id in the reason.
  const std::vector<Case> refused = {
      {R"({"id":1,"parentId":1})", coded("index.collectionMove"), "подборка не может быть вложена сама в себя"},
      {R"({"id":1,"parentId":3})", coded("index.collectionMove"), "нельзя переносить подборку в собственного потомка"},
      {R"({"id":1,"parentId":20})", coded("index.collectionMove"), "дерево подборок зациклено"},
      {R"({"id":99,"parentId":null})", coded("index.notFound"), "подборка 99"},
      {R"({"id":1,"parentId":98})", coded("index.notFound"), "подборка 98"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args);
    // The capture is new for each case, so a reason logged by an earlier move cannot satisfy this
    // one.
    ks_core::log::ScopedCapture capture;
    EXPECT_EQ(host.invoke("move_collection", c.args), c.want);
    EXPECT_TRUE(logged(capture, c.reason)) << c.reason;
    // A refused move must leave both the parent and the order as they were.
    const auto a = stored(host, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->parent_id, std::nullopt);
    EXPECT_EQ(a->order, 0);
  }

  // Under an unrelated collection without an order: after its children.
  EXPECT_EQ(host.invoke("move_collection", R"({"id":1,"parentId":4})"), Answer::null());
  auto a = stored(host, 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->parent_id, 4);
  // U already holds orders 0 and 7, so the next free place is 7 + 1 = 8.
  EXPECT_EQ(a->order, 8);
  const auto b = stored(host, 2);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->parent_id, 1) << "the subtree moves with it";

  // A given order is stored as it is; the top level needs no walk, so the looped pair moves too.
  EXPECT_EQ(host.invoke("move_collection", R"({"id":1,"parentId":null,"order":3})"), Answer::null());
  a = stored(host, 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->parent_id, std::nullopt);
  EXPECT_EQ(a->order, 3);
  // Leaving out parentId means the top level, the same as null. This also breaks the loop, since
  // 20 no longer points to 21.
  EXPECT_EQ(host.invoke("move_collection", R"({"id":20})"), Answer::null());
  const auto looped = stored(host, 20);
  ASSERT_TRUE(looped);
  EXPECT_EQ(looped->parent_id, std::nullopt);
}

TEST(CollectionCommands, DeleteTakesTheSubtreeAndItsItemsButNotTheSounds) {
  CommandHost host;
  const auto lib = host.add_library();
  const auto f1 = host.add_file(lib, "a.wav");
  const auto f2 = host.add_file(lib, "b.wav");
  host.exec(
      "INSERT INTO collections (id, parent_id, name, sort_order) VALUES (1, NULL, 'A', 0), (2, 1, 'B', 0), "
      "(3, 2, 'C', 0), (4, NULL, 'Other', 1)");
  // The first sound is in both the deleted tree and the unrelated collection 4, so the delete has
  // to remove one membership and keep the other. The second sound hangs two levels down, in 3.
  host.exec("INSERT INTO collection_items (collection_id, file_id, added_at) VALUES (1, " + std::to_string(f1) +
            ", 1), (3, " + std::to_string(f2) + ", 1), (4, " + std::to_string(f1) + ", 1)");
  EXPECT_EQ(host.invoke("delete_collection", R"({"id":1})"), Answer::json("true"));
  // Deleting an id that is already gone is not an error; the answer is false.
  EXPECT_EQ(host.invoke("delete_collection", R"({"id":1})"), Answer::json("false"));
  EXPECT_EQ(count(host, "SELECT COUNT(*) FROM collections"), 1);
  EXPECT_EQ(count(host, "SELECT COUNT(*) FROM collection_items WHERE collection_id <> 4"), 0);
  EXPECT_EQ(count(host, "SELECT COUNT(*) FROM collection_items WHERE collection_id = 4"), 1);
  EXPECT_EQ(count(host, "SELECT COUNT(*) FROM files"), 2);
}

TEST(CollectionCommands, AddingIsAllOrNothingAndCountsOnlyNewMembers) {
  CommandHost host;
  const auto lib = host.add_library();
  const auto five = std::to_string(host.add_file(lib, "five.wav"));
  const auto seven = std::to_string(host.add_file(lib, "seven.wav"));
  const auto nine = std::to_string(host.add_file(lib, "nine.wav"));
  host.exec("INSERT INTO collections (id, name, sort_order) VALUES (1, 'A', 0)");
  const std::string members = "SELECT COUNT(*) FROM collection_items WHERE collection_id = 1";
  // The last number is how many members collection 1 has after the case, and the cases run in
  // sequence. A sound listed twice counts once: five, five, seven adds 2. In the last but one case
  // five is removed once and nine was never a member, so the answer is 1. Adding to an unknown
  // collection is an error, while removing from one just answers 0.
  const std::vector<std::tuple<const char*, std::string, Answer, std::int64_t>> cases = {
      {"add_to_collection", R"({"id":1,"fileIds":[)" + five + "," + five + "," + seven + "]}", Answer::json("2"), 2},
      {"add_to_collection", R"({"id":1,"fileIds":[)" + five + "]}", Answer::json("0"), 2},
      {"add_to_collection", R"({"id":1,"fileIds":[)" + five + ",-3]}", coded("index.database"), 2},
      // The catalogued sound before the loose one is rolled back with it.
      {"add_to_collection", R"({"id":1,"fileIds":[)" + nine + ",-3]}", coded("index.database"), 2},
      {"add_to_collection", R"({"id":1,"fileIds":[]})", Answer::json("0"), 2},
      {"add_to_collection", R"({"id":99,"fileIds":[)" + nine + "]}", coded("index.notFound"), 2},
      {"remove_from_collection", R"({"id":99,"fileIds":[)" + five + "]}", Answer::json("0"), 2},
      {"remove_from_collection", R"({"id":1,"fileIds":[)" + five + "," + five + "," + nine + "]}", Answer::json("1"),
       1},
      {"remove_from_collection", R"({"id":1,"fileIds":[]})", Answer::json("0"), 1},
  };
  for (const auto& [command, args, want, after] : cases) {
    SCOPED_TRACE(std::string(command) + " " + args);
    EXPECT_EQ(host.invoke(command, args), want);
    EXPECT_EQ(count(host, members), after);
  }
  // Five was removed and nine rolled back, so seven must be the member that is left.
  EXPECT_EQ(count(host, "SELECT COUNT(*) FROM collection_items WHERE collection_id = 1 AND file_id = " + seven), 1);
  EXPECT_EQ(count(host, "SELECT COUNT(*) FROM collections"), 1) << "nothing was created for the unknown id";
}

TEST(CollectionCommands, TheSoundsCollectionsAreInByteOrderTheListInOrderThenFoldedName) {
  CommandHost host;
  const auto lib = host.add_library();
  const auto sound = std::to_string(host.add_file(lib, "s.wav"));
  // Four collections share order 0, so their names decide the sequence, and z has order -1 to show
  // that order wins over name.
  host.exec(
      "INSERT INTO collections (id, name, sort_order) VALUES (1, 'b', 0), (2, 'A', 0), (3, 'a', 0), (4, 'B2', 0), "
      "(5, 'z', -1)");
  host.exec("INSERT INTO collection_items (collection_id, file_id, added_at) VALUES (1, " + sound + ", 1), (2, " +
            sound + ", 1), (3, " + sound + ", 1)");
  // By bytes "A" comes before "a" and "a" before "b", which gives ids 2, 3, 1.
  EXPECT_EQ(host.invoke("collections_of_file", R"({"fileId":)" + sound + "}"), Answer::json("[2,3,1]"));
  EXPECT_EQ(host.invoke("collections_of_file", R"({"fileId":-4})"), Answer::json("[]"));

  const json all = parsed(host.invoke("list_collections"));
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["name"], "z") << "the order comes before the name";
  // "A" and "a" fold to the same key; binary order would put "B2" before both.
  EXPECT_EQ((std::set<std::string>{all[1]["name"], all[2]["name"]}), (std::set<std::string>{"A", "a"}));
  EXPECT_EQ(all[3]["name"], "b");
  EXPECT_EQ(all[4]["name"], "B2");
  EXPECT_EQ(all[3]["itemCount"], 1);
  EXPECT_EQ(all[4]["itemCount"], 0);
}

}  // namespace
}  // namespace kestrun::commands
