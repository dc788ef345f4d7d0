/*
 * Checks the collection tree, collection memberships, quick filters and saved searches of the
 * catalogue against a real database in a temporary folder. A test on the fixture starts from a
 * fresh catalogue, so sort orders begin at 0 again and one test's rows do not reach the next. Rows
 * are mostly made through the index's own calls; raw SQL puts in states those calls would refuse,
 * such as a loop of parents or a value of the wrong type. Refusals are checked by error kind and
 * exact detail text, and often by comparing a text dump of the table taken before and after. The
 * reading of stored filter texts is checked with the log captured too, because a text that does
 * not parse shows up as a warning and not as an error.
 */
#include "ks_index/organise/collections.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalogue_fixture.hpp"
#include "ks_core/log.hpp"

namespace {

using ks_core::filter::FilterSet;
using ks_core::filter::QuickFilter;
using ks_core::filter::SavedSearch;
using ks_core::model::Collection;
using ks_index::IndexError;
using ks_index::testing::exec;
using Kind = IndexError::Kind;

// These three details come with the same kind, collection_move, so the text is what tells one
// refusal from another. expect_error compares it whole, so rewording a message in the index means
// changing it here too.
constexpr std::string_view kSelf = "подборка не может быть вложена сама в себя";
constexpr std::string_view kDescendant = "нельзя переносить подборку в собственного потомка";
constexpr std::string_view kLooped = "дерево подборок зациклено";

class Collections : public ks_index::testing::Catalogue {
 protected:
  // Passes no note and leaves the position to the index, which puts the new collection after its
  // siblings: the first child of a parent gets order 0, the second 1. Several tests count on these
  // orders.
  std::int64_t make(std::optional<std::int64_t> parent, std::string_view name) {
    const auto id = index->create_collection(parent, name, std::nullopt);
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(0);
  }
  Collection get(std::int64_t id) {
    // Two layers to check: the outer one fails when the reading fails, the inner optional is empty
    // when no row has the id. The message is built only on failure, so error() is not touched on a
    // good result.
    const auto c = index->collection(id);
    EXPECT_TRUE(c && *c) << (c ? "no such collection" : c.error().display());
    return c && *c ? **c : Collection{};
  }
  // Every row of the table as text, to show that a refused operation changed nothing.
  std::string snapshot(std::string_view table) {
    std::string out;
    // A table name cannot be bound as a parameter, so it is joined into the text. Sorting by the
    // first two columns makes two dumps comparable whatever order the rows are stored in; for
    // collection_items these are the collection and the file.
    auto all = conn().prepare("SELECT * FROM " + std::string(table) + " ORDER BY 1, 2");
    EXPECT_TRUE(all);
    while (all->step().value_or(false)) {
      const auto row = all->row();
      for (int i = 0; i < row.column_count(); ++i) {
        // The stored type is looked at first, so NULL and integers are told apart from text
        // columns. A value that does not read as text becomes "?".
        const auto t = row.type(i).value();
        if (t == ks_sqlite::Type::null) out += "NULL";
        else if (t == ks_sqlite::Type::integer) out += std::to_string(row.get<std::int64_t>(i).value());
        else out += row.get<std::string>(i).value_or("?");
        // Columns end in "," and the last one in ";", so a row of three columns reads "1,2,1;" and
        // a search for that text cannot match a longer added_at such as 10.
        out += i + 1 < row.column_count() ? "," : ";";
      }
    }
    return out;
  }
  // Keeps the order collections() returns, which is what the ordering tests compare.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    const auto all = index->collections();
    EXPECT_TRUE(all) << all.error().display();
    if (all)
      for (const auto& c : *all) out.push_back(c.name);
    return out;
  }
};

// Takes a result of whatever value type, as long as it carries an IndexError. The ASSERT_ stops
// before error() is read from a successful result, but it leaves this helper only: the calling
// test goes on.
void expect_error(const auto& got, Kind kind, std::string_view detail) {
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, kind) << got.error().display();
  EXPECT_EQ(got.error().detail, detail);
}

TEST_F(Collections, NextSiblingOrderIsOnePastTheLargestAmongThatParentsChildren) {
  EXPECT_EQ(index->next_sibling_order(std::nullopt).value(), 0);  // an empty table
  const auto top = make(std::nullopt, "Top");
  EXPECT_EQ(get(top).order, 0);
  EXPECT_EQ(index->next_sibling_order(top).value(), 0);  // no children yet
  const auto first = make(top, "first");
  EXPECT_EQ(get(first).order, 0);
  const auto second = make(top, "second");
  // Opens a gap, so that the largest order and the number of children differ: with orders 0 and 5
  // the next is 5 + 1 = 6, where counting the children would give 2.
  exec(conn(), "UPDATE collections SET sort_order = 5 WHERE id = " + std::to_string(second));
  EXPECT_EQ(index->next_sibling_order(top).value(), 6);
  EXPECT_EQ(get(make(top, "third")).order, 6);
  // "Top" alone sits at the top level with order 0, hence 1, although its children already reach
  // 6.
  EXPECT_EQ(index->next_sibling_order(std::nullopt).value(), 1);  // the top level counts its own only
}

// Creating keeps the spaces around name and note, unlike the update tested next, which trims them.
TEST_F(Collections, CreateStoresAsGivenAndRefusesAMissingParent) {
  const auto id = index->create_collection(std::nullopt, "  Дождь ", "  заметка");
  ASSERT_TRUE(id) << id.error().display();
  const Collection c = get(*id);
  EXPECT_EQ(c.name, "  Дождь ");
  EXPECT_EQ(c.note, "  заметка");
  EXPECT_EQ(c.parent_id, std::nullopt);
  EXPECT_EQ(c.category, std::nullopt);
  EXPECT_EQ(c.color, std::nullopt);
  EXPECT_EQ(c.item_count, 0u);

  // Taken after the successful creation, so the comparison shows that the refused one left no row
  // behind.
  const std::string before = snapshot("collections");
  expect_error(index->create_collection(std::int64_t{99}, "orphan", std::nullopt), Kind::not_found, "подборка 99");
  EXPECT_EQ(snapshot("collections"), before);
  EXPECT_EQ(index->collection(99).value(), std::nullopt);
}

// The cases work on one row and depend on their order: a refused case expects the values that the
// last accepted case stored.
TEST_F(Collections, UpdateTrimsTheTextsAndRefusesAnEmptyName) {
  const auto id = make(std::nullopt, "old");
  struct Case {
    std::string name;
    // new_name must be set in each case because the loop dereferences it; the other three are
    // passed on as they are, nullopt included.
    std::optional<std::string_view> new_name, note, category, color;
    std::optional<Kind> error;  // nullopt: accepted
    std::string want_name;
    std::optional<std::string> want_note, want_category, want_color;
  };
  // Trimming covers Unicode spaces as well as ASCII ones: U+00A0 and U+3000 go from the category,
  // and a name made of spaces with U+2003 among them counts as empty.
  const Case cases[] = {
      {"everything trimmed", " Гром\t", " n ", "\u00A0cat\u3000", "  #ff0000", std::nullopt, "Гром", "n", "cat",
       "#ff0000"},
      {"blank optional texts become null", "Гром", "   ", "\n", "", std::nullopt, "Гром", std::nullopt, std::nullopt,
       std::nullopt},
      {"absent optional texts are null", "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "x", std::nullopt,
       std::nullopt, std::nullopt},
      // Refused before anything is written: the row keeps the previous case's values.
      {"a name of spaces only", "  \u2003 ", "kept?", "c", "c", Kind::invalid, "x", std::nullopt, std::nullopt,
       std::nullopt},
      {"an empty name", "", std::nullopt, std::nullopt, std::nullopt, Kind::invalid, "x", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = index->update_collection(id, *c.new_name, c.note, c.category, c.color);
    if (c.error) expect_error(got, *c.error, "у подборки нет имени");
    else ASSERT_TRUE(got) << got.error().display();
    // Read back after refused updates too, to show that a bad name also keeps the other three
    // texts from being written.
    const Collection now = get(id);
    EXPECT_EQ(now.name, c.want_name);
    EXPECT_EQ(now.note, c.want_note);
    EXPECT_EQ(now.category, c.want_category);
    EXPECT_EQ(now.color, c.want_color);
  }
  // The name is a good one here, so the missing row is the sole reason to refuse.
  expect_error(index->update_collection(77, "name", std::nullopt, std::nullopt, std::nullopt), Kind::not_found,
               "подборка 77");
}

TEST_F(Collections, MoveKeepsTheTreeATree) {
  // a ─ b ─ c, and d beside a.
  const auto a = make(std::nullopt, "a");
  const auto b = make(a, "b");
  const auto c = make(b, "c");
  const auto d = make(std::nullopt, "d");
  struct Case {
    std::string name;
    std::int64_t id;
    std::optional<std::int64_t> parent;
    std::optional<Kind> error;  // nullopt: moved
    std::string detail;
  };
  // The refused moves leave the tree as drawn above, so they do not depend on one another. The
  // whole table is compared, which would also show a changed sort order.
  const Case refused[] = {
      {"under itself", a, a, Kind::collection_move, std::string(kSelf)},
      {"under its child", a, b, Kind::collection_move, std::string(kDescendant)},
      {"under its grandchild", a, c, Kind::collection_move, std::string(kDescendant)},
      {"a missing collection", 99, d, Kind::not_found, "подборка 99"},
      {"a missing collection to the top", 99, std::nullopt, Kind::not_found, "подборка 99"},
      {"under a missing parent", b, 98, Kind::not_found, "подборка 98"},
  };
  for (const Case& r : refused) {
    SCOPED_TRACE(r.name);
    const std::string before = snapshot("collections");
    expect_error(index->move_collection(r.id, r.parent, std::nullopt), *r.error, r.detail);
    EXPECT_EQ(snapshot("collections"), before);
  }
  // These run in order, each on the tree the one before left. With c at the top and b under d, a
  // has no children, so it may go under c, its former grandchild; before the first two moves this
  // would have closed a loop. The last case moves a to where it already is, which is accepted.
  const Case accepted[] = {
      {"a grandchild to the top", c, std::nullopt, std::nullopt, ""},
      {"a child under a sibling of its parent", b, d, std::nullopt, ""},
      {"a root under a former descendant that is no longer one", a, c, std::nullopt, ""},
      {"the root of a sub-tree to the top", a, std::nullopt, std::nullopt, ""},
      {"a top-level one to the top again", a, std::nullopt, std::nullopt, ""},
  };
  for (const Case& m : accepted) {
    SCOPED_TRACE(m.name);
    const auto got = index->move_collection(m.id, m.parent, std::nullopt);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(get(m.id).parent_id, m.parent);
  }
}

// An order left out means one past the largest among the new parent's children; a given order is
// stored without renumbering the siblings.
TEST_F(Collections, MoveOrderGoesToTheEndOrIsStoredAsGiven) {
  const auto parent = make(std::nullopt, "parent");
  std::vector<std::int64_t> kids;
  for (const char* n : {"k0", "k1", "k2", "k3"}) kids.push_back(make(parent, n));
  const auto x = make(std::nullopt, "x");
  const auto y = make(std::nullopt, "a-y");

  ASSERT_TRUE(index->move_collection(x, parent, std::nullopt));
  // k0 to k3 hold 0 to 3, so x gets 4.
  EXPECT_EQ(get(x).order, 4);
  EXPECT_EQ(get(x).parent_id, parent);
  // Within its own parent without an order: to the end, counted before the move.
  ASSERT_TRUE(index->move_collection(kids[0], parent, std::nullopt));
  // The largest order among the children is x's 4, so k0 gets 5 and its old 0 stays unused.
  EXPECT_EQ(get(kids[0]).order, 5);
  // A given order is stored even when a sibling has it; siblings keep theirs and names break the tie.
  ASSERT_TRUE(index->move_collection(y, parent, std::int64_t{1}));
  EXPECT_EQ(get(y).order, 1);
  EXPECT_EQ(get(kids[1]).order, 1);
  EXPECT_EQ(get(kids[2]).order, 2);
  // By order: parent 0, then a-y and k1 sharing 1, k2 2, k3 3, x 4, k0 5. The name "a-y" sorts
  // before "k1" although its row was made later, so the tie is seen to be broken by name and not
  // by id.
  EXPECT_EQ(names(), (std::vector<std::string>{"parent", "a-y", "k1", "k2", "k3", "x", "k0"}));
}

// The walk climbs from the node towards the top, looking for the ancestor, and gives up after 1000
// levels. That limit is what ends it in a looped tree; the price is that a sound tree deeper than
// this is reported as looped too.
TEST_F(Collections, TheDescendantWalk) {
  // A chain of 1002 collections: chain[0] at the top, chain[i] one level below chain[i - 1].
  std::vector<std::int64_t> chain{make(std::nullopt, "c0")};
  // The last index is 1001, one level more than the walk can climb to chain[0].
  for (int i = 1; i < 1002; ++i) chain.push_back(make(chain.back(), "c" + std::to_string(i)));
  const auto other = make(std::nullopt, "other");
  struct Case {
    std::string name;
    std::int64_t node, ancestor;
    std::optional<bool> want;  // nullopt: the walk fails as looped
  };
  // The limit is tested from both sides. From chain[1000] the 1000th step arrives at chain[0], so
  // the answer is known: true for chain[0], false for another tree. From chain[1001] the same 1000
  // steps end at chain[1], with neither the ancestor nor the top reached, so the walk fails
  // instead of guessing. A missing node answers false and is not an error.
  const Case cases[] = {
      {"a node is its own descendant", chain[5], chain[5], true},
      {"a child", chain[1], chain[0], true},
      {"a grandchild", chain[2], chain[0], true},
      {"the other way round", chain[0], chain[2], false},
      {"another tree", chain[3], other, false},
      {"a missing node", 12345, chain[0], false},
      {"1000 levels up: found on the last step", chain[1000], chain[0], true},
      {"1001 levels up: beyond the walk", chain[1001], chain[0], std::nullopt},
      {"a deep node that reaches the top within the walk", chain[1000], other, false},
      {"a deep node that does not", chain[1001], other, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = index->is_descendant(c.node, c.ancestor);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      expect_error(got, Kind::collection_move, kLooped);
    }
  }
}

TEST_F(Collections, ALoopedTreeIsReportedAndRefusesMovesIntoIt) {
  const auto a = make(std::nullopt, "a");
  const auto b = make(a, "b");
  const auto c = make(b, "c");
  const auto d = make(std::nullopt, "d");
  // Closes the loop a, c, b, a by SQL, because move_collection refuses to put a under its own
  // descendant.
  exec(conn(), "UPDATE collections SET parent_id = " + std::to_string(c) + " WHERE id = " + std::to_string(a));
  // The question is about d, outside the loop: from b the walk passes a, c and b again without
  // meeting d or a top level, until the limit ends it.
  expect_error(index->is_descendant(b, d), Kind::collection_move, kLooped);
  const std::string before = snapshot("collections");
  // A move climbs from the new parent looking for the moved collection, so putting d under b meets
  // the loop.
  expect_error(index->move_collection(d, b, std::nullopt), Kind::collection_move, kLooped);
  EXPECT_EQ(snapshot("collections"), before);
  // Moving one out of the loop to the top needs no walk and mends it.
  ASSERT_TRUE(index->move_collection(a, std::nullopt, std::nullopt));
  EXPECT_TRUE(index->is_descendant(c, a).value());
}

// Was: a read failure during the walk answered "not a descendant", so the move went ahead unchecked.
TEST_F(Collections, AFailedReadDuringTheWalkFailsTheMove) {
  const auto a = make(std::nullopt, "a");
  const auto b = make(a, "b");
  const auto other = make(std::nullopt, "other");
  // The text is not the id of a collection, so with foreign keys enforced the update would be
  // refused. SQLite keeps text that does not look like a number as text even in an integer column,
  // and reading it as an id then fails.
  exec(conn(), "PRAGMA foreign_keys = OFF");
  exec(conn(), "UPDATE collections SET parent_id = 'garbage' WHERE id = " + std::to_string(b));
  exec(conn(), "PRAGMA foreign_keys = ON");
  // b is not a, so the walk has to read b's parent, which is the broken value.
  const auto walk = index->is_descendant(b, a);
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().kind, Kind::database);
  const std::string before = snapshot("collections");
  // Here b is the new parent, so the check before the move reads the same broken value. The move
  // must pass on the database error and write nothing.
  const auto moved = index->move_collection(other, b, std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, Kind::database);
  EXPECT_EQ(snapshot("collections"), before);
}

TEST_F(Collections, MembershipAddsAndRemovesEachFileOnce) {
  const auto lib = add_library("/lib");
  const auto f7 = add_file(lib, "a/7.wav");
  const auto f8 = add_file(lib, "a/8.wav");
  const auto col = make(std::nullopt, "c");
  const auto sub = make(col, "sub");
  ASSERT_EQ(index->add_to_collection(col, std::vector<std::int64_t>{f8}).value(), 1u);
  // Gives f8's membership a recognisable time, so that adding the file again can be seen to leave
  // it alone.
  exec(conn(), "UPDATE collection_items SET added_at = 1");

  // f8 is a member already and f7 comes twice, so one row is new. The result counts inserted rows,
  // not ids passed in.
  const std::vector<std::int64_t> add{f7, f8, f7};
  EXPECT_EQ(index->add_to_collection(col, add).value(), 1u);
  EXPECT_EQ(
      snapshot("collection_items").find(std::to_string(col) + "," + std::to_string(f8) + ",1;") == std::string::npos,
      false);  // the first added_at is kept
  EXPECT_EQ(get(col).item_count, 2u);
  ASSERT_EQ(index->add_to_collection(sub, std::vector<std::int64_t>{f7}).value(), 1u);
  EXPECT_EQ(get(col).item_count, 2u);  // its own members only

  // A missing collection: nothing inserted. A missing file: everything rolled back.
  const std::string before = snapshot("collection_items");
  expect_error(index->add_to_collection(99, std::vector<std::int64_t>{f7}), Kind::not_found, "подборка 99");
  // f8 is new to sub and could be inserted; 4242 breaks the foreign key. The unchanged dump shows
  // that f8 was not kept either. A missing file is reported as a database error, while a missing
  // collection is not_found.
  const auto fk = index->add_to_collection(sub, std::vector<std::int64_t>{f8, 4242});
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().kind, Kind::database);
  EXPECT_EQ(snapshot("collection_items"), before);

  // 99 is not a member and is passed over: the result counts removed rows. An unknown collection
  // or an empty list gives 0, so removing, unlike adding, does not report a missing collection.
  EXPECT_EQ(index->remove_from_collection(col, std::vector<std::int64_t>{f8, 99}).value(), 1u);
  EXPECT_EQ(index->remove_from_collection(12345, std::vector<std::int64_t>{f7}).value(), 0u);
  EXPECT_EQ(index->remove_from_collection(col, std::vector<std::int64_t>{}).value(), 0u);
  EXPECT_EQ(get(col).item_count, 1u);
}

TEST_F(Collections, CollectionsOfAFileByNameInByteOrder) {
  const auto lib = add_library("/lib");
  const auto file = add_file(lib, "x.wav");
  const auto lonely = add_file(lib, "y.wav");
  const auto b = make(std::nullopt, "b");
  const auto upper = make(std::nullopt, "A");
  const auto lower = make(b, "a");
  make(std::nullopt, "not holding it");
  for (const auto c : {b, upper, lower}) ASSERT_TRUE(index->add_to_collection(c, std::vector<std::int64_t>{file}));
  // In bytes "A" (0x41) comes before "a" (0x61) and "b" (0x62). The rows were made in the order b,
  // A, a, so neither id nor creation order would give this result. Nesting plays no part: "a" is a
  // child of b and is listed like the others.
  EXPECT_EQ(index->collections_of_file(file).value(), (std::vector<std::int64_t>{upper, lower, b}));
  EXPECT_TRUE(index->collections_of_file(lonely).value().empty());
}

TEST_F(Collections, DeletingACollectionTakesItsSubTreeAndMemberships) {
  const auto lib = add_library("/lib");
  const auto file = add_file(lib, "x.wav");
  const auto a = make(std::nullopt, "a");
  const auto b = make(a, "b");
  const auto c = make(b, "c");
  const auto keep = make(std::nullopt, "keep");
  for (const auto id : {a, b, c, keep}) ASSERT_TRUE(index->add_to_collection(id, std::vector<std::int64_t>{file}));
  // Plain SQL that names b alone: that c and the memberships of both go as well has to come from
  // the schema, since no index call takes part.
  auto del = conn().prepare("DELETE FROM collections WHERE id = ?1");
  ASSERT_TRUE(del && del->bind(1, b) && del->execute());
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "keep"}));
  // The file's memberships in a and keep stay, as does the parent a of the deleted collection.
  EXPECT_EQ(index->collections_of_file(file).value(), (std::vector<std::int64_t>{a, keep}));
}

// The list is flat: orders given within different parents are compared directly, so a child may
// stand before a top-level collection. At order 0 "top" comes before "Зима" and at order 1 "Beta"
// before "весна", as Latin letters sort before Cyrillic ones.
TEST_F(Collections, TheListIsByOrderAcrossLevelsThenByNameIgnoringCase) {
  const auto top = make(std::nullopt, "top");  // order 0
  make(top, "Зима");                           // order 0
  make(top, "весна");                          // order 1
  make(std::nullopt, "Beta");                  // order 1
  make(std::nullopt, "alpha");                 // order 2
  EXPECT_EQ(names(), (std::vector<std::string>{"top", "Зима", "Beta", "весна", "alpha"}));
}

// Made to catch a lossy round trip through JSON: quotes and Cyrillic in the query, and a library
// list with a repeat and a negative id that must come back in the same order with nothing dropped.
FilterSet sample_filter() {
  FilterSet f;
  f.query = "гром -дождь \"close\"";
  f.libraries = {3, -1, 3};
  f.folders = {"a/b"};
  f.formats = {ks_core::model::AudioFormat::flac, ks_core::model::AudioFormat::wav};
  f.sample_rates = {48000};
  f.starred = true;
  f.tags = {"ветер"};
  return f;
}

TEST_F(Collections, QuickFiltersCreateReadListUpdate) {
  const auto first = index->create_quick_filter("Гром", sample_filter(), std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  const auto second = index->create_quick_filter("бах", FilterSet{}, std::nullopt);
  // Shares order 1 with "бах", which was put there automatically. The list then goes by label, so
  // this later row comes first of the two.
  const auto placed = index->create_quick_filter("Аплодисменты", FilterSet{}, std::int64_t{1});
  ASSERT_TRUE(second && placed);
  EXPECT_EQ(index->quick_filter(*first).value(), (QuickFilter{*first, "Гром", sample_filter(), 0}));
  EXPECT_EQ(index->quick_filter(*second).value()->order, 1);
  EXPECT_EQ(index->quick_filter(999).value(), std::nullopt);

  std::vector<std::string> labels;
  const auto listed = index->quick_filters();
  ASSERT_TRUE(listed) << listed.error().display();
  for (const auto& q : *listed) labels.push_back(q.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Гром", "Аплодисменты", "бах"}));
  EXPECT_EQ(index->create_quick_filter("next", FilterSet{}, std::nullopt).value() > 0, true);
  // The largest order so far is 1, so the new one gets 2 and stands last.
  EXPECT_EQ(index->quick_filters().value().back().order, 2);

  // A negative order is stored as given, and -5 puts the filter ahead of "Гром" at 0.
  QuickFilter changed{*second, "Бах!", sample_filter(), -5};
  ASSERT_TRUE(index->update_quick_filter(changed));
  EXPECT_EQ(index->quick_filter(*second).value(), changed);
  EXPECT_EQ(index->quick_filters().value().front(), changed);
  changed.id = 4711;
  expect_error(index->update_quick_filter(changed), Kind::not_found, "быстрый фильтр 4711");
}

TEST_F(Collections, SavedSearchesCreateReadListUpdate) {
  const auto plain = index->create_saved_search("Zebra", std::nullopt, std::nullopt, FilterSet{});
  const auto noted = index->create_saved_search("взрывы", "заметка", "Боевик", sample_filter());
  const auto other = index->create_saved_search("Автомобили", std::nullopt, "Боевик", FilterSet{});
  const auto early = index->create_saved_search("ambience", std::nullopt, "atmos", FilterSet{});
  const auto later = index->create_saved_search("x", std::nullopt, "Beta", FilterSet{});  // bytes would put it first
  ASSERT_TRUE(plain && noted && other && early && later);
  EXPECT_EQ(index->saved_search(*noted).value(), (SavedSearch{*noted, "взрывы", "заметка", "Боевик", sample_filter()}));
  EXPECT_EQ(index->saved_search(12345).value(), std::nullopt);

  // No category first, then category and name, both ignoring case.
  std::vector<std::string> names;
  const auto listed = index->saved_searches();
  ASSERT_TRUE(listed) << listed.error().display();
  for (const auto& s : *listed) names.push_back(s.name);
  // "Zebra" has no category; then come atmos, Beta and Боевик, the last with two searches sorted
  // by name. By bytes "Beta" (0x42) would precede "atmos" (0x61).
  EXPECT_EQ(names, (std::vector<std::string>{"Zebra", "ambience", "x", "Автомобили", "взрывы"}));

  SavedSearch changed{*plain, "Зебра", "n", "Atmos", sample_filter()};
  ASSERT_TRUE(index->update_saved_search(changed));
  EXPECT_EQ(index->saved_search(*plain).value(), changed);
  // An update replaces the whole record: note and category left empty must clear the values stored
  // just before, not keep them.
  changed.note.reset();
  changed.category.reset();
  ASSERT_TRUE(index->update_saved_search(changed));
  EXPECT_EQ(index->saved_search(*plain).value(), changed);
  changed.id = 808;
  expect_error(index->update_saved_search(changed), Kind::not_found, "сохранённый поиск 808");
}

// Needs no catalogue, since parse_filter works on the text alone. The reading is all or nothing:
// one bad value gives the default set and a single warning, even if other keys were good.
TEST(ParseFilter, ReadsWhatItCanAndFallsBackToTheDefaultOtherwise) {
  FilterSet query_only;
  query_only.query = "wind";
  struct Case {
    std::string name;
    std::string text;
    FilterSet want;
    bool warned;
  };
  // Leniency ends at missing and unknown keys. A good "wind" beside a bad flag or format is
  // dropped with the rest, so those cases expect FilterSet{} and not query_only.
  // 9223372036854775808 is 2^63, one more than a 64-bit signed id can hold.
  const Case cases[] = {
      {"the stored text of a filter set", ks_core::filter::json_text(sample_filter()), sample_filter(), false},
      {"an empty object", "{}", FilterSet{}, false},
      {"an unknown key is skipped with its nested value", R"({"query":"wind","future":{"a":[1,{"b":null}]}})",
       query_only, false},
      {"missing keys take their defaults", R"({"query":"wind"})", query_only, false},
      {"not JSON", "{\"query\":", FilterSet{}, true},
      {"empty text", "", FilterSet{}, true},
      {"an array instead of an object", "[]", FilterSet{}, true},
      {"null for the query", R"({"query":null})", FilterSet{}, true},
      {"a number for a flag", R"({"query":"wind","starred":1})", FilterSet{}, true},
      {"an unknown format: nothing is partly kept", R"({"query":"wind","formats":["aif"]})", FilterSet{}, true},
      {"a key given twice", R"({"libraries":[1],"libraries":[2]})", FilterSet{}, true},
      {"an id too wide", R"({"libraries":[9223372036854775808]})", FilterSet{}, true},
      {"text after the object", R"({} {})", FilterSet{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the records counted below belong to this text alone.
    ks_core::log::ScopedCapture capture;
    EXPECT_EQ(ks_index::rows::parse_filter(c.text), c.want);
    const auto records = capture->records();
    // Has to stop the test on a wrong count, because records[0] is read next.
    ASSERT_EQ(records.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(records[0].level, ks_core::log::Level::warn);
      EXPECT_EQ(records[0].target, "ks_index::rows");
      EXPECT_EQ(records[0].message, "не разобрался сохранённый фильтр");
      ASSERT_EQ(records[0].fields.size(), 1u);
      EXPECT_EQ(records[0].fields[0].name, "error");
      // The parser's own wording is left open; the warning just has to carry some reason.
      EXPECT_FALSE(records[0].fields[0].value.empty());
    }
  }
}

TEST_F(Collections, AStoredFilterThatDoesNotReadIsListedWithTheDefaultAndKept) {
  // Written by SQL because create_quick_filter and create_saved_search take a FilterSet, not a
  // text. One text is broken JSON, the other is sound JSON with a string where a flag belongs.
  exec(conn(), "INSERT INTO quick_filters (label, filter_json, sort_order) VALUES ('broken', '{not json', 0)");
  exec(conn(), "INSERT INTO saved_searches (name, filter_json) VALUES ('broken', '{\"starred\":\"yes\"}')");
  ks_core::log::ScopedCapture capture;
  // The second round shows that reading does not repair or replace the stored text: the same rows
  // warn again, bringing the records from 2 to 4.
  for (int reading = 1; reading <= 2; ++reading) {
    SCOPED_TRACE(reading);
    const auto quick = index->quick_filters();
    ASSERT_TRUE(quick) << quick.error().display();
    ASSERT_EQ(quick->size(), 1u);
    EXPECT_EQ(quick->front().filter, FilterSet{});
    const auto saved = index->saved_searches();
    ASSERT_TRUE(saved) << saved.error().display();
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().filter, FilterSet{});
    EXPECT_EQ(capture->records().size(), 2u * static_cast<std::size_t>(reading));  // one warning per reading
  }
  // The unreadable text is still in the row as inserted, so falling back to the default loses
  // nothing stored.
  EXPECT_EQ(snapshot("quick_filters"), "1,broken,{not json,0;");
}

// Contrast with an unreadable filter text, which falls back to the default: a column whose value
// does not fit its type fails the whole list, and the reading of that single row as well.
TEST_F(Collections, AColumnOfAnotherTypeFailsTheReadingAsADatabaseError) {
  // SQLite stores what an integer column cannot convert without loss, so 'first' stays text and
  // 1.5 stays a real number; x'00' is a blob where the note should be text.
  exec(conn(), "INSERT INTO quick_filters (label, filter_json, sort_order) VALUES ('q', '{}', 'first')");
  exec(conn(), "INSERT INTO saved_searches (name, note, filter_json) VALUES ('s', x'00', '{}')");
  exec(conn(), "INSERT INTO collections (name, sort_order) VALUES ('c', 1.5)");
  EXPECT_EQ(index->quick_filters().error().kind, Kind::database);
  // These are the first rows of new tables, so their id is 1.
  EXPECT_EQ(index->quick_filter(1).error().kind, Kind::database);
  EXPECT_EQ(index->saved_searches().error().kind, Kind::database);
  EXPECT_EQ(index->collections().error().kind, Kind::database);
  EXPECT_EQ(index->collection(1).error().kind, Kind::database);
}

}  // namespace
