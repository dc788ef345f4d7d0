// The audition commands that hand a setting to the playback controller, through the dispatcher.
#include "commands/audition.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "audition/playback.hpp"
#include "contract/dispatch.hpp"
#include "contract/dto_results.hpp"
#include "contract/ipc.hpp"
#include "dispatch_fake_app.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_index/history/history.hpp"
#include "ks_playback/virtual_host.hpp"
#include "ks_runtime/runtime.hpp"
#include "state/state.hpp"
#include "wave_file.hpp"

namespace {

namespace run = kestrun::run;
using kestrun::state::AppState;
using ks_playback::output::VirtualDevice;
using ks_playback::output::VirtualHost;

// The controller is started with references to the clock and the emitter and a share in the host,
// so these members stand before state and have to outlive it. Each test calls open_state first and
// then call.
class AuditionCommands : public ::testing::Test {
 protected:
  ks_core::testing::TempDir dir;
  kestrun::timed_queue::ManualWaitClock clock;
  kestrun::ipc::RecordingEmitter events;
  std::shared_ptr<VirtualHost> host = std::make_shared<VirtualHost>(
      std::vector{VirtualDevice{7, "uid-speakers", "Колонки", {48000, 2, ks_playback::output::SampleFormat::f32}}});
  kestrun::testing::FakeApp app;
  run::Bodies bodies;
  std::unique_ptr<ks_runtime::Runtime> runtime = std::make_unique<ks_runtime::Runtime>();
  std::shared_ptr<AppState> state;

  AuditionCommands() { run::register_bodies(bodies); }
  ~AuditionCommands() override {
    // Left to themselves, members go in reverse order of declaration, which would drop state
    // before runtime. The explicit resets turn that round, so the runtime goes while the state
    // still exists.
    runtime.reset();
    state.reset();  // joins the controller before the clock, host and emitter go
  }

  // Has to run before call, because state starts out null and is passed on in the Context. Without
  // a controller the state gets a default-constructed Playback instead of a started one.
  void open_state(bool with_controller) {
    state = AppState::open(dir.path(), false, {}, nullptr,
                           with_controller ? kestrun::playback::Playback::start(events, host, clock)
                                           : kestrun::playback::Playback());
  }

  run::Answer call(std::string command, std::string args) {
    std::optional<run::Answer> got;
    // The reply lambda writes to a local by reference, so the answer has to come before this
    // function returns. If none came, the "no answer" error below makes the caller's comparison
    // fail.
    run::Message m{std::move(command), std::move(args), "main", nullptr, [&](run::Answer a) { got = std::move(a); }};
    EXPECT_TRUE(run::invoke_handler(run::Context{bodies, app, *runtime, state}, std::move(m)));
    return got.value_or(run::Answer::error("no answer"));
  }
};

TEST_F(AuditionCommands, ListenProcessingSendsBothFlagsToTheController) {
  open_state(true);
  EXPECT_EQ(call("set_listen_processing", R"({"swapLr":true,"reverse":true})"), run::Answer::null());
  // Reverse reached the controller: a play from 0 starts at the file's last frame.
  const auto path = dir / "a.wav";
  kestrun::testing::write_wav(path, 3000);
  ASSERT_TRUE(state->playback().play(1, path, 0, ks_core::channels::ChannelPick{{0}, false}));
  // The events are read only once the controller is idle, otherwise the position might not have
  // been sent yet.
  state->playback().wait_idle();
  const auto sent = events.sent();
  ASSERT_FALSE(sent.empty());
  // The file has 3000 frames, so a reversed play asked to start at 0 reports position 3000.
  // Without the flag it would not start from the end.
  EXPECT_EQ(sent.back().payload, (kestrun::dto::PlaybackPosition{1, 3000, true, false}.to_json()));
}

TEST_F(AuditionCommands, ListenProcessingWithoutAControllerAnswersUnavailable) {
  open_state(false);
  EXPECT_EQ(call("set_listen_processing", R"({"swapLr":false,"reverse":true})"),
            run::Answer::error(ks_core::UiMessage("app.playbackUnavailable").wire()));
}

}  // namespace
