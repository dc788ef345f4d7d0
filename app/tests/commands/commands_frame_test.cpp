#include "commands/frame.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "commands/dialog.hpp"
#include "ks_core/log.hpp"
#include "settings/settings.hpp"

namespace kestrun::commands {
namespace {

using ks_core::log::Level;
using run::Answer;
using testing::CommandHost;

// The complete reply for an unexpected failure. It carries no detail, so the text of an exception
// such as "boom" never reaches the page.
const std::string kInternal = R"({"code":"app.internal","params":{}})";

// An error the closure returns passes through unchanged and unlogged; only a thrown exception is
// replaced by the internal error and leaves a warning.
TEST(OffMain, GivesTheClosuresOutcomeOrInternalWhenItThrows) {
  CommandHost host;
  struct Case {
    const char* name;
    int what;  // 0 value, 1 error text, 2 throws
    Outcome<std::string> want;
  };
  const std::vector<Case> cases = {
      {"value", 0, "[1]"},
      {"error text unchanged", 1, std::unexpected(std::string("cancelled"))},
      {"throws", 2, std::unexpected(kInternal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks_core::log::ScopedCapture log;
    // The case number is a parameter because a coroutine copies its parameters into its frame,
    // whereas captures stay in the lambda object.
    const auto task = [](int what) -> ks_runtime::Task<Outcome<std::string>> {
      auto work = [what]() -> Outcome<std::string> {
        if (what == 2) throw std::runtime_error("boom");
        if (what == 1) return std::unexpected(std::string("cancelled"));
        return std::string("[1]");
      };
      co_return co_await off_main(std::move(work));
    };
    auto got = host.run_task(task(c.what));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(log.sink().contains(Level::warn, "kestrun::messages", "внутренняя ошибка команды"), c.what == 2);
  }
  // The twins are the same runner under the areas' own names.
  EXPECT_EQ(&library::off_main, &off_main);
  EXPECT_EQ(&support::blocking, &off_main);
}

// An empty string is not valid JSON, so a success without text is answered as null, the same as a
// success without a value.
TEST(OffMain, AnswersNeverAnEmptyText) {
  EXPECT_EQ(answer(Outcome<std::string>("")), Answer::null());
  EXPECT_EQ(answer(Outcome<std::string>("[]")), Answer::json("[]"));
  EXPECT_EQ(answer(Outcome<void>()), Answer::null());
  EXPECT_EQ(answer(Outcome<void>(std::unexpected(std::string("x")))), Answer::error("x"));
}

// One call throws while another wants the catalogue. The second must still be answered, and so
// must a later one, which shows that the connection was released when the exception left the
// closure.
TEST(CommandFrame, AThrowingClosureFailsOnlyItsOwnCall) {
  testing::HostOptions options;
  options.stand_ins = {"install_fade_presets"};
  CommandHost host(options);
  const auto lib = host.add_library();
  host.add_file(lib, "wind/gust.wav");
  // A body that throws while it holds the main catalogue connection.
  host.stand_in("install_fade_presets", [](run::Call call) -> ks_runtime::Task<Answer> {
    auto work = [state = call.state]() -> Outcome<std::string> {
      // Held as a local, so unwinding from the throw below gives it up.
      auto index = state->index();
      if (!index) return std::unexpected(index.error());
      throw std::runtime_error("boom");
    };
    co_return answer(co_await off_main(std::move(work)));
  });
  ks_core::log::ScopedCapture log;
  auto bad = host.send("install_fade_presets");
  auto good = host.send("list_folders", R"({"libraryIds":[]})");
  host.settle({bad, good});
  EXPECT_EQ(bad->answer, Answer::error(kInternal));
  EXPECT_TRUE(log.sink().contains(Level::warn, "kestrun::messages", "внутренняя ошибка команды"));
  EXPECT_EQ(good->answer.form, Answer::Form::json) << good->answer.text;
  // The connection is usable again afterwards.
  const Answer after = host.invoke("list_folders", R"({"libraryIds":[]})");
  ASSERT_EQ(after.form, Answer::Form::json) << after.text;
  // The same listing before and after means that the failed call changed nothing and left the
  // connection working.
  EXPECT_EQ(after, good->answer);
  EXPECT_NE(after.text.find("\"wind\""), std::string::npos) << after.text;
}

// Dialogs that stay open until the test answers them on the main thread.
class HeldDialogs final : public platform::Dialogs {
 public:
  // Keeps the callback instead of calling it, so the waiting command stays suspended until the
  // test answers.
  void show(platform::DialogRequest, Done done) override { held.push_back(std::move(done)); }
  std::vector<Done> held;  // main thread only
};

// With one pool thread and one worker, a dialog that occupied either would keep list_tags from
// finishing. ask therefore has to suspend the body, not block in it.
TEST(CommandFrame, AnOpenDialogHoldsNoPoolThread) {
  testing::HostOptions one;
  one.pool_threads = 1;
  one.workers = 1;
  one.stand_ins = {"copy_log"};
  CommandHost host(one);
  HeldDialogs dialogs;
  host.stand_in("copy_log", [&](run::Call call) -> ks_runtime::Task<Answer> {
    auto picked = co_await ask(call.app->main_thread(), dialogs, open_file(platform::DialogRequest::Language::en));
    if (!picked) co_return Answer::error(picked.error());
    co_return Answer::json(std::to_string(picked->paths.size()));
  });
  auto dialog = host.send("copy_log");
  // The dialog must be open before the next step; without this wait, list_tags could finish before
  // the dialog takes part, and the held list could still be empty.
  ASSERT_TRUE(host.loop().run_until([&] { return !dialogs.held.empty(); }));
  // With the dialog open, a catalogue command still gets the one pool thread and the one worker.
  EXPECT_EQ(host.invoke("list_tags").text, "[]");
  EXPECT_FALSE(dialog->done);
  // Called here on the main thread, it resumes the body, which answers the number of paths: two
  // give "2".
  dialogs.held.front()(platform::DialogResult{platform::DialogResult::Outcome::chosen, {"/a.wav", "/b.wav"}, 0});
  host.settle({dialog});
  EXPECT_EQ(dialog->answer, Answer::json("2"));
}

TEST(CommandFrame, AScriptedDialogAndAProgramStartRunEndToEnd) {
  using Outcome = platform::DialogResult::Outcome;
  struct Case {
    const char* name;
    platform::DialogResult scripted;
    Answer want;
    // The path with a space must arrive as one argument, which holds because the program is
    // started from a vector and not from a command line.
    std::vector<std::string> started;  // the argument vector, empty when nothing starts
  };
  const std::vector<Case> cases = {
      {"chosen", {Outcome::chosen, {"/snd/a b.wav"}, 0}, Answer::null(), {"xdg-open", "/snd/a b.wav"}},
      {"cancelled", {Outcome::cancelled, {}, 0}, Answer::null(), {}},
      {"nothing local",
       {Outcome::no_local_path, {}, 1},
       Answer::error(R"({"code":"app.pathUnreadable","params":{}})"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HostOptions options;
    options.stand_ins = {"copy_log"};
    CommandHost host(options);
    auto& sim = host.platform();
    // A body in the shape the folder and file commands take: ask, then hand the path on.
    host.stand_in("copy_log", [&](run::Call call) -> ks_runtime::Task<Answer> {
      auto filter = language_filter(&call.state->settings(), "Звук", "Sound", {"wav"});
      auto picked = co_await ask(call.app->main_thread(), sim.dialogs(), open_file(platform::DialogRequest::Language::en, std::move(filter)));
      if (!picked) co_return Answer::error(picked.error());
      // The outcome is checked before the paths are touched, since a cancelled or non-local result
      // has none and front would have nothing to return.
      if (picked->outcome == Outcome::cancelled) co_return Answer::null();
      if (picked->outcome == Outcome::no_local_path)
        co_return Answer::error(ks_core::UiMessage("app.pathUnreadable").wire());
      const auto started = sim.programs().start({"xdg-open", picked->paths.front().string()});
      co_return started ? Answer::null() : Answer::error(kInternal);
    });
    // Queued before the command is sent, because the simulated dialog answers from the queue.
    sim.sim_dialogs.queue(c.scripted);
    EXPECT_EQ(host.invoke("copy_log"), c.want);
    const auto shown = sim.sim_dialogs.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, platform::DialogRequest::Kind::file);
    ASSERT_TRUE(shown[0].filter);
    EXPECT_EQ(shown[0].filter->extensions, std::vector<std::string>{"wav"});
    const auto started = sim.sim_programs.started();
    if (c.started.empty()) EXPECT_TRUE(started.empty());
    else {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].argv, c.started);
    }
  }
}

// The store is read on each call, so a language changed between two dialogs shows in the next one.
// Without a store the English name is used.
TEST(Dialog, FilterNamesFollowTheLanguageReadAtOpening) {
  CommandHost host;
  auto& store = host.state().settings();
  ASSERT_TRUE(store.update([](settings::Settings& s) { s.language = settings::Language::ru; }));
  EXPECT_EQ(language_filter(&store, "Звук", "Sound", {}).name, "Звук");
  ASSERT_TRUE(store.update([](settings::Settings& s) { s.language = settings::Language::en; }));
  EXPECT_EQ(language_filter(&store, "Звук", "Sound", {}).name, "Sound");
  EXPECT_EQ(language_filter(nullptr, "Звук", "Sound", {"wav"}), (platform::FileFilter{"Sound", {"wav"}}));
}

// The folder for writing, the file to open and the glossary's files asked with an empty title bar.
TEST(Dialog, EveryDialogACommandOpensSaysWhatItAsksFor) {
  for (const auto language : {settings::Language::ru, settings::Language::en}) {
    CommandHost host;
    ASSERT_TRUE(host.state().settings().update([&](settings::Settings& s) { s.language = language; }));
    const auto lib = host.add_library("Lib");
    // Listed in the order they are invoked. The dialogs shown are matched to them by position, so
    // each command must open exactly one.
    const std::pair<const char*, std::string> commands[] = {
        {"add_library", "{}"},           {"choose_export_folder", "{}"},
        {"choose_external", "{}"},       {"glossary_import", "{}"},
        {"glossary_export", "{}"},       {"choose_library_cover", R"({"id":)" + std::to_string(lib) + "}"},
    };
    for (const auto& [command, args] : commands) (void)host.invoke(command, args);  // each cancelled
    const auto shown = host.platform().sim_dialogs.shown();
    ASSERT_EQ(shown.size(), std::size(commands));
    for (std::size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE(commands[i].first);
      // The check that follows looks for the bytes D0 and D1, with which UTF-8 begins the basic
      // Cyrillic letters; З, for example, is D0 97.
      EXPECT_FALSE(shown[i].title.empty());
      // A Russian title has Cyrillic letters, an English one none.
      EXPECT_EQ(shown[i].title.find("\xD0") != std::string::npos || shown[i].title.find("\xD1") != std::string::npos,
                language == settings::Language::ru)
          << shown[i].title;
    }
  }
}

// When the main loop no longer takes work, the dialog cannot be shown. ask must then return the
// internal error instead of waiting for a callback that will not come.
TEST(Dialog, AnEndedMainLoopAnswersInternal) {
  class Ended final : public ks_runtime::MainThread {
   public:
    // Refuses the closure without running it, as a loop that has ended does.
    bool post(std::move_only_function<void()>) override { return false; }
    [[nodiscard]] bool on_main_thread() const override { return false; }
  } ended;
  CommandHost host;
  HeldDialogs dialogs;
  // The host's own loop still runs the task; only the main thread passed to ask has ended.
  auto got = host.run_task(ask(ended, dialogs, choose_folders(platform::DialogRequest::Language::en)));
  EXPECT_EQ(got, (std::expected<platform::DialogResult, std::string>(std::unexpected(kInternal))));
}

}  // namespace
}  // namespace kestrun::commands
