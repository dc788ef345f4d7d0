#include "commands/daw.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_host.hpp"
#include "state/daw_adapter.hpp"
#include "contract/dto_results.hpp"
#include "ks_daw/mock/mock_daw.hpp"
#include "ks_runtime/clock.hpp"

namespace kestrun::commands {
namespace {

using nlohmann::json;
using run::Answer;
using testing::CommandHost;
using testing::HostOptions;

// The answer as JSON; it must be one (every workstation failure is a state, never an error).
json answered_state(const Answer& a) {
  EXPECT_EQ(a.form, Answer::Form::json) << a.text;
  return a.form == Answer::Form::json ? json::parse(a.text) : json();
}

std::string code_of(const json& wire_text) {
  if (!wire_text.is_string()) return "";
  return json::parse(wire_text.get<std::string>()).value("code", "");
}

TEST(GetDawState, MockModeAnswersTheDemoSessionAndRemembersIt) {
  CommandHost host;
  const Answer a = host.invoke("get_daw_state");
  const json state = answered_state(a);
  EXPECT_EQ(state["link"], "connected");
  EXPECT_EQ(state["sessionName"], "Kestrun Demo");
  EXPECT_EQ(state["sampleRate"], 48000);
  EXPECT_EQ(state["bitDepth"], 24);
  EXPECT_EQ(state["frameRate"], 25.0);
  EXPECT_EQ(state["targetTrack"], "SFX 3");
  EXPECT_EQ(state["cursor"], ks_daw::mock::kDemoCursor);
  EXPECT_EQ(state["selectionEnd"], ks_daw::mock::kDemoCursor);
  EXPECT_TRUE(state["error"].is_null());
  EXPECT_EQ(host.state().last_daw_state().to_json(), a.text);
  EXPECT_TRUE(host.events("main").empty());
}

TEST(GetDawState, CallsAtOnceAllAnswerTheSameState) {
  HostOptions options;
  options.workers = 4;
  CommandHost host(std::move(options));
  std::vector<std::shared_ptr<CommandHost::Pending>> pending;
  for (int i = 0; i < 6; ++i) pending.push_back(host.send("get_daw_state"));
  host.settle(pending);
  for (const auto& p : pending) EXPECT_EQ(p->answer, pending.front()->answer);
  EXPECT_EQ(answered_state(pending.front()->answer)["link"], "connected");
  EXPECT_EQ(host.state().last_daw_state().to_json(), pending.front()->answer.text);
}

// A mock workstation in a failure state, and what the page is told about it.
struct FailureCase {
  const char* name;
  ks_daw::mock::MockFailure failure;
  const char* link;
  const char* error_code;  // "" for no error text
};

class GetDawStateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GetDawStateFailure, AnswersAStateAndEmitsNothing) {
  const auto& c = GetParam();
  auto workstation = std::make_shared<ks_daw::mock::MockDaw>(std::make_shared<const ks_runtime::SteadyClock>());
  workstation->set_failure(c.failure);
  HostOptions options;
  options.daw = workstation;
  CommandHost host(std::move(options));
  // Opening the state made the link without reaching the workstation.
  EXPECT_TRUE(workstation->calls().empty());

  const Answer a = host.invoke("get_daw_state");
  const json state = answered_state(a);
  EXPECT_EQ(state["link"], c.link);
  EXPECT_EQ(code_of(state["error"]), c.error_code) << state.dump();
  EXPECT_TRUE(state["sessionName"].is_null());
  EXPECT_FALSE(workstation->calls().empty());
  EXPECT_EQ(host.state().last_daw_state().to_json(), a.text);
  EXPECT_TRUE(host.events("main").empty());
  EXPECT_TRUE(host.events("joystick").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Workstation, GetDawStateFailure,
    ::testing::Values(FailureCase{"closed", ks_daw::mock::Disconnected{}, "disconnected", "daw.notRunning"},
                      FailureCase{"no_session", ks_daw::mock::NoSession{}, "sessionClosed", ""},
                      FailureCase{"old_host", ks_daw::mock::OldVersion{{2024, 10, 0}}, "error", "daw.oldVersion"}),
    [](const auto& p) { return std::string(p.param.name); });

// Whether something accepts connections on the scripting service's port of this machine.
bool ptsl_port_taken() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(31416);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
  ::close(fd);
  return taken;
}

TEST(GetDawState, ProToolsClosedAnswersDisconnectedWithTheErrorText) {
  if (ptsl_port_taken()) GTEST_SKIP() << "something listens on 127.0.0.1:31416";
  HostOptions options;
  options.daw = daw::adapter(false, "/nonexistent");  // the live adapter
  CommandHost host(std::move(options));
  const Answer a = host.invoke("get_daw_state");
  const json state = answered_state(a);
  EXPECT_EQ(state["link"], "disconnected");
  EXPECT_EQ(code_of(state["error"]), "daw.notRunning") << state.dump();
  EXPECT_EQ(host.state().last_daw_state().to_json(), a.text);
  EXPECT_TRUE(host.events("main").empty());
}

}  // namespace
}  // namespace kestrun::commands
