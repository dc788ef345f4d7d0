// ks_daw/tests/fake_ptsl.hpp: a stand-in for the Pro Tools scripting service, for tests of the
// live transport, the adapter and the app. A real gRPC server in this process on 127.0.0.1 and an
// ephemeral port, answering each command as the test scripted it, and recording what arrived.
//
//   ks_daw::testing::FakePtsl fake;
//   fake.reply(70, {.body = R"({"session_id":"s-1"})"});
//   ks_daw::protools::live::LiveTransport t(fake.address(), std::chrono::seconds(5));
//
// All members may be called from any thread. Waits are bounded (20 s) and return false when the
// bound passed, so a broken test fails instead of hanging.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ks_daw::testing {

class FakePtsl {
 public:
  // The reply header; each field is sent as given (0 and negatives too).
  struct Header {
    std::int32_t status = 3;  // Completed
    std::int32_t version = 2025;
    std::int32_t minor = 6;
    std::int32_t revision = 0;
  };
  struct Reply {
    std::string body = "{}";                  // response_body_json
    std::string errors{};                     // response_error_json
    std::optional<Header> header = Header{};  // none: the response carries no header
    std::optional<int> grpc_code{};           // end the call with this gRPC status code (message: body) instead
    std::optional<std::string> raw{};         // these bytes as the whole reply message instead of a Response
    std::chrono::milliseconds delay{0};       // real time before the answer
    bool hold = false;                        // answer only at release(), unless cancelled first
    bool drop = false;                        // do not answer: close every connection, then listen again
  };
  // One call as it arrived.
  struct Received {
    bool has_header = false;
    std::int32_t command = 0;
    std::string task_id;
    std::int32_t version = 0;
    std::string session_id;
    std::int32_t version_minor = 0;
    std::int32_t version_revision = 0;
    std::string versioned_request_header_json;
    std::string body;
    std::optional<std::chrono::milliseconds> deadline;  // time left to the client's deadline on arrival
    std::string peer;                                   // the client connection
    bool cancelled = false;                             // the client gave up before the answer
  };

  // Listens at once. Unscripted commands get Reply{} (Completed, "{}", host 2025.6.0).
  FakePtsl();
  ~FakePtsl();
  FakePtsl(const FakePtsl&) = delete;
  FakePtsl& operator=(const FakePtsl&) = delete;

  [[nodiscard]] std::string address() const;  // "http://127.0.0.1:" + port
  [[nodiscard]] std::uint16_t port() const;

  // The standing reply to a command, for every later call of it.
  void reply(std::int32_t command, Reply r);
  // A reply for the next call of the command only; queued ones go first, in order.
  void reply_once(std::int32_t command, Reply r);

  [[nodiscard]] std::vector<Received> received() const;
  [[nodiscard]] std::vector<std::int32_t> commands() const;  // the received calls' command ids, in order
  // Client connections that carried a call, since construction (restarts included).
  [[nodiscard]] std::size_t connections() const;
  [[nodiscard]] std::size_t held() const;       // calls waiting for release() or their delay
  [[nodiscard]] std::size_t cancelled() const;  // calls the client cancelled before the answer

  void release();  // answers every held call now
  [[nodiscard]] bool wait_received(std::size_t n) const;
  [[nodiscard]] bool wait_held(std::size_t n) const;
  [[nodiscard]] bool wait_cancelled(std::size_t n) const;
  // Until n drops have closed their connections and the fake listens again.
  [[nodiscard]] bool wait_dropped(std::size_t n) const;

  // Stops listening and closes every connection; calls in flight end for their clients, later
  // connects are refused. Harmless when already refusing.
  void refuse();
  // Listens again on the same port; false when the port could not be taken back.
  [[nodiscard]] bool restart();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ks_daw::testing
