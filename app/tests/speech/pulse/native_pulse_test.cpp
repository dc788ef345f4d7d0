// Voice input on the machine's own services: the private PulseAudio server of the ks_pulse
// fixture (PULSE_SERVER), its null sink's monitor as the default source, speech made with espeak-ng
// and played into the sink, pocketsphinx with the installed US English model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dispatch_fake_app.hpp"
#include "ks_core/testing/tools.hpp"
#include "platform/linux/speech.hpp"
#include "scoped_env.hpp"
#include "speech/ear.hpp"
#include "speech/native.hpp"
#include "speech/sim_capture.hpp"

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

  testing::FakeApp app;
  std::unique_ptr<platform::speech::SpeechServices> services = platform::linux_os::make_speech_services();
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
