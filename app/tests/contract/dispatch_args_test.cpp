// The limits on well-formed arguments, through the whole command path: a refused value answers
// its coded message before any body runs, so nothing in the catalogue changes.
#include "contract/dispatch_args.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "ks_core/message.hpp"

namespace kestrun::run {
namespace {

using nlohmann::json;
using testing::CommandHost;

// Every kept row and member, as the pages would list them.
std::string everything_stored(CommandHost& host) {
  // Joins the raw answer texts into one string, so comparing two snapshots shows a row added,
  // renamed or removed in these listings. The last request adds the collections of file 1, so that
  // a changed membership shows as well.
  std::string out;
  for (const char* command : {"list_libraries", "list_collections", "list_saved_searches", "list_quick_filters"})
    out += host.invoke(command).text + "\n";
  out += host.invoke("collections_of_file", R"({"fileId":1})").text;
  return out;
}

// `times` counts pieces, not bytes: repeated("я", 3) is three characters in six bytes. Zero times
// gives an empty string.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The same valid id is repeated, so the length of the list is the one thing a refusal can be
// about.
json ids(std::size_t count) {
  json out = json::array();
  for (std::size_t i = 0; i < count; ++i) out.push_back(1);
  return out;
}

// Gives "" for an answer that is not an error, so an accepted call cannot match an expected code.
// An error that does not read as a coded message comes back whole, which puts the real text into
// the failure output.
std::string code_of(const Answer& a) {
  if (a.form != Answer::Form::error) return "";
  const auto message = ks_core::UiMessage::read(a.text);
  return message ? message->code : a.text;
}

// Before, any length, any control character, any list size and any colour text went through.
TEST(ArgumentLimits, RefusedValuesAnswerTheirCodeAndStoreNothing) {
  const std::string longest = repeated("я", kMaxNameChars);  // two bytes each: code points count
  // One code point more than the limit: `longest` is 256 characters in 512 bytes and passes, this
  // one has 257 characters and is refused.
  const std::string too_long = longest + "ё";
  struct Case {
    const char* what;
    const char* command;
    json args;
    std::optional<std::string> code;  // none: accepted (the body may still refuse it for its own reasons)
  };
  // Strings with a NUL are built with an explicit length, because a plain literal would end at the
  // first NUL and the row would send a different name. The colour rows accept # with six hex
  // digits in either case and refuse the three-digit form and the empty string. Names and lists
  // inside a filter meet the same limits as top-level ones.
  const std::vector<Case> cases = {
      {"collection name at the limit", "create_collection", {{"name", longest}}, std::nullopt},
      {"collection name past it", "create_collection", {{"name", too_long}}, "app.nameTooLong"},
      {"collection name with NUL", "create_collection", {{"name", std::string("a\0b", 3)}}, "app.nameInvalid"},
      {"collection name with a line break", "create_collection", {{"name", "a\nb"}}, "app.nameInvalid"},
      {"collection name with a C1 control", "create_collection", {{"name", "a\u0085b"}}, "app.nameInvalid"},
      {"collection name with DEL", "create_collection", {{"name", "a\x7f"}}, "app.nameInvalid"},
      {"renamed collection", "rename_collection", {{"id", 1}, {"name", too_long}}, "app.nameTooLong"},
      {"updated collection", "update_collection", {{"id", 1}, {"name", "a\tb"}}, "app.nameInvalid"},
      {"library", "rename_library", {{"id", 1}, {"name", too_long}}, "app.nameTooLong"},
      {"library with NUL", "rename_library", {{"id", 1}, {"name", std::string("\0", 1)}}, "app.nameInvalid"},
      {"saved search", "create_saved_search", {{"name", too_long}, {"filter", json::object()}}, "app.nameTooLong"},
      {"saved search updated",
       "update_saved_search",
       {{"saved", {{"id", 1}, {"name", std::string("x\0", 2)}, {"filter", json::object()}}}},
       "app.nameInvalid"},
      {"a tag in a saved filter",
       "create_saved_search",
       {{"name", "s"}, {"filter", {{"tags", {"rain", too_long}}}}},
       "app.nameTooLong"},
      {"a tag in a quick filter",
       "create_quick_filter",
       {{"label", "q"}, {"filter", {{"tags", {"a\u0001"}}}}},
       "app.nameInvalid"},
      {"file ids at the limit", "add_to_collection", {{"id", 1}, {"fileIds", ids(kMaxListEntries)}}, std::nullopt},
      {"file ids past it", "add_to_collection", {{"id", 1}, {"fileIds", ids(kMaxListEntries + 1)}}, "app.listTooLong"},
      {"removed ids past it",
       "remove_from_collection",
       {{"id", 1}, {"fileIds", ids(kMaxListEntries + 1)}},
       "app.listTooLong"},
      {"library ids of a filter",
       "create_saved_search",
       {{"name", "s"}, {"filter", {{"libraries", ids(kMaxListEntries + 1)}}}},
       "app.listTooLong"},
      {"colour", "update_collection", {{"id", 1}, {"name", "A"}, {"color", "#A1b2C3"}}, std::nullopt},
      {"colour as CSS",
       "update_collection",
       {{"id", 1}, {"name", "A"}, {"color", "url(https://x/y)"}},
       "app.colorInvalid"},
      {"colour by name", "update_collection", {{"id", 1}, {"name", "A"}, {"color", "red"}}, "app.colorInvalid"},
      {"colour not hex", "update_collection", {{"id", 1}, {"name", "A"}, {"color", "#12345g"}}, "app.colorInvalid"},
      {"colour too long", "update_collection", {{"id", 1}, {"name", "A"}, {"color", "#1234567"}}, "app.colorInvalid"},
      {"colour short form", "update_collection", {{"id", 1}, {"name", "A"}, {"color", "#123"}}, "app.colorInvalid"},
      {"colour empty", "update_collection", {{"id", 1}, {"name", "A"}, {"color", ""}}, "app.colorInvalid"},
  };
  // A new host for each row keeps an accepted command, which may change the catalogue, from
  // affecting the rows after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandHost host;
    const std::int64_t library = host.add_library("Lib");
    (void)host.add_file(library, "wind/gust.wav");
    // Rows with id 1 give the rename and update cases a real target, so an unchanged catalogue
    // afterwards means the command was stopped and not that there was nothing to change.
    host.exec("INSERT INTO collections (id, name, sort_order) VALUES (1, 'Doors', 0)");
    host.exec("INSERT INTO saved_searches (id, name, filter_json) VALUES (1, 'Rain', '{}')");
    // Taken after the seeding and right before the call, so any difference later comes from the
    // command itself.
    const std::string before = everything_stored(host);
    const Answer a = host.invoke(c.command, c.args.dump());
    if (!c.code) {
      // An accepted row may still end in an error from the body, so the check rules out the four
      // limit codes instead of asking for success.
      for (const char* limit : {"app.nameTooLong", "app.nameInvalid", "app.listTooLong", "app.colorInvalid"})
        EXPECT_NE(code_of(a), limit) << a.text;
      continue;
    }
    EXPECT_EQ(code_of(a), *c.code) << a.text;
    EXPECT_EQ(everything_stored(host), before);
  }
}

// The inputs are derived from the constants while "256" and "10000" are written out, so changing a
// limit means changing this test too. The whole wire text is compared, which also fixes the
// parameter name and that its value is a string.
TEST(ArgumentLimits, TheLimitsTravelAsParameters) {
  CommandHost host;
  EXPECT_EQ(host.invoke("create_collection", json{{"name", repeated("x", kMaxNameChars + 1)}}.dump()),
            Answer::error(ks_core::UiMessage("app.nameTooLong").with("max", "256").wire()));
  EXPECT_EQ(host.invoke("add_to_collection", json{{"id", 1}, {"fileIds", ids(kMaxListEntries + 1)}}.dump()),
            Answer::error(ks_core::UiMessage("app.listTooLong").with("max", "10000").wire()));
}

}  // namespace
}  // namespace kestrun::run
