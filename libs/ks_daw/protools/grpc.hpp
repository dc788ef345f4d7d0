// ks_daw/protools/grpc.hpp: the gRPC side of the live transport: the state it keeps between
// commands, opening the channel and sending one command. Only live.cpp and tests use it; the
// gRPC types stay in grpc.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ks_daw/error.hpp"
#include "ks_daw/protools/transport.hpp"
#include "ks_runtime/mutex.hpp"
#include "ks_runtime/task.hpp"

namespace ks_daw::protools::live::grpc {

struct Client;  // grpc.cpp: an open channel and the generated stub over it; shared by the calls on it

// What the transport remembers between commands, guarded by Link::lock.
struct State {
  std::shared_ptr<Client> client;  // absent at start and after a call ended in a gRPC error
  std::string session_id;          // empty until a RegisterConnection reply names one; never cleared
};

// A live transport's parts. `lock` is held while a channel is opened (so concurrent first
// commands wait for one channel), while the client and session id are copied, while a failed
// channel is dropped and while a new session id is stored; never during a call.
struct Link {
  std::string address;
  std::chrono::milliseconds timeout;
  ks_runtime::AsyncMutex lock;
  State state;
};

// gRPC's C++ library serves every callback call of the process (client and server) from one
// shared completion queue with its own threads, made when the first user comes and torn down when
// the last goes. Tearing it down and making it again, as dropping the only channel and reopening
// it does, frees its memory twice in this gRPC release. This keeps one user for the life of the
// process, so it is made once; the first call does the work, later ones nothing. Any thread.
void keep_callback_queue();

// The gRPC target ("127.0.0.1:31416", "[::1]:80") of an http URI with a host and an optional
// port (80 when absent) and no path beyond "/", or the Russian reason it is none.
[[nodiscard]] std::expected<std::string, std::string> target(std::string_view address);

// Connects to `address` and waits until the channel is ready. A refused or failed connection
// ends at once; only one that makes no progress waits `timeout`. Errors, all daw.notRunning:
// "некорректный адрес " + address + ": " + the reason (see target), or address + ": " + what
// went wrong. The wait runs on the blocking pool of the awaiting task's runtime.
[[nodiscard]] ks_runtime::Task<std::expected<std::shared_ptr<Client>, DawError>> open(
    std::string address, std::chrono::milliseconds timeout);

// Sends one command over link's channel, opening it first when there is none (under the lock).
// The call's deadline is the link's timeout, at least 15 s for CreateFadesBasedOnPreset.
// Results: the decoded response, whatever its status and error JSON (judged by checked);
// daw.badResponse "номер команды не помещается в заголовок" for an id above 2147483647, before
// anything is touched; open's errors; daw.notRunning with timeout_detail when the deadline
// passed (the channel stays); daw.notRunning name + ": " + the gRPC status for any other gRPC
// error, a reply above 4 MiB among them (the channel is dropped, the next command opens a new
// one); the same with "ответ не читается как Response" for a reply with neither header, body nor
// error list, which is how gRPC hands over bytes that are no Response. A RegisterConnection reply
// that passes checked and names a session id replaces the remembered one.
[[nodiscard]] ks_runtime::Task<transport::SendResult> send(Link& link, std::uint32_t command, std::string body);

}  // namespace ks_daw::protools::live::grpc
