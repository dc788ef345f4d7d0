/*
 * Passes each command to grpc::send on a Link held by pointer, so moving the transport leaves the
 * Link at its address.
 */
#include "ks_daw/protools/live.hpp"

#include <utility>

#include "ks_daw/protools/grpc.hpp"

namespace ks_daw::protools::live {

LiveTransport::LiveTransport(std::string address, std::chrono::milliseconds timeout)
    : link_(std::make_unique<grpc::Link>(std::move(address), timeout)) {}
// Defined here, where Link is complete: unique_ptr cannot delete the type that live.hpp merely
// declares.
LiveTransport::~LiveTransport() = default;
LiveTransport::LiveTransport(LiveTransport&&) noexcept = default;
LiveTransport& LiveTransport::operator=(LiveTransport&&) noexcept = default;

// link_ must not be null, which rules out a moved-from transport.
ks_runtime::Task<transport::SendResult> LiveTransport::send(std::uint32_t command, std::string body) {
  return grpc::send(*link_, command, std::move(body));
}

const std::string& LiveTransport::address() const noexcept { return link_->address; }
std::chrono::milliseconds LiveTransport::timeout() const noexcept { return link_->timeout; }

}  // namespace ks_daw::protools::live
