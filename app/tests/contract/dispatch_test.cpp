/*
 * Sends messages to the command dispatcher and checks which body runs, what arguments it gets and
 * what answers come back. The fixture joins a fake application, a registry of bodies and a worker
 * runtime; a message's reply callback collects answers in a Got, and the main loop is turned until
 * they are there. Synchronous commands answer during the dispatch itself, asynchronous ones
 * through the loop, so a body must be registered before its message is sent. The table tests need
 * no fixture: they hold the command table and the registered bodies against checked-in text files.
 */
#include "contract/dispatch.hpp"

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/bodies.hpp"
#include "dispatch_fake_app.hpp"
#include "ks_core/channels.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/test_data.hpp"
#include "ks_runtime/blocking.hpp"
#include "ks_runtime/channel.hpp"
#include "ks_runtime/runtime.hpp"
#include "contract/messages.hpp"
#include "contract/requests.hpp"

namespace {

namespace run = kestrun::run;
using run::Answer;
using run::Call;

// Compared as a whole with empty params, so the text of an exception may not leak into the answer.
const std::string kInternal = R"({"code":"app.internal","params":{}})";

// Skips blank lines and lines starting with #. A file that cannot be opened gives an empty list
// and no error, so the callers' comparisons have to notice it.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

// The answers one message got, in order.
struct Got {
  // A list and not a single value, so that a second answer to the same message stays visible.
  std::vector<Answer> answers;
  // Starts true, so it says something only once an answer has arrived.
  bool on_main = true;
};

// Stores what a channel delivers. Deliveries can come from a worker while the test reads, hence
// the lock around both.
class RecordingSink final : public run::ChannelSink {
 public:
  bool deliver(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    // The span does not own its bytes, so they are copied before the call returns.
    got_.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  // Returns a copy made under the lock, so the caller can compare it without holding anything.
  std::vector<std::vector<std::uint8_t>> got() const {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> got_;
};

// Several workers let asynchronous bodies overlap, which the test with a thousand calls relies on
// and which makes the locking in note() necessary.
ks_runtime::RuntimeOptions four_workers() {
  ks_runtime::RuntimeOptions o;
  o.workers = 4;
  return o;
}

// A dispatcher over a fake application whose main thread is the test's own.
class Dispatch : public ::testing::Test {
 protected:
  kestrun::testing::FakeApp app;
  run::Bodies bodies;
  std::unique_ptr<ks_runtime::Runtime> runtime = std::make_unique<ks_runtime::Runtime>(four_workers());
  std::map<std::string, int> ran;  // body runs by command; guarded by ran_mutex, like last_args
  // Holds the latest call of each command. A new call overwrites the entry, so a pointer or
  // reference taken from it must not be used across the next call of that command.
  std::map<std::string, run::Args> last_args;
  std::mutex ran_mutex;

  // Bodies use `this`, the run counters and the mutex, which are declared after the runtime and
  // would be destroyed before it. Stopping the runtime first keeps a task that is still running
  // from touching dead members.
  ~Dispatch() override { runtime.reset(); }

  // The state is null, so a body used with this context must not reach for it.
  run::Context ctx() { return run::Context{bodies, app, *runtime, nullptr}; }

  // Called on the test's thread by synchronous bodies and possibly on a worker by asynchronous
  // ones.
  void note(const Call& c) {
    std::lock_guard lock(ran_mutex);
    ++ran[std::string(c.command)];
    last_args[std::string(c.command)] = c.args;
  }
  int runs(const std::string& command) {
    std::lock_guard lock(ran_mutex);
    // Looks before indexing, because operator[] would insert a zero entry and `ran` is also
    // compared as a whole map.
    return ran.count(command) ? ran[command] : 0;
  }

  // Every command gets a body that records its call and answers null.
  void record_everything() {
    // Walks the table itself, so a new command gets a recording body without a change here. Call
    // it once per test and before registering anything by hand, since a second registration of the
    // same name is refused.
    for (const run::Entry& e : run::entries()) {
      if (e.kind == run::Kind::sync) {
        ASSERT_TRUE(bodies.register_sync(e.name, [this](Call& c) {
          note(c);
          return Answer::null();
        }));
      } else {
        // The coroutine takes its Call by value: it may run after the dispatch has returned, when
        // a reference would dangle. The synchronous body above finishes within the dispatch and
        // can take a reference.
        ASSERT_TRUE(bodies.register_async(e.name, [this](Call c) -> ks_runtime::Task<Answer> {
          note(c);
          co_return Answer::null();
        }));
      }
    }
  }

  // Dispatches and gives the place its answers will arrive; nullptr when the name was not handled.
  std::shared_ptr<Got> invoke(std::string command, std::variant<std::string, run::RawBytes> args = std::string("{}"),
                              std::string window = "main", std::shared_ptr<run::ChannelSink> sink = nullptr) {
    // Shared between the caller and the reply callback, so it stays valid whichever of them lets
    // go first.
    auto got = std::make_shared<Got>();
    run::Message m{std::move(command), std::move(args), std::move(window), std::move(sink), [got, this](Answer a) {
                     // Once one answer arrives off the main thread the flag stays false, whatever
                     // comes later.
                     got->on_main = got->on_main && app.loop().on_main_thread();
                     got->answers.push_back(std::move(a));
                   }};
    if (!run::invoke_handler(ctx(), std::move(m))) return nullptr;
    return got;
  }

  // Runs the main loop until every one of `calls` has its answer.
  void settle(const std::vector<std::shared_ptr<Got>>& calls) {
    // Waits for the first answer of each call only; a test that looks for a duplicate has to turn
    // the loop once more. The entries must not be null, so check the result of invoke() where the
    // name might be refused.
    ASSERT_TRUE(app.loop().run_until([&] {
      for (const auto& g : calls)
        if (g->answers.empty()) return false;
      return true;
    }));
  }
  Answer answer_of(std::string command, std::string args = "{}", std::string window = "main") {
    auto got = invoke(std::move(command), std::move(args), std::move(window));
    // A text of its own, so an unhandled name cannot be taken for the internal error or for a
    // rejected argument.
    if (!got) return Answer::error("not handled");
    settle({got});
    return got->answers.front();
  }
};

// Compares the table with the checked-in file row by row, so the order of the commands matters as
// well as their content.
TEST(CommandTable, MatchesTheCheckedInContract) {
  const auto rows = lines_of(ks_core::testing::test_data() / ".." / ".." / "contract" / "commands.tsv");
  const auto entries = run::entries();
  // Fatal, because the loop below uses one index for both lists.
  ASSERT_EQ(rows.size(), entries.size());
  ASSERT_EQ(entries.size(), 97u);
  std::set<std::string_view> names;
  int sync = 0, pages = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const run::Entry& e = entries[i];
    SCOPED_TRACE(e.name);
    // Five fields joined by tabs: name, kind, arguments, yes or no for pages, and the result's
    // name. Any change to one of them in the table has to be made in the file too.
    const std::string want = std::string(e.name) + "\t" + (e.kind == run::Kind::sync ? "sync" : "async") + "\t" +
                             run::args_text(e) + "\t" + (e.pages ? "yes" : "no") + "\t" +
                             std::string(run::name(e.result));
    EXPECT_EQ(rows[i], want);
    // insert() reports false for a name already present, which catches a command listed twice.
    EXPECT_TRUE(names.insert(e.name).second);
    // Compares addresses: the lookup must return this very row, not an equal one elsewhere.
    EXPECT_EQ(run::find_entry(e.name), &e);
    // A comparison adds 0 or 1, so this counts rows. With 18 synchronous commands out of 97, the
    // other 79 are asynchronous.
    sync += e.kind == run::Kind::sync;
    pages += e.pages;
  }
  EXPECT_EQ(sync, 18);
  EXPECT_EQ(pages, 78);
  // The two corrections to the published table: the fade preset check always names its window.
  const auto* check = run::find_entry("check_fade_preset");
  ASSERT_NE(check, nullptr);
  EXPECT_FALSE(check->args.front().optional);
}

// The check works in both directions: a command that gains a body must leave the list, and one
// without a body must be in it.
TEST(CommandTable, UnroutedListIsExactlyTheCommandsWithoutBody) {
  run::Bodies bodies;
  run::register_bodies(bodies);
  const auto listed = lines_of(ks_core::testing::test_data("unrouted.txt"));
  const std::set<std::string> want(listed.begin(), listed.end());
  // A set drops duplicates, so a repeated name shows as a smaller size.
  EXPECT_EQ(want.size(), listed.size()) << "a name is listed twice";
  std::set<std::string> have;
  for (const auto n : bodies.unrouted()) have.insert(std::string(n));
  EXPECT_EQ(have, want);
}

// Registration checks both the name and the kind. "Stop" fails on its capital letter, "stop" is
// synchronous and "search" is asynchronous, so each refuses the other kind of body.
TEST(CommandTable, RegistrationRefusesWhatTheTableDoesNotSay) {
  run::Bodies bodies;
  const auto sync = [](Call&) { return Answer::null(); };
  const auto async = [](Call) -> ks_runtime::Task<Answer> { co_return Answer::null(); };
  EXPECT_EQ(bodies.register_sync("Stop", sync).error(), run::Bodies::Refusal::unknown_command);
  EXPECT_EQ(bodies.register_async("stop", async).error(), run::Bodies::Refusal::wrong_kind);
  EXPECT_EQ(bodies.register_sync("search", sync).error(), run::Bodies::Refusal::wrong_kind);
  // Succeeds after the refused attempt above, so a refusal does not take up the name.
  EXPECT_TRUE(bodies.register_sync("stop", sync));
  EXPECT_EQ(bodies.register_sync("stop", sync).error(), run::Bodies::Refusal::already_registered);
  // One of the 97 commands now has a body, which leaves 96; the refused attempts count for
  // nothing.
  EXPECT_EQ(bodies.unrouted().size(), 96u);
}

// The names differ from real ones by case, by a space or newline at an end, or by one letter
// missing or added. None may be trimmed or folded into a match.
TEST_F(Dispatch, OnlyExactNamesAreHandled) {
  record_everything();
  for (const char* name : {"Stop", "STOP", "stop ", " stop", "Search", "search\n", "sto", "stopp", "", "nope"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(invoke(name), nullptr);
  }
  auto ok = invoke("stop");
  ASSERT_NE(ok, nullptr);
  settle({ok});
  // Comparing the whole map shows that no refused name ran some other body.
  EXPECT_EQ(ran, (std::map<std::string, int>{{"stop", 1}}));
}

TEST_F(Dispatch, SynchronousAnswersBeforeReturningAsynchronousOnTheMainThread) {
  record_everything();
  auto sync = invoke("stop");
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(sync->answers, std::vector<Answer>{Answer::null()});  // no loop turn needed
  auto async = invoke("list_tags");
  ASSERT_NE(async, nullptr);
  settle({async});
  EXPECT_EQ(async->answers, std::vector<Answer>{Answer::null()});
  EXPECT_TRUE(async->on_main);
}

// Each row: a command, its argument text, and the key the rejection must name ("" = accepted).
struct ArgCase {
  const char* command;
  const char* args;
  // For a fault deep inside a record this is still the top-level key: a search request without its
  // limit is reported as "request".
  const char* key;
};

TEST_F(Dispatch, ArgumentsAreCheckedBeforeAnyBody) {
  record_everything();
  // The whole-number rows sit on the edges of their types: 9223372036854775808 is one past the
  // largest i64, 18446744073709551615 is the largest u64 and 4294967296 is one past the largest
  // u32. 7.0 and 1e3 are refused although their values are whole, because they are written as
  // floating-point numbers. A loop region may be an object or a pair, but both ends must be
  // present and whole.
  const ArgCase cases[] = {
      // i64
      {"rename_library", R"({"id":-7,"name":"A"})", ""},
      {"rename_library", R"({"name":"A"})", "id"},
      {"rename_library", R"({"id":"7","name":"A"})", "id"},
      {"rename_library", R"({"id":null,"name":"A"})", "id"},
      {"rename_library", R"({"id":7.0,"name":"A"})", "id"},
      {"rename_library", R"({"id":9223372036854775808,"name":"A"})", "id"},
      {"rename_library", R"({"id":7})", "name"},
      // u64
      {"seek", R"({"sample":18446744073709551615})", ""},
      {"seek", R"({})", "sample"},
      {"seek", R"({"sample":-1})", "sample"},
      {"seek", R"({"sample":null})", "sample"},
      {"seek", R"({"sample":1e3})", "sample"},
      // u32
      {"glossary_find", R"({"query":"q","limit":4294967295})", ""},
      {"glossary_find", R"({"query":"q"})", "limit"},
      {"glossary_find", R"({"query":"q","limit":4294967296})", "limit"},
      {"glossary_find", R"({"query":"q","limit":null})", "limit"},
      {"glossary_find", R"({"query":"q","limit":20.5})", "limit"},
      // number
      {"set_gain", R"({"db":-6})", ""},
      {"set_gain", R"({"db":"-6"})", "db"},
      {"set_gain", R"({"db":null})", "db"},
      // boolean
      {"set_daw_watch", R"({"watch":true})", ""},
      {"set_daw_watch", R"({})", "watch"},
      {"set_daw_watch", R"({"watch":1})", "watch"},
      {"set_daw_watch", R"({"watch":null})", "watch"},
      // text
      {"open_url", R"({"url":"https://example.org"})", ""},
      {"open_url", R"({})", "url"},
      {"open_url", R"({"url":["x"]})", "url"},
      {"open_url", R"({"url":null})", "url"},
      // JSON string
      {"perf_finish", R"({"report":"{\"a\":1}"})", ""},
      {"perf_finish", R"({})", "report"},
      {"perf_finish", R"({"report":{"a":1}})", "report"},
      {"perf_finish", R"({"report":null})", "report"},
      // lists
      {"list_folders", R"({"libraryIds":[1,-2]})", ""},
      {"list_folders", R"({})", "libraryIds"},
      {"list_folders", R"({"libraryIds":[1,"2"]})", "libraryIds"},
      {"list_folders", R"({"libraryIds":null})", "libraryIds"},
      {"list_folders", R"({"libraryIds":1})", "libraryIds"},
      {"open_external", R"({"paths":["/a","/b"]})", ""},
      {"open_external", R"({"paths":[null]})", "paths"},
      // records
      {"search", R"({"request":{"filter":{},"sort":"name","limit":200,"offset":0}})", ""},
      {"search", R"({})", "request"},
      {"search", R"({"request":{"filter":{},"sort":"name","offset":0}})", "request"},
      {"search", R"({"request":"filter"})", "request"},
      {"search", R"({"request":null})", "request"},
      {"save_settings", R"({"settings":{}})", ""},
      {"save_settings", R"({"settings":[]})", "settings"},
      {"save_settings", R"({"settings":null})", "settings"},
      {"update_quick_filter", R"({"quick":{"id":3,"label":"L","filter":{},"order":1}})", ""},
      {"update_quick_filter", R"({"quick":{"id":3,"label":"L","filter":{}}})", "quick"},
      {"update_quick_filter", R"({"quick":{"id":3,"label":"L","filter":null,"order":1}})", "quick"},
      {"update_quick_filter", R"({"quick":null})", "quick"},
      {"update_saved_search", R"({"saved":{"id":3,"name":"N","filter":{}}})", ""},
      {"update_saved_search", R"({"saved":{"id":3,"filter":{}}})", "saved"},
      {"set_loop", R"({"region":{"start":10,"end":20}})", ""},
      {"set_loop", R"({"region":[10,20]})", ""},
      {"set_loop", R"({"region":[10]})", "region"},
      {"set_loop", R"({"region":[10,20.5]})", "region"},
      {"set_loop", R"({"region":{"start":10}})", "region"},
      {"set_loop", R"({"region":"10-20"})", "region"},
      {"play", R"({"fileId":1,"fromSample":0,"channels":{"enabled":[0,1]}})", ""},
      {"play", R"({"fileId":1,"fromSample":0,"channels":{"enabled":[-1]}})", "channels"},
      {"play", R"({"fileId":1,"fromSample":0,"channels":[0]})", "channels"},
      // enumerations: exact strings only
      {"joystick", R"({"direction":"up","fromWindow":false})", ""},
      {"joystick", R"({"fromWindow":false})", "direction"},
      {"joystick", R"({"direction":"Up","fromWindow":false})", "direction"},
      {"joystick", R"({"direction":{"up":null},"fromWindow":false})", "direction"},
      {"joystick", R"({"direction":null,"fromWindow":false})", "direction"},
      {"joystick", R"({"direction":"diagonal","fromWindow":false})", "direction"},
      {"open_speech_settings", R"({"pane":"dictation"})", ""},
      {"open_speech_settings", R"({"pane":"Dictation"})", "pane"},
      {"list_history", R"({"kind":"spots","since":0,"query":""})", ""},
      {"list_history", R"({"kind":"exports","since":0,"query":""})", "kind"},
      {"set_after_spot", R"({"mode":"right"})", ""},
      {"set_after_spot", R"({"mode":{"right":null}})", "mode"},
      {"check_fade_preset", R"({"window":"crossFade","name":"KS"})", ""},
      {"check_fade_preset", R"({"name":"KS"})", "window"},
      {"check_fade_preset", R"({"window":null,"name":"KS"})", "window"},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // Many rows share a command, so the count is compared with its value just before the call and
    // not with a fixed number.
    const int before = runs(c.command);
    const Answer a = answer_of(c.command, c.args);
    if (*c.key == '\0') {
      EXPECT_EQ(a, Answer::null()) << a.text;
      EXPECT_EQ(runs(c.command), before + 1);
      continue;
    }
    EXPECT_EQ(a.form, Answer::Form::error);
    // The quotation marks are part of the search, so a short key such as id is not found by chance
    // inside a longer word.
    EXPECT_NE(a.text.find(std::string("«") + c.command + "»"), std::string::npos) << a.text;
    EXPECT_NE(a.text.find(std::string("«") + c.key + "»"), std::string::npos) << a.text;
    EXPECT_EQ(runs(c.command), before) << "the body ran";
  }
}

TEST_F(Dispatch, ArgumentValuesReachTheBodyTyped) {
  record_everything();
  ASSERT_EQ(answer_of("set_loop", R"({"region":[10,20]})"), Answer::null());
  // Copied out of last_args, because the next set_loop call replaces the arguments this pointer
  // leads to.
  const auto array_form = *last_args["set_loop"].find<run::LoopRange>("region");
  // The keys come in the other order and with an unknown "x", which must be ignored; the result
  // still equals the pair form.
  ASSERT_EQ(answer_of("set_loop", R"({"region":{"end":20,"start":10,"x":1}})"), Answer::null());
  EXPECT_EQ(*last_args["set_loop"].find<run::LoopRange>("region"), array_form);
  EXPECT_EQ(array_form, (run::LoopRange{10, 20}));

  ASSERT_EQ(answer_of("search", R"({"request":{"filter":{"query":"дверь"},"sort":"name","limit":200,"offset":5}})"),
            Answer::null());
  const auto& req = last_args["search"].get<kestrun::dto::SearchRequest>("request");
  EXPECT_EQ(req.limit, 200u);
  EXPECT_EQ(req.offset, 5u);
  // The request names no direction, so this is the default.
  EXPECT_EQ(req.dir, ks_index::search::SortDir::asc);
  EXPECT_EQ(req.filter.query, "дверь");
}

TEST_F(Dispatch, NullForAnOptionalKeyMeansAbsent) {
  record_everything();
  // Leaving the key out and sending null must look the same to the body.
  const char* absent[] = {R"({"fileId":1,"fromSample":0})", R"({"fileId":1,"fromSample":0,"channels":null})"};
  for (const char* args : absent) {
    SCOPED_TRACE(args);
    ASSERT_EQ(answer_of("play", args), Answer::null());
    EXPECT_FALSE(last_args["play"].has("channels"));
    EXPECT_EQ(last_args["play"].get<std::int64_t>("fileId"), 1);
  }
  ASSERT_EQ(answer_of("set_loop", R"({"region":null})"), Answer::null());
  // For an absent argument find() gives a null pointer, so a body can test for it without a
  // separate has().
  EXPECT_EQ(last_args["set_loop"].find<run::LoopRange>("region"), nullptr);
  // Among the optional keys of one call a null one drops out while its neighbour still arrives.
  ASSERT_EQ(answer_of("create_collection", R"({"name":"N","parentId":null,"note":"x"})"), Answer::null());
  EXPECT_FALSE(last_args["create_collection"].has("parentId"));
  EXPECT_EQ(last_args["create_collection"].get<std::string>("note"), "x");
}

TEST_F(Dispatch, MalformedArgumentTextIsRejectedNamingTheCommand) {
  record_everything();
  // Each text with what its rejection must also say ("" = the command alone).
  const std::pair<const char*, const char*> texts[] = {
      {R"({"id":1,"id":2,"name":"A"})", "«id»"}, {R"([1])", ""}, {R"({"id":1,"name":"A"} x)", ""}, {R"({"id":)", ""}};
  for (const auto& [text, also] : texts) {
    SCOPED_TRACE(text);
    const Answer a = answer_of("rename_library", text);
    EXPECT_EQ(a.form, Answer::Form::error);
    EXPECT_NE(a.text.find("«rename_library»"), std::string::npos) << a.text;
    // Searching for an empty text succeeds at position 0, so rows without an extra key pass here.
    EXPECT_NE(a.text.find(also), std::string::npos) << a.text;
  }
  // Zero over all the texts, so no body ran on partly read arguments.
  EXPECT_EQ(runs("rename_library"), 0);
  // Raw bytes carry no keys: fine for a command without arguments, a missing key otherwise.
  auto raw_ok = invoke("list_tags", run::RawBytes{{1, 2, 3}});
  auto raw_bad = invoke("seek", run::RawBytes{{1, 2, 3}});
  settle({raw_ok, raw_bad});
  EXPECT_EQ(raw_ok->answers.front(), Answer::null());
  EXPECT_NE(raw_bad->answers.front().text.find("«sample»"), std::string::npos);
}

TEST_F(Dispatch, CommandWithoutBodyAnswersInternalAndWarns) {
  // Installed before the calls, since it has to be in place when the warnings are written. No
  // bodies are registered in this test, so both kinds of command meet an empty slot.
  ks_core::log::ScopedCapture capture;
  const Answer async = answer_of("list_tags");
  const Answer sync = answer_of("stop");
  EXPECT_EQ(async, Answer::error(kInternal));
  EXPECT_EQ(sync, Answer::error(kInternal));
  const auto lines = capture->lines();
  for (const char* command : {"list_tags", "stop"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("WARN kestrun::run: команда ещё не подключена command=") + command),
              lines.end());
  }
  // The arguments are still checked first.
  EXPECT_NE(answer_of("seek").text.find("«sample»"), std::string::npos);
}

// The page calls some body-less commands on every selection: each used to warn on every call.
TEST_F(Dispatch, CommandWithoutBodyWarnsOncePerRun) {
  ks_core::log::ScopedCapture capture;
  // The answer stays the internal error on each of the three rounds; it is the log line that must
  // appear once for each command, not once for both together.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answer_of("set_gain", R"({"db":-6})"), Answer::error(kInternal));
    EXPECT_EQ(answer_of("warm_previews", R"({"fileIds":[1,2]})"), Answer::error(kInternal));
  }
  const auto lines = capture->lines();
  for (const char* command : {"set_gain", "warm_previews"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         std::string("WARN kestrun::run: команда ещё не подключена command=") + command),
              1);
  }
}

TEST_F(Dispatch, ThrowingBodyAnswersInternalOnceAndTheNextCommandRuns) {
  ks_core::log::ScopedCapture capture;
  ASSERT_TRUE(bodies.register_async("list_tags", [](Call) -> ks_runtime::Task<Answer> {
    // The co_return below is not reached, but it makes the lambda a coroutine. Without it the
    // exception would leave the call that creates the task and not the task itself.
    throw std::runtime_error("сломалось");
    co_return Answer::null();
  }));
  // Throws on the test's own thread inside the dispatch, so the dispatcher has to catch it before
  // it returns.
  ASSERT_TRUE(bodies.register_sync("stop", [](Call&) -> Answer { throw std::runtime_error("сломалось"); }));
  ASSERT_TRUE(
      bodies.register_async("list_libraries", [](Call) -> ks_runtime::Task<Answer> { co_return Answer::json("[]"); }));
  auto thrown_async = invoke("list_tags");
  auto thrown_sync = invoke("stop");
  auto next = invoke("list_libraries");
  settle({thrown_async, thrown_sync, next});
  // One more turn, so that a second answer would show.
  auto after = invoke("list_libraries");
  settle({after});
  // Equality with a one-element list checks the text and that no second answer followed.
  EXPECT_EQ(thrown_async->answers, std::vector<Answer>{Answer::error(kInternal)});
  EXPECT_EQ(thrown_sync->answers, std::vector<Answer>{Answer::error(kInternal)});
  EXPECT_EQ(next->answers, std::vector<Answer>{Answer::json("[]")});
  EXPECT_TRUE(capture->contains(ks_core::log::Level::warn, "kestrun::messages", "внутренняя ошибка команды"));
}

TEST_F(Dispatch, TaskTornDownWithoutAnsweringAnswersInternal) {
  // The body waits for a reply that never comes; the runtime then shuts down under it.
  auto [never_tx, never_rx] = ks_runtime::oneshot<int>();
  // The shared pointer keeps the lambda copyable and the receiver alive for as long as the
  // coroutine uses it. The sender stays in scope until the end of the test, so the wait does not
  // end by itself.
  auto rx = std::make_shared<ks_runtime::OneshotReceiver<int>>(std::move(never_rx));
  std::atomic<bool> waiting{false};
  ASSERT_TRUE(bodies.register_async("list_tags", [rx, &waiting](Call c) -> ks_runtime::Task<Answer> {
    // Posted just before the wait, so the test knows the body has started. Shutting down earlier
    // could catch a task that had not begun, which is a different case.
    c.app->post([&waiting] { waiting = true; });
    (void)co_await rx->receive();
    co_return Answer::null();
  }));
  auto got = invoke("list_tags");
  ASSERT_TRUE(app.loop().run_until([&] { return waiting.load(); }));
  // Ends the runtime while the body is still suspended. The main loop belongs to the application
  // and goes on working, so the answer can still be collected below.
  runtime.reset();
  settle({got});
  EXPECT_EQ(got->answers, std::vector<Answer>{Answer::error(kInternal)});
}

TEST_F(Dispatch, ThousandConcurrentCallsAnswerEachExactlyOnce) {
  // Each call answers with its own number, so a swapped answer shows. 4 goes through the blocking
  // pool and 5 is answered directly, which mixes two paths with different timing.
  ASSERT_TRUE(bodies.register_async("heard_since", [](Call c) -> ks_runtime::Task<Answer> {
    const auto since = c.args.get<std::int64_t>("since");
    if (since % 2 == 0) {  // half of them through the blocking pool
      // Captures the number by value, because the function runs on another thread.
      auto echo = [since] { return std::to_string(since); };
      auto text = co_await ks_runtime::blocking(std::move(echo));
      // The result is tested before use: if the blocking work gives none, the answer is an error
      // that cannot equal the expected number.
      co_return text ? Answer::json(*text) : Answer::error("lost");
    }
    co_return Answer::json(std::to_string(since));
  }));
  std::vector<std::shared_ptr<Got>> calls;
  for (int i = 0; i < 1000; ++i) calls.push_back(invoke("heard_since", R"({"since":)" + std::to_string(i) + "}"));
  settle(calls);
  auto extra = invoke("heard_since", R"({"since":-1})");  // a later turn shows any double answer
  settle({extra});
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    // Checks two things at once: the answer belongs to this call, and it is the only one.
    EXPECT_EQ(calls[static_cast<std::size_t>(i)]->answers, std::vector<Answer>{Answer::json(std::to_string(i))});
  }
}

TEST_F(Dispatch, ChannelClosesWhenTheCommandResolves) {
  // The body hands its channel out through this pointer, so the test can still hold it after the
  // command has ended.
  std::shared_ptr<run::Channel> kept;
  std::mutex kept_mutex;
  ASSERT_TRUE(bodies.register_async("get_sketch", [&](Call c) -> ks_runtime::Task<Answer> {
    const std::uint8_t partial[] = {1};
    // Sent while the command is running, so it must be accepted.
    EXPECT_TRUE(c.channel->send(partial));
    {
      std::lock_guard lock(kept_mutex);
      kept = c.channel;
    }
    co_return Answer::raw({9, 9});
  }));
  auto sink = std::make_shared<RecordingSink>();
  auto got = invoke("get_sketch", R"({"fileId":4})", "main", sink);
  settle({got});
  EXPECT_EQ(got->answers, std::vector<Answer>{Answer::raw({9, 9})});
  std::lock_guard lock(kept_mutex);
  ASSERT_NE(kept, nullptr);
  // Holding a reference does not keep the channel open: it closes when the command resolves.
  EXPECT_TRUE(kept->closed());
  const std::uint8_t late[] = {2};
  EXPECT_FALSE(kept->send(late));
  // The late byte must not reach the sink either; just the first delivery is there.
  EXPECT_EQ(sink->got(), (std::vector<std::vector<std::uint8_t>>{{1}}));
}

TEST_F(Dispatch, ChannelArgumentIsRequiredWhereTheTableSaysSo) {
  record_everything();
  // No sink is passed, so the channel is missing although fileId is valid. It is reported under
  // its key like any other missing argument.
  const Answer a = answer_of("get_sketch", R"({"fileId":4})");
  EXPECT_NE(a.text.find("«onPartial»"), std::string::npos) << a.text;
  EXPECT_EQ(runs("get_sketch"), 0);
}

TEST_F(Dispatch, BodySeesTheCallingWindow) {
  record_everything();
  for (const char* window : {"main", "joystick"}) {
    std::string seen;
    // A registry of its own for each window, since the fixture's already has a recording body for
    // this name and would refuse a second one. The body may capture locals by reference because
    // the command is synchronous.
    run::Bodies b;
    ASSERT_TRUE(b.register_sync("set_daw_watch", [&](Call& c) {
      seen = c.window;
      // The address is compared: the body must get the application from the context itself.
      EXPECT_EQ(c.app, &app);
      return Answer::null();
    }));
    auto got = std::make_shared<Got>();
    ASSERT_TRUE(run::invoke_handler(run::Context{b, app, *runtime, nullptr},
                                    run::Message{"set_daw_watch", std::string(R"({"watch":true})"), window, nullptr,
                                                 [got](Answer a) { got->answers.push_back(std::move(a)); }}));
    EXPECT_EQ(seen, window);
    EXPECT_EQ(got->answers, std::vector<Answer>{Answer::null()});
  }
}

}  // namespace
