// Voice input on the machine's own services: the private PulseAudio server of the ks_pulse
// fixture (PULSE_SERVER), its null sink's monitor as the default source, speech made with espeak-ng
// and played into the sink, pocketsphinx with the installed US English model (and, where a test
// writes one, a catalogue's own words as the model it prefers).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch_fake_app.hpp"
#include "ks_core/filter.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/tools.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/scan/scan.hpp"
#include "platform/linux/speech.hpp"
#include "scan/voice_vocabulary.hpp"
#include "scoped_env.hpp"
#include "speech/ear.hpp"
#include "speech/native.hpp"
#include "speech/sim_capture.hpp"
#include "wave_file.hpp"

namespace kestrun::speech::native {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

class NativePulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "runs under the ks_pulse fixture";
    ASSERT_TRUE(run("pactl set-default-source ks_s16.monitor"));
    reset_for_tests();
    hook_up({nullptr, &capture, {}});  // the steady clock: the ticker runs in real time
  }
  void TearDown() override {
    // The close goes through the loop; then the listening's threads see their slot gone.
    (void)app.loop().run_until([] { return true; });
    reset_for_tests();
    // A ticker looks at its slot every 50 ms.
    EXPECT_TRUE(ks_test::wait_until([] { return threads_alive() == 0; }));
    hook_up({});
  }

  Strings heard() { return testing::speech_lines(app.recorded().sent()); }
  bool heard_kind(std::string_view kind) {
    for (const auto& l : heard())
      if (l.starts_with(kind)) return true;
    return false;
  }
  bool wait_for(std::string_view kind, std::chrono::seconds limit = 30s) {
    return app.loop().run_until([&] { return heard_kind(kind); }, limit);
  }

  // The final text of one listening to `wav` played into the default source.
  std::string hear(const std::filesystem::path& wav) {
    const std::size_t before = heard().size();
    const auto since = [&](std::string_view kind) {
      const Strings all = heard();
      for (std::size_t i = before; i < all.size(); ++i)
        if (all[i].starts_with(kind)) return true;
      return false;
    };
    speech::start(app, "en", false);
    if (!app.loop().run_until([&] { return since("listening") || since("error"); }, 20s)) return "(no listening)";
    if (!run("paplay --device=ks_s16 '" + wav.string() + "'")) return "(paplay failed)";
    speech::stop(app, false);
    if (!app.loop().run_until([&] { return since("stopped"); }, 30s)) return "(not stopped)";
    const Strings all = heard();
    std::string final_text;
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].starts_with("final:")) final_text = all[i].substr(6);
      if (all[i].starts_with("error")) return "(" + all[i] + ")";
    }
    return final_text;
  }

  testing::FakeApp app;
  std::filesystem::path catalogue_model;  // the model the recognizer prefers; empty: none
  std::unique_ptr<platform::speech::SpeechServices> services =
      platform::linux_os::make_speech_services(platform::linux_os::kEnglishModel, [this] { return catalogue_model; });
  NativeCapture capture{*services};
};

TEST_F(NativePulse, HearsSpeechPlayedIntoTheDefaultSource) {
  const auto wav = std::filesystem::temp_directory_path() / ("ks_speech_" + std::to_string(::getpid()) + ".wav");
  ASSERT_TRUE(run("espeak-ng -v en-us -s 140 -w '" + wav.string() + "' 'open the door'"));

  speech::start(app, "en", false);
  ASSERT_TRUE(wait_for("listening", 20s));
  ASSERT_EQ(heard().front(), "listening") << heard().front();
  // Plays in real time; meanwhile the capture and the recognizer work on their own threads.
  ASSERT_TRUE(run("paplay --device=ks_s16 '" + wav.string() + "'"));
  std::filesystem::remove(wav);
  speech::stop(app, false);
  ASSERT_TRUE(wait_for("stopped"));

  const Strings got = heard();
  bool text = false;
  for (const auto& l : got) {
    const auto colon = l.find(':');
    if ((l.starts_with("partial:") || l.starts_with("final:")) && !blank(l.substr(colon + 1))) text = true;
  }
  std::string all;
  for (const auto& l : got) all += l + " | ";
  RecordProperty("heard", all);
  EXPECT_TRUE(text) << all;
  EXPECT_EQ(got.back(), "stopped") << all;
  for (const auto& l : got) EXPECT_FALSE(l.starts_with("error")) << all;
}

// The general model alone heard "door" as "ar" and "rain" as "are you": 2 of these 15 spoken
// queries found their sounds. Fifteen queries of a small library (ten words, five pairs; two
// voices, two speeds), each searched as heard; with the catalogue's words as a unigram model 9 of
// 15 did, with its grammar, the whole-utterance decode and 16 Gaussians scored 14 (three runs; the
// threshold leaves one for the lead-in silence, which varies with paplay's start).
TEST_F(NativePulse, SpokenQueriesFindTheirSoundsWithTheCataloguesWords) {
  struct Spoken {
    const char* query;
    const char* finds;  // the name of a file the query's search must list
  };
  const Spoken spoken[] = {
      {"door", "Door Wood Close"},     {"rain", "Rain Heavy Roof"},
      {"thunder", "Thunder Rumble Distant"}, {"glass", "Glass Break Bottle"},
      {"engine", "Engine Truck Idle"}, {"footsteps", "Footsteps Gravel Walk"},
      {"wind", "Wind Howl Storm"},     {"explosion", "Explosion Large Debris"},
      {"dog", "Dog Bark Small"},       {"bell", "Bell Church Toll"},
      {"door slam", "Door Slam Metal"}, {"car horn", "Car Horn Honk"},
      {"water splash", "Water Splash Pool"}, {"gun shot", "Gun Shot Pistol"},
      {"crowd cheer", "Crowd Cheer Stadium"},
  };
  // Beside the queries' own files, some that share their words.
  const char* others[] = {"Door Creak Old", "Car Engine Start", "Water Drip Cave", "Crowd Murmur Cafe",
                          "Metal Impact Heavy", "Bird Chirp Morning"};
  const ks_core::testing::TempDir data;
  const auto root = data.path() / "Library";
  for (const auto& s : spoken) kestrun::testing::write_wav(root / (std::string(s.finds) + ".wav"), 4800);
  for (const char* name : others) kestrun::testing::write_wav(root / (std::string(name) + ".wav"), 4800);
  auto index = ks_index::db::Index::open(data.path());
  ASSERT_TRUE(index) << index.error().display();
  struct NoProgress final : ks_index::scan::ProgressSink {
    void report(ks_index::scan::Progress) override {}
  } quiet;
  const auto scanned = index->scan_library(root, {}, quiet);
  ASSERT_TRUE(scanned) << scanned.error().display();
  ASSERT_EQ(scanned->added, std::size(spoken) + std::size(others));
  const auto written = scan::voice_vocabulary::write(data.path(), platform::linux_os::english_dictionary());
  ASSERT_TRUE(written) << written.error();
  catalogue_model = scan::voice_vocabulary::model_file(data.path());

  const char* voices[] = {"en-us", "en-us+m3"};
  const int speeds[] = {130, 170};
  int found = 0;
  std::string report;
  for (std::size_t i = 0; i < std::size(spoken); ++i) {
    const char* voice = voices[i % 2];
    const int speed = speeds[(i / 2) % 2];
    const auto wav = data.path() / ("query" + std::to_string(i) + ".wav");
    ASSERT_TRUE(run("espeak-ng -v " + std::string(voice) + " -s " + std::to_string(speed) + " -w '" + wav.string() +
                    "' '" + spoken[i].query + "'"));
    const std::string text = hear(wav);
    ks_core::filter::FilterSet filter;
    filter.query = text;
    const auto result =
        index->search_sorted(filter, ks_index::search::SortBy::relevance, ks_index::search::SortDir::desc, 50, 0);
    bool hit = false;
    if (result && !blank(text))
      for (const auto& row : result->rows) hit = hit || row.name == spoken[i].finds;
    found += hit ? 1 : 0;
    report += std::string(spoken[i].query) + " (" + voice + " " + std::to_string(speed) + ") -> \"" + text + "\"" +
              (hit ? " found" : " missed") + "\n";
  }
  RecordProperty("found", found);
  RecordProperty("heard", report);
  EXPECT_GE(found, 13) << report;
  std::cout << "spoken queries found: " << found << " of " << std::size(spoken) << "\n" << report;
}

TEST_F(NativePulse, RussianHasNoRecognizer) {
  speech::start(app, "ru", false);
  ASSERT_TRUE(wait_for("error", 20s));
  EXPECT_EQ(heard().size(), 1u);
  EXPECT_TRUE(heard().front().starts_with("error:unsupported")) << heard().front();
}

TEST_F(NativePulse, NoSoundServerFailsWithLibpulsesText) {
  const testing::ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/ks_pulse/native");
  speech::start(app, "en", false);
  ASSERT_TRUE(wait_for("error", 20s));
  const Strings got = heard();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.front().starts_with("error:failed:")) << got.front();
  EXPECT_GT(got.front().size(), std::string("error:failed:").size()) << got.front();
}

TEST_F(NativePulse, AMissingModelIsNoOnDeviceModel) {
  auto missing = platform::linux_os::make_speech_services("/nonexistent/pocketsphinx/en-us");
  auto refused = missing->recognizer("en-US");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().why, platform::speech::Unfit::no_on_device_model);
  EXPECT_NE(refused.error().detail.find("/nonexistent/pocketsphinx/en-us"), std::string::npos);
}

}  // namespace
}  // namespace kestrun::speech::native
