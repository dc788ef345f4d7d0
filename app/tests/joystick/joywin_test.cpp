// The joystick window over simulated windows, through the command host and the program's window-event
// routing: what is stored, emitted and started when it opens and each way it closes.
#include "joystick/joywin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "clock_pusher.hpp"
#include "command_host.hpp"
#include "contract/messages.hpp"
#include "joystick/focus.hpp"
#include "ks_core/log.hpp"
#include "start/run.hpp"

namespace {

using kestrun::testing::CommandHost;
using kestrun::testing::HostOptions;
using nlohmann::json;
namespace joywin = kestrun::joywin;
namespace focus = kestrun::focus;

HostOptions options(std::string settings_json = {}) {
  HostOptions o;
  o.playback = false;
  o.settings_json = std::move(settings_json);
  return o;
}

class Palette : public ::testing::Test {
 protected:
  Palette() { joywin::POSITION.clear(); }
  ~Palette() override {
    joywin::stop_watching();
    joywin::POSITION.clear();
  }

  // A host with the program's routing of window events, as the set-up connects it.
  static std::unique_ptr<CommandHost> start(std::string settings_json = {}) {
    auto host = std::make_unique<CommandHost>(options(std::move(settings_json)));
    kestrun::platform::WindowSpec main;
    main.label = "main";
    EXPECT_TRUE(host->platform().sim_windows.create(main));
    kestrun::run::connect_window_events(host->app(), host->platform().windows(),
                                        [h = host.get()] { return h->state_ptr(); });
    return host;
  }
  CommandHost& host() { return *host_; }
  kestrun::platform::sim::SimWindows& windows() { return host_->platform().sim_windows; }
  // The settings' writer has saved what the window handed it (and sent its events).
  void written() { EXPECT_TRUE(host_->state().settings().flush(std::chrono::steady_clock::now() + std::chrono::seconds(10))); }
  std::string settings_text() {
    written();
    std::ifstream in(host_->data_dir() / "settings.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  json stored() {
    const std::string text = settings_text();
    return text.empty() ? json() : json::parse(text)["joystickWindow"];
  }
  // The payloads of "joystick://window", in order.
  std::vector<std::string> window_events() {
    std::vector<std::string> out;
    for (const auto& e : host_->events("main"))
      if (e.name == "joystick://window") out.push_back(e.payload);
    return out;
  }
  std::size_t settings_events() {
    written();
    std::size_t n = 0;
    for (const auto& e : host_->events("main"))
      if (e.name == "settings://changed") ++n;
    return n;
  }
  std::string toggle() {
    const auto a = host_->invoke("toggle_joystick_window");
    return a.form == kestrun::run::Answer::Form::json ? a.text : "error " + a.text;
  }
  // Lets the main loop run until the watcher has ended (it ends without posting anything).
  bool watcher_ends() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (joywin::watching()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      (void)host_->loop().run_until([] { return true; });
      std::this_thread::yield();
    }
    return true;
  }

  std::unique_ptr<CommandHost> host_ = start();
};

TEST_F(Palette, DefaultsOpenNothingAndTogglingOpensThenCloses) {
  EXPECT_FALSE(windows().exists("joystick"));
  EXPECT_FALSE(host().state().settings().get().joystick_window.open);

  EXPECT_EQ(toggle(), "true");
  ASSERT_TRUE(windows().exists("joystick"));
  EXPECT_EQ(stored(), json::parse(R"({"open": true, "x": null, "y": null})"));
  EXPECT_EQ(window_events(), std::vector<std::string>{"true"});
  EXPECT_EQ(settings_events(), 1U);
  EXPECT_TRUE(host().state().watch_joystick.load());
  EXPECT_TRUE(joywin::watching());
  EXPECT_TRUE(windows().tracks_pointer("joystick"));
  // Shown without taking the keyboard from the window that had it.
  EXPECT_FALSE(windows().focused("joystick"));

  // A second open finds it: no second window, watcher or event.
  const int built = windows().created();
  ASSERT_TRUE(joywin::open(host().app(), host().state_ptr()));
  EXPECT_EQ(windows().created(), built);
  EXPECT_EQ(window_events().size(), 1U);
  EXPECT_EQ(settings_events(), 1U);

  EXPECT_EQ(toggle(), "false");
  EXPECT_FALSE(windows().exists("joystick"));
  EXPECT_EQ(stored(), json::parse(R"({"open": false, "x": null, "y": null})"));
  EXPECT_EQ(window_events(), (std::vector<std::string>{"true", "false"}));
  EXPECT_FALSE(host().state().watch_joystick.load());
  EXPECT_FALSE(joywin::watching());
  EXPECT_EQ(host().invoke("joystick_window_open").text, "false");
}

TEST_F(Palette, TheWindowIsAnUnfocusedPaletteOnTopOfEverything) {
  ASSERT_EQ(toggle(), "true");
  const auto spec = windows().spec("joystick");
  ASSERT_TRUE(spec);
  // The title follows the language (the table below); the system's here, with no settings file.
  EXPECT_EQ(spec->page, "index.html");
  EXPECT_EQ(std::pair(spec->width, spec->height), std::pair(184, 284));
  EXPECT_FALSE(spec->x || spec->y);
  EXPECT_TRUE(spec->keep_above && spec->sticky && spec->decorated);
  EXPECT_FALSE(spec->takes_focus || spec->resizable || spec->minimisable || spec->maximisable);
  EXPECT_EQ(spec->background, 0x0c0d10U);
}

TEST(PaletteSpec, TitleAndPositionFollowTheSettings) {
  struct Case {
    const char* what;
    std::optional<kestrun::settings::Settings> stored;
    const char* title;
    std::optional<int> x, y;
  };
  auto with = [](auto change) {
    kestrun::settings::Settings s;
    change(s);
    return std::optional(s);
  };
  const Case cases[] = {
      {"settings unreadable", std::nullopt, "Джойстик", {}, {}},
      {"russian, no position", with([](auto&) {}), "Джойстик", {}, {}},
      {"english, both", with([](auto& s) {
         s.language = kestrun::settings::Language::en;
         s.joystick_window.x = 100.4;
         s.joystick_window.y = -20.6;
       }),
       "Joystick", 100, -21},
      // Half a position is none: the window manager places it.
      {"only x", with([](auto& s) { s.joystick_window.x = 5.0; }), "Джойстик", {}, {}},
      {"only y", with([](auto& s) { s.joystick_window.y = 5.0; }), "Джойстик", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto spec = joywin::palette(c.stored);
    EXPECT_EQ(spec.label, "joystick");
    EXPECT_EQ(spec.title, c.title);
    EXPECT_EQ(spec.x, c.x);
    EXPECT_EQ(spec.y, c.y);
  }
}

// The title once stayed in the language the window opened in until a restart.
TEST_F(Palette, TheTitleFollowsALiveLanguageSwitch) {
  host_.reset();
  host_ = start(R"({"language": "en"})");
  ASSERT_EQ(toggle(), "true");
  const auto title = [&] { return windows().spec("joystick").value_or(kestrun::platform::WindowSpec{}).title; };
  ASSERT_EQ(title(), "Joystick");
  for (const std::string language : {"ru", "en", "ru"}) {
    SCOPED_TRACE(language);
    const auto saved = host().invoke("save_settings", json{{"settings", {{"language", language}}}}.dump());
    ASSERT_EQ(saved.form, kestrun::run::Answer::Form::json) << saved.text;
    const std::string wanted = language == "en" ? "Joystick" : "Джойстик";
    EXPECT_TRUE(host().loop().run_until([&] { return title() == wanted; })) << title();
  }
  // Closed, the switch has nothing to change; the next opening takes the stored language.
  ASSERT_EQ(toggle(), "false");
  ASSERT_EQ(host().invoke("save_settings", R"({"settings": {"language": "en"}})").form, kestrun::run::Answer::Form::json);
  (void)host().loop().run_until([] { return true; });
  EXPECT_FALSE(windows().exists("joystick"));
  ASSERT_EQ(toggle(), "true");
  EXPECT_EQ(title(), "Joystick");
}

// Each way of closing, after a move on a screen of scale 2: the move itself writes nothing; the
// close stores the position, and whether the window counts as open for the next start.
TEST_F(Palette, AMoveIsStoredByTheNextCloseWhicheverItIs) {
  enum class Close { toggle, button, main_window };
  struct Case {
    const char* what;
    Close how;
    bool stored_open;
    std::vector<std::string> events;  // of "joystick://window"
  };
  const Case cases[] = {
      {"toggle", Close::toggle, false, {"true", "false"}},
      {"its close button", Close::button, false, {"true", "false"}},
      {"the main window closing", Close::main_window, true, {"true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    joywin::POSITION.clear();
    host_.reset();  // one host at a time: each sets the data folder's variable
    host_ = start();
    windows().set_scale(2.0);
    ASSERT_EQ(toggle(), "true");
    const std::size_t settings_before = settings_events();
    const std::string file_before = settings_text();

    windows().move("joystick", {200, 100});
    EXPECT_EQ(joywin::POSITION.get(), std::pair(100.0, 50.0));
    EXPECT_EQ(settings_text(), file_before);
    EXPECT_EQ(settings_events(), settings_before);

    switch (c.how) {
      case Close::toggle: ASSERT_EQ(toggle(), "false"); break;
      case Close::button: windows().request_close("joystick"); break;
      case Close::main_window: windows().request_close("main"); break;
    }
    EXPECT_FALSE(windows().exists("joystick"));
    EXPECT_FALSE(joywin::watching());
    EXPECT_EQ(stored(), (json{{"open", c.stored_open}, {"x", 100.0}, {"y", 50.0}}));
    EXPECT_EQ(window_events(), c.events);
    EXPECT_EQ(host().state().watch_joystick.load(), c.how == Close::main_window);
  }
}

// The main window closing stores the palette as open; a program started over that file reopens
// it where it stood, and the set-up's opening is the ordinary one.
TEST_F(Palette, ARestartOpensItWhereItWas) {
  ASSERT_EQ(toggle(), "true");
  windows().move("joystick", {300, 240});
  windows().request_close("main");
  const std::string file = settings_text();
  ASSERT_EQ(stored(), (json{{"open", true}, {"x", 300.0}, {"y", 240.0}}));

  joywin::POSITION.clear();
  host_.reset();
  host_ = start(file);
  ASSERT_TRUE(host().state().settings().get().joystick_window.open);
  ASSERT_TRUE(joywin::open(host().app(), host().state_ptr()));
  const auto spec = windows().spec("joystick");
  ASSERT_TRUE(spec);
  EXPECT_EQ(std::pair(spec->x, spec->y), std::pair(std::optional(300), std::optional(240)));
  EXPECT_EQ(joywin::POSITION.get(), std::pair(300.0, 240.0));
  EXPECT_EQ(window_events(), std::vector<std::string>{"true"});
}

TEST_F(Palette, AFailingBuildAnswersWindowFailedAndStoresNothing) {
  ks_core::log::ScopedCapture log;
  windows().fail_next_create();
  EXPECT_EQ(toggle(), "error " + kestrun::messages::msg("app.windowFailed").wire());
  EXPECT_FALSE(windows().exists("joystick"));
  EXPECT_EQ(settings_text(), "");
  EXPECT_TRUE(host().events("main").empty());
  EXPECT_FALSE(host().state().watch_joystick.load());
  EXPECT_FALSE(joywin::watching());
  EXPECT_TRUE(log->contains(ks_core::log::Level::warn, joywin::kLogTarget, "окно «Джойстик» не открылось"));
  EXPECT_EQ(toggle(), "true");  // the next build succeeds
}

// The watcher notes the program in front on the main thread, and once the window is gone (here
// destroyed with no handler told) it ends within one period.
TEST_F(Palette, TheWatcherNotesTheFrontProgramAndEndsWithTheWindow) {
  host().platform().sim_workspace.set_front(4242);
  focus::FRONT.store(0);
  ASSERT_EQ(toggle(), "true");
  ASSERT_TRUE(host().loop().run_until([] { return focus::FRONT.load() == 4242; }));
  host().platform().sim_workspace.set_front(4343);
  host().wait_clock().advance(joywin::kFrontEvery);
  ASSERT_TRUE(host().loop().run_until([] { return focus::FRONT.load() == 4343; }));
  ASSERT_TRUE(joywin::watching());

  windows().close("joystick");
  host().wait_clock().advance(joywin::kFrontEvery);
  EXPECT_TRUE(watcher_ends());
  focus::FRONT.store(0);
}

// For the thread checker: the watcher turning as fast as the clock lets it while the window opens,
// closes and goes with the main window.
TEST_F(Palette, TheWatcherKeepsOutOfTheWayOfTogglesAndTheMainWindowClosing) {
  kestrun::testing::ClockPusher pusher(host().wait_clock());
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(toggle(), "true");
    (void)host().loop().run_until([] { return true; });
    if (round % 2 == 0) {
      ASSERT_EQ(toggle(), "false");
    } else {
      joywin::on_main_closing(host().app(), host().state_ptr());
      EXPECT_FALSE(windows().exists("joystick"));
    }
    EXPECT_FALSE(joywin::watching());
  }
  written();
  EXPECT_TRUE(host().state().settings().get().joystick_window.open);  // the last round's main closing
}

}  // namespace
