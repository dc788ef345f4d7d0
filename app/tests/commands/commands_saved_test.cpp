/*
 * Runs the saved search and quick filter commands through a test host and checks their answers
 * against what the catalogue then holds. Rows are made either by the create commands or by direct
 * SQL, when a test needs stored text or order values that it must control exactly. The listing
 * commands serve as the witness: a refused update must leave their answer identical to one taken
 * before it. Expected refusals of malformed arguments come from the bridge's own argument reader,
 * so the tests follow its wording.
 */
#include "commands/saved.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "contract/dispatch_args.hpp"
#include "contract/dispatch_table.hpp"
#include "ks_core/filter.hpp"
#include "ks_core/log.hpp"

namespace kestrun::commands {
namespace {

using nlohmann::json;
using run::Answer;
using testing::CommandHost;
using testing::parsed;

// The code is pasted into the JSON unescaped, so it must contain no quotes or backslashes. The
// params object is always empty, which suits errors that carry no values.
Answer coded(const std::string& code) { return Answer::error(R"({"code":")" + code + R"(","params":{}})"); }

// A filter given as {} comes back written out in full, so comparisons need the serialised default
// filter and not a bare empty object. It is parsed once and shared by the tests.
const json& empty_filter() {
  static const json empty = json::parse(ks_core::filter::json_text(ks_core::filter::FilterSet{}));
  return empty;
}

// Keeps the order of the list, which is what the sorting tests compare. Each item must have the
// key with a string value.
std::vector<std::string> names(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item[key].get<std::string>());
  return out;
}

// The bridge's own rejection of these arguments.
std::string refusal(const char* command, const std::string& args) {
  const run::Entry* entry = run::find_entry(command);
  EXPECT_NE(entry, nullptr);
  // The expectation above only records a failure and carries on, so this return keeps the null
  // entry from being dereferenced.
  if (entry == nullptr) return {};
  const auto read = run::read_arguments(*entry, args, false);
  EXPECT_FALSE(read) << "these arguments read";
  // If the arguments were accepted, the result is an empty string, which the calling test rejects
  // as well.
  return read ? std::string() : read.error();
}

TEST(SavedSearchCommands, ListedWithoutCategoryFirstThenByFoldedCategoryAndName) {
  CommandHost host;
  // Created in an order unlike the expected one, so a listing by insertion would fail. The last
  // has an explicit null category, which must behave like a missing one and come first.
  for (const char* args :
       {R"({"name":"еж2","category":"Б","filter":{}})", R"({"name":"ёж1","category":"Б","filter":{}})",
        R"({"name":"x","category":"а","filter":{}})", R"({"name":"я","filter":{},"category":null})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(host.invoke("create_saved_search", args).form, Answer::Form::json);
  }
  // Within category "Б" the letter ё counts as е, so the digit decides and "ёж1" comes before
  // "еж2".
  const json all = parsed(host.invoke("list_saved_searches"));
  // Byte order would put "Б" before "а" and "еж2" before "ёж1".
  EXPECT_EQ(names(all, "name"), (std::vector<std::string>{"я", "x", "ёж1", "еж2"}));
  EXPECT_TRUE(all[0]["category"].is_null());
}

TEST(SavedSearchCommands, CreateStoresTheTextsAsGivenAndUpdateRewritesOrIsNotFound) {
  CommandHost host;
  const json with_note =
      parsed(host.invoke("create_saved_search", R"({"name":" s ","filter":{"query":"wind"},"note":""})"));
  const std::int64_t id = with_note["id"].get<std::int64_t>();
  // The surrounding spaces survive: names aren't trimmed on the way in.
  EXPECT_EQ(with_note["name"], " s ");
  EXPECT_EQ(with_note["note"], "") << "an empty note is not NULL";
  EXPECT_TRUE(with_note["category"].is_null());
  EXPECT_EQ(with_note["filter"]["query"], "wind");
  const json without = parsed(host.invoke("create_saved_search", R"({"name":"t","filter":{}})"));
  EXPECT_TRUE(without["note"].is_null());
  EXPECT_EQ(without["filter"], empty_filter());

  // The whole answer is kept as a snapshot, so a change to any listed field would show after the
  // failed update.
  const Answer before = host.invoke("list_saved_searches");
  EXPECT_EQ(host.invoke("update_saved_search", R"({"saved":{"id":999,"name":"n","filter":{}}})"),
            coded("index.notFound"));
  EXPECT_EQ(host.invoke("list_saved_searches"), before) << "a missing id changes nothing";

  // A filter naming the saved search itself is stored; the search judges such references.
  const std::string self = R"({"saved":{"id":)" + std::to_string(id) +
                           R"(,"name":"s2","category":"c","filter":{"savedSearches":[)" + std::to_string(id) + "]}}}";
  EXPECT_EQ(host.invoke("update_saved_search", self), Answer::null());
  const auto row = host.catalogue().saved_search(id);
  // The first test is that the query worked, the second that it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->name, "s2");
  // The update leaves out the note, which was an empty string before. It becomes null and doesn't
  // keep the old value, so a caller must send each field it wants to keep.
  EXPECT_EQ((*row)->note, std::nullopt) << "every column is rewritten";
  EXPECT_EQ((*row)->category, "c");
  EXPECT_EQ((*row)->filter.saved_searches, (std::vector<std::int64_t>{id}));

  const std::string del = R"({"id":)" + std::to_string(id) + "}";
  // Deleting answers whether a row was removed, so repeating the call gives false and not an
  // error. The other saved search must survive both calls.
  EXPECT_EQ(host.invoke("delete_saved_search", del), Answer::json("true"));
  EXPECT_EQ(host.invoke("delete_saved_search", del), Answer::json("false"));
  EXPECT_EQ(parsed(host.invoke("list_saved_searches")).size(), 1u);
}

TEST(QuickFilterCommands, NewOnesGoLastEqualOrdersByFoldedLabel) {
  CommandHost host;
  // With no rows yet, numbering starts at 0.
  EXPECT_EQ(parsed(host.invoke("create_quick_filter", R"({"label":"first","filter":{}})"))["order"], 0);
  for (const char* args : {R"({"label":"one","filter":{},"order":1})", R"({"label":"three","filter":{},"order":3})",
                           R"({"label":"Б","filter":{},"order":4})"})
    EXPECT_EQ(host.invoke("create_quick_filter", args).form, Answer::Form::json) << args;
  // Orders 0, 1, 3 and 4: the next is 5.
  const json fifth = parsed(host.invoke("create_quick_filter", R"({"label":"а","filter":{},"order":null})"));
  // An explicit null order works like a missing one and takes the highest order plus one. Four
  // rows exist with a highest order of 4, so counting rows would have given 4 and clashed with
  // "Б".
  EXPECT_EQ(fifth["order"], 5);
  EXPECT_EQ(fifth["label"], "а");
  EXPECT_EQ(fifth["filter"], empty_filter());
  const std::int64_t fifth_id = fifth["id"].get<std::int64_t>();

  // Moves "а" from order 5 to 4, the order "Б" already has. Duplicate orders are accepted, and the
  // label then settles which comes first.
  const std::string update =
      R"({"quick":{"id":)" + std::to_string(fifth_id) + R"(,"label":"а","filter":{},"order":4}})";
  EXPECT_EQ(host.invoke("update_quick_filter", update), Answer::null());
  const json all = parsed(host.invoke("list_quick_filters"));
  // Byte order would put "Б" before "а".
  EXPECT_EQ(names(all, "label"), (std::vector<std::string>{"first", "one", "three", "а", "Б"}));

  const Answer before = host.invoke("list_quick_filters");
  EXPECT_EQ(host.invoke("update_quick_filter", R"({"quick":{"id":999,"label":"x","filter":{},"order":0}})"),
            coded("index.notFound"));
  EXPECT_EQ(host.invoke("list_quick_filters"), before);

  const std::string del = R"({"id":)" + std::to_string(fifth_id) + "}";
  EXPECT_EQ(host.invoke("delete_quick_filter", del), Answer::json("true"));
  EXPECT_EQ(host.invoke("delete_quick_filter", del), Answer::json("false"));
}

TEST(QuickFilterCommands, WithOrdersZeroOneThreeTheNextIsFour) {
  CommandHost host;
  // The gap at 2 is deliberate: the next order is the highest plus one, 3 + 1 = 4. Counting the
  // three rows would give 3, already taken by "c", and filling the gap would give 2.
  host.exec(
      "INSERT INTO quick_filters (label, filter_json, sort_order) VALUES ('a', '{}', 0), ('b', '{}', 1), "
      "('c', '{}', 3)");
  EXPECT_EQ(parsed(host.invoke("create_quick_filter", R"({"label":"d","filter":{}})"))["order"], 4);
}

TEST(StoredFilterCommands, AStoredFilterThatNoLongerReadsListsEmptyWithAWarning) {
  CommandHost host;
  // Written by SQL to put unreadable text in the column: here JSON cut off after a key, and below
  // text that isn't JSON at all. One bad row must not make the whole list fail.
  host.exec("INSERT INTO saved_searches (name, filter_json) VALUES ('s', '{\"query\":')");
  host.exec("INSERT INTO quick_filters (label, filter_json, sort_order) VALUES ('q', 'not json', 0)");
  for (const char* command : {"list_saved_searches", "list_quick_filters"}) {
    SCOPED_TRACE(command);
    // A new capture for each command, so a warning logged by the first listing can't satisfy the
    // check for the second.
    ks_core::log::ScopedCapture capture;
    const json all = parsed(host.invoke(command));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["filter"], empty_filter());
    bool warned = false;
    for (const auto& r : capture->records())
      warned |= r.level == ks_core::log::Level::warn && r.message == "не разобрался сохранённый фильтр";
    EXPECT_TRUE(warned);
  }
}

TEST(StoredFilterCommands, MalformedRecordsAreRefusedByTheBridgeBeforeAnyWork) {
  CommandHost host;
  // Rows with id 1 exist in both tables, so the updates that name it have a real target, and a
  // write that slipped through would change the lists compared at the end.
  host.exec("INSERT INTO saved_searches (id, name, filter_json) VALUES (1, 's', '{}')");
  host.exec("INSERT INTO quick_filters (id, label, filter_json, sort_order) VALUES (1, 'q', '{}', 0)");
  const Answer saved_before = host.invoke("list_saved_searches");
  const Answer quick_before = host.invoke("list_quick_filters");
  // In order: an update without an id, an update without an order, a numeric filter, a filter
  // given as a string of JSON, and a numeric note. Creating a quick filter may leave the order
  // out, but updating one may not.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"update_saved_search", R"({"saved":{"name":"renamed","filter":{}}})"},
      {"update_quick_filter", R"({"quick":{"id":1,"label":"renamed","filter":{}}})"},
      {"create_saved_search", R"({"name":"new","filter":7})"},
      {"create_quick_filter", R"({"label":"new","filter":"{}"})"},
      {"update_saved_search", R"({"saved":{"id":1,"name":"renamed","filter":{},"note":3}})"},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(std::string(command) + " " + args);
    // The expected text is read before the command runs, using the same arguments. It must not be
    // empty, or the comparison would rest on arguments that were in fact accepted.
    const std::string want = refusal(command, args);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(host.invoke(command, args), Answer::error(want));
  }
  // An error answer alone wouldn't prove that nothing was written, so both lists are compared with
  // their snapshots after all the cases.
  EXPECT_EQ(host.invoke("list_saved_searches"), saved_before);
  EXPECT_EQ(host.invoke("list_quick_filters"), quick_before);
}

}  // namespace
}  // namespace kestrun::commands
