// ks_daw/protools/live.hpp: the transport that reaches the running Pro Tools over its local
// scripting service (one unary gRPC call per command). The application builds one with
// "http://127.0.0.1:31416" and 5 s and hands it to the live adapter, which sends through
// send_timed. The channel is opened by the first command, kept while calls succeed or only time
// out, and reopened by the command after one that ended in a gRPC error, so a Pro Tools that was
// closed is noticed at once and found again when it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ks_daw/protools/transport.hpp"
#include "ks_runtime/task.hpp"

namespace ks_daw::protools::live {

namespace grpc {
struct Link;  // grpc.hpp
}

class LiveTransport {
 public:
  // `address`: a URI of scheme http with host and port. `timeout`: the limit of each call and of
  // making a connection. Nothing is connected here.
  LiveTransport(std::string address, std::chrono::milliseconds timeout);
  ~LiveTransport();
  LiveTransport(LiveTransport&&) noexcept;
  LiveTransport& operator=(LiveTransport&&) noexcept;

  // One command: grpc::send. Any number may run at once, from any tasks, sharing one
  // connection. The transport must outlive the returned task; a call abandoned by cancelling
  // its task is cancelled at the service and its late answer dropped.
  [[nodiscard]] ks_runtime::Task<transport::SendResult> send(std::uint32_t command, std::string body);

  [[nodiscard]] const std::string& address() const noexcept;
  [[nodiscard]] std::chrono::milliseconds timeout() const noexcept;

 private:
  std::unique_ptr<grpc::Link> link_;
};

static_assert(transport::PtslTransport<LiveTransport>);

}  // namespace ks_daw::protools::live
