/*
 * Drives the search, folder, tag and listening-history commands by name with JSON text and checks
 * the exact answers. Most tests build a CommandHost, fill its catalogue through helpers or plain
 * SQL, invoke a command and compare the parsed result. Searches also leave entries in the history,
 * so several tests read that list back after the history has gone idle. One test replaces the name
 * collation to hold a running search in place while a second one overtakes it.
 */
#include "commands/search.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "state/history.hpp"
#include "ks_index/catalogue/collation.hpp"
#include "ks_index/history/history.hpp"
#include "ks_index/search/search_sql.hpp"
#include "wave_file.hpp"

namespace kestrun::commands {
namespace {

using nlohmann::json;
using run::Answer;
using testing::CommandHost;
using testing::parsed;
using testing::write_wav;

// The filter is pasted in as raw JSON and the sort is quoted without escaping, so callers must
// pass text that is already valid there.
std::string request(const std::string& filter, std::uint32_t limit, std::uint32_t offset,
                    const std::string& sort = "name") {
  return R"({"request":{"filter":)" + filter + R"(,"sort":")" + sort + R"(","limit":)" + std::to_string(limit) +
         R"(,"offset":)" + std::to_string(offset) + "}}";
}

// The searches the history window lists, newest first.
json searches(CommandHost& host) {
  // Recording may still be under way when a search has answered. Without this wait a check for one
  // entry could come too early, and a check for none would prove nothing.
  host.state().history().wait_idle();
  return parsed(host.invoke("list_history", R"({"kind":"searches","since":0,"query":""})"))["entries"];
}

TEST(SearchCommands, ACatalogueThatDidNotOpenAnswersItsStoredErrorEverywhere) {
  testing::HostOptions broken;
  broken.broken_catalogue = true;
  CommandHost host(broken);
  ASSERT_TRUE(host.state().open_error());
  const std::string stored = *host.state().open_error();
  // Checked before the loop, so that the comparisons below rest on the coded open error and not on
  // some other text.
  EXPECT_NE(stored.find("app.indexOpenFailed"), std::string::npos);
  // Each later area adds its catalogue commands here.
  const std::vector<std::pair<const char*, std::string>> commands = {
      {"search", request("{}", 200, 0)},
      {"list_folders", R"({"libraryIds":[]})"},
      {"list_tags", "{}"},
      {"heard_since", R"({"since":0})"},
      {"list_history", R"({"kind":"listens","since":0,"query":""})"},
  };
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    EXPECT_EQ(host.invoke(name, args), Answer::error(stored));
  }
}

// The comparison is on the exact answer text, so null or an empty string would fail where "[]" is
// wanted. The blank query of two spaces still answers its kind with an empty list.
TEST(SearchCommands, EmptyResultsAnswerJsonNeverAnEmptyText) {
  CommandHost host;
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"list_folders", R"({"libraryIds":[]})", "[]"},
      {"list_tags", "{}", "[]"},
      {"heard_since", R"({"since":0})", "[]"},
      {"list_history", R"({"kind":"spots","since":0,"query":"  "})", R"({"kind":"spots","entries":[]})"},
  };
  for (const auto& [name, args, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(host.invoke(name, args), Answer::json(want));
  }
}

// Three of the four files lie in "wind"; the totals of 3 below rest on that.
TEST(SearchCommands, PagesLimitsAndErrorsOfTheSearch) {
  CommandHost host;
  const auto lib = host.add_library();
  for (const char* rel : {"wind/a.wav", "wind/b.wav", "wind/c.wav", "rain/d.wav"}) host.add_file(lib, rel);
  const std::string wind = R"({"folders":["wind"]})";

  // A later page is answered and records nothing.
  const auto later = parsed(host.invoke("search", request(wind, 200, 200)));
  // Offset 200 lies past the three matches, so no row comes back while the total still counts all
  // of them.
  EXPECT_EQ(later["rows"].size(), 0u);
  EXPECT_EQ(later["total"], 3);
  EXPECT_EQ(searches(host).size(), 0u);

  // Limit 0 is every row from the offset on; no "dir" sorts ascending.
  const auto all = parsed(host.invoke("search", request(wind, 0, 1)));
  // Names sort as a, b, c; skipping one leaves b and c.
  ASSERT_EQ(all["rows"].size(), 2u);
  EXPECT_EQ(all["rows"][0]["name"], "b");
  EXPECT_EQ(all["rows"][1]["name"], "c");
  EXPECT_EQ(all["totalCapped"], false);
  const auto page = searches(host);
  EXPECT_EQ(page.size(), 0u) << "offset 1 is not a first page";

  // The same filter at offset 0 is a first page, and it alone adds a history entry, with the
  // number found.
  const auto first = parsed(host.invoke("search", request(wind, 200, 0)));
  ASSERT_EQ(first["rows"].size(), 3u);
  const auto recorded = searches(host);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["found"], 3);

  // A catalogue error is its coded message, so the page words it in its own language (the
  // Russian display text reached an English page as it stood); the slot stays usable.
  const std::string too_long(ks_index::search::kMaxQueryBytes + 1, 'a');
  // One byte over the limit is the smallest query that must fail.
  const Answer failed = host.invoke("search", request(R"({"query":")" + too_long + R"("})", 200, 0));
  ASSERT_EQ(failed.form, Answer::Form::error);
  EXPECT_EQ(failed.text, R"({"code":"index.invalid","params":{}})");
  EXPECT_EQ(parsed(host.invoke("search", request(wind, 200, 0)))["total"], 3);

  // The bridge refuses a request without "sort".
  const Answer refused = host.invoke("search", R"({"request":{"filter":{},"limit":1,"offset":0}})");
  // The request is otherwise well formed, so the refusal has to name the absent key.
  EXPECT_EQ(refused.form, Answer::Form::error);
  EXPECT_NE(refused.text.find("sort"), std::string::npos) << refused.text;
}

TEST(SearchCommands, MoreThanTenThousandMatchesAreCappedAlsoWithLimitZero) {
  CommandHost host;
  const auto lib = host.add_library();
  // The recursion stops at i = 10001, one row more than the cap of 10000. The rows go in by SQL,
  // so no such files exist on disk.
  host.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) "
      "INSERT INTO files (library_id, rel_path, folder, name, ext, size, mtime) "
      "SELECT " +
      std::to_string(lib) + ", 'many/f' || i || '.wav', 'many', 'f' || i, 'wav', 1, 1 FROM n");
  const auto got = parsed(host.invoke("search", request(R"({"folders":["many"]})", 0, 0, "relevance")));
  EXPECT_EQ(got["total"], 10000);
  EXPECT_EQ(got["totalCapped"], true);
  // Only the total is pinned to the cap; the row list may hold 10000 rows or all 10001.
  EXPECT_GE(got["rows"].size(), 10000u);
}

// Each query extends the one before it, and every one is a first page. The three collapse into a
// single entry that holds the last text.
TEST(SearchCommands, ARunOfTypingLeavesOneHistoryEntry) {
  CommandHost host;
  host.add_library();
  for (const char* q : {"гр", "гро", "гром"}) {
    SCOPED_TRACE(q);
    const Answer a = host.invoke("search", request(std::string(R"({"query":")") + q + R"("})", 200, 0, "relevance"));
    EXPECT_EQ(a.form, Answer::Form::json) << a.text;
  }
  auto entries = searches(host);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["filter"]["query"], "гром");

  // The same query with another filter is a search of its own.
  (void)host.invoke("search", request(R"({"query":"гром","folders":["x"]})", 200, 0, "relevance"));
  entries = searches(host);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["filter"]["folders"], json::array({"x"}));
}

// Holds the first name comparison on the search connection until released, so that a search
// sorted by name is still running when the next one arrives.
std::atomic<bool> hold{false};
std::atomic<bool> held{false};
// Sets held so that the test knows a comparison has begun, then sleeps until hold is cleared. The
// inner loop checks hold again after each wake-up.
int slow_compare(void*, int la, const void* a, int lb, const void* b) noexcept {
  if (hold.load()) {
    held = true;
    held.notify_all();
    while (hold.load()) hold.wait(true);
  }
  // Bytes decide first, then length: "ab" against "abc" is equal over two bytes, and 2 - 3 = -1
  // puts the shorter one first.
  const int n = std::memcmp(a, b, static_cast<std::size_t>(std::min(la, lb)));
  return n != 0 ? n : la - lb;
}

TEST(SearchCommands, AnOvertakenSearchAnswersCancelledAndOnlyFinishedFirstPagesAreRecorded) {
  CommandHost host;
  const auto lib = host.add_library();
  for (int i = 0; i < 30; ++i) host.add_file(lib, "a/f" + std::to_string(i) + ".wav");
  host.add_file(lib, "b/only.wav");
  state::Opened& opened = **host.state().opened();
  {
    // The search mutex keeps a search from using the connection while its collation is being
    // replaced.
    const std::lock_guard lock(opened.search.mutex);
    // Registering under an existing name and encoding replaces that collation for this connection,
    // so sorting by name now calls slow_compare.
    ASSERT_EQ(sqlite3_create_collation_v2(opened.search.index->connection().handle(), ks_index::db::kCollation,
                                          SQLITE_UTF8, nullptr, &slow_compare, nullptr),
              SQLITE_OK);
  }
  // Both flags must be set before the older search is sent, or its first comparison could pass
  // without stopping.
  hold = true;
  held = false;
  auto older = host.send("search", request(R"({"folders":["a"]})", 200, 0));
  // Returns once the older search is inside a comparison. Thirty files in "a" make sure that the
  // sort has something to compare.
  held.wait(false);
  // The older search is released only after the generation has reached 2, so it is already
  // overtaken when it goes on.
  auto newer = host.send("search", request(R"({"folders":["b"]})", 200, 0));
  while (opened.search.generation.load() < 2) std::this_thread::yield();
  // Stored before the notify, since a woken waiter reads hold again and would go back to sleep on
  // the old value.
  hold = false;
  hold.notify_all();
  host.settle({older, newer});

  EXPECT_EQ(older->answer, Answer::error("cancelled"));
  const auto result = parsed(newer->answer);
  ASSERT_EQ(result["rows"].size(), 1u);
  EXPECT_EQ(result["rows"][0]["name"], "only");
  const auto entries = searches(host);
  // The cancelled search left no entry; the only one belongs to folder "b".
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["filter"]["folders"], json::array({"b"}));
}

TEST(SearchCommands, ALooseFileOfTheHistoryComesBackWithANegativeIdOrNull) {
  CommandHost host;
  const auto folder = host.temp() / "loose";
  std::filesystem::create_directories(folder);
  // Only "kept" exists on disk. "gone" is recorded with the same root but has no file, which makes
  // its "file" null.
  write_wav(folder / "kept.wav", 10);
  const std::string root = std::filesystem::canonical(folder).string();
  for (const char* name : {"kept", "gone"}) {
    // Both listens carry the sound id -5 and the moment 1000, so the time alone cannot order them.
    ks_index::history::HistoryEvent e{
        ks_index::history::HistoryEvent::Listen{{-5, root, std::string(name) + ".wav", name}, 1000}};
    host.state().history().send(history::Mail::record(std::move(e)));
  }
  host.state().history().wait_idle();

  const auto page = parsed(host.invoke("list_history", R"({"kind":"listens","since":0,"query":""})"));
  EXPECT_EQ(page["kind"], "listens");
  ASSERT_EQ(page["entries"].size(), 2u);
  const auto& gone = page["entries"][0];  // newest first: the higher id among equal moments
  const auto& kept = page["entries"][1];
  EXPECT_EQ(gone["sound"]["name"], "gone");
  EXPECT_TRUE(gone["file"].is_null());
  ASSERT_TRUE(kept["file"].is_object()) << kept.dump();
  EXPECT_LT(kept["file"]["id"].get<std::int64_t>(), 0);

  // The lower bound is inclusive: 1001 leaves out the listens at 1000, and 1000 takes them in. Two
  // listens of one sound give its id once.
  EXPECT_EQ(parsed(host.invoke("heard_since", R"({"since":1001})")), json::array());
  EXPECT_EQ(parsed(host.invoke("heard_since", R"({"since":1000})")), json::array({-5}));
  // Matching "kept" takes both trimming the blanks and ignoring case.
  const auto narrowed = parsed(host.invoke("list_history", R"({"kind":"listens","since":0,"query":" KEPT "})"));
  EXPECT_EQ(narrowed["entries"].size(), 1u);
}

TEST(SearchCommands, FoldersAndTagsOfTheCatalogue) {
  CommandHost host;
  const auto one = host.add_library("One");
  const auto two = host.add_library("Two");
  const auto f = host.add_file(one, "wind/gust.wav");
  host.add_file(two, "rain/drop.wav");
  // The tag is put on a single file, hence the count of 1 below.
  host.exec("INSERT INTO file_tags (file_id, key, name) VALUES (" + std::to_string(f) + ", 'storm', 'Storm')");

  const auto all = parsed(host.invoke("list_folders", R"({"libraryIds":[]})"));
  const auto only = parsed(host.invoke("list_folders", R"({"libraryIds":[)" + std::to_string(two) + "]}"));
  // An empty library list means every library, so it must list more than library "Two" alone.
  EXPECT_GT(all.size(), only.size());
  EXPECT_NE(all.dump().find("wind"), std::string::npos);
  EXPECT_EQ(only.dump().find("wind"), std::string::npos);
  const auto tags = parsed(host.invoke("list_tags"));
  ASSERT_EQ(tags.size(), 1u) << tags.dump();
  EXPECT_EQ(tags[0]["count"], 1);
}

}  // namespace
}  // namespace kestrun::commands
