#include "ks_daw/protools/grpc.hpp"

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_daw/protools/bodies.hpp"
#include "ks_daw/protools/commands.hpp"
#include "ks_daw/protools/parse.hpp"
#include "ks_runtime/blocking.hpp"
#include "ks_runtime/bridge.hpp"
#include "ptsl.grpc.pb.h"

namespace ks_daw::protools::live {

namespace generated = ::ptsl;

namespace grpc {

struct Client {
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<generated::PTSL::Stub> stub;
};

namespace {

constexpr std::string_view kLogTarget = "ks_daw::protools::live::grpc";
// The version this client presents itself as in every request header: 2026.4.0.
constexpr std::int32_t kVersion = 2026;
constexpr std::int32_t kVersionMinor = 4;
// The largest reply taken. The largest real one, the edit lists of the selected tracks as text,
// runs to about 80 bytes a clip: a megabyte or so for a dense reel. A bigger reply ends the
// call with a gRPC status (RESOURCE_EXHAUSTED) before any of it is read.
constexpr int kMaxReply = 4 * 1024 * 1024;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The characters of a host name or IPv4 address (unreserved and sub-delims); "%" is checked apart.
bool is_host_char(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::string status_text(const ::grpc::Status& status) {
  static constexpr std::string_view names[] = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  const auto code = static_cast<int>(status.error_code());
  std::string text = code >= 0 && static_cast<std::size_t>(code) < std::size(names)
                         ? std::string(names[static_cast<std::size_t>(code)])
                         : "код " + std::to_string(code);
  if (!status.error_message().empty()) text += ": " + status.error_message();
  return text;
}

// The connection waits in one blocking job: none when the channel became ready, else what failed.
std::optional<std::string> wait_ready(::grpc::Channel& channel, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::system_clock::now() + timeout;
  auto state = channel.GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    // A refused port puts the channel here at once: fail now, not after the whole time-out.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) return "соединение не установлено";
    if (state == GRPC_CHANNEL_SHUTDOWN) return "канал закрыт";
    if (!channel.WaitForStateChange(state, deadline))
      return "соединение не установлено за " + transport::seconds_text(timeout) + " с";
    state = channel.GetState(/*try_to_connect=*/true);
  }
  return std::nullopt;
}

transport::PtslResponse decode(std::uint32_t command, generated::Response& reply) {
  transport::PtslResponse r;
  r.body = std::move(*reply.mutable_response_body_json());
  r.errors = std::move(*reply.mutable_response_error_json());
  r.command = command;
  // A reply without a header counts as status 0, "Queued", and names no host.
  r.status = transport::PtslStatus::from_number(reply.has_header() ? reply.header().status() : 0);
  if (reply.has_header() && reply.header().version() > 0) {
    const auto& h = reply.header();
    r.host = HostVersion{static_cast<std::uint32_t>(h.version()),
                         static_cast<std::uint32_t>(h.version_minor() < 0 ? 0 : h.version_minor()),
                         static_cast<std::uint32_t>(h.version_revision() < 0 ? 0 : h.version_revision())};
  }
  return r;
}

// The channel keep_callback_queue keeps. Volatile, so that the store is not dropped as unread:
// the leak checker must see the channel reachable.
std::shared_ptr<::grpc::Channel>* volatile g_kept_channel = nullptr;

// One call's parts. gRPC reads and writes them until its callback has run, which may be after
// the awaiting task was cancelled and gone: the callback and the cancel hook share ownership.
struct Call {
  ::grpc::ClientContext context;
  generated::Request request;
  generated::Response reply;
  std::shared_ptr<Client> client;  // keeps the channel alive for the call
};

}  // namespace

void keep_callback_queue() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A call whose deadline has already passed fails at once without resolving or connecting
    // (an empty target would, but gRPC logs it as an invalid "dns:///" target at error level);
    // its first callback call takes the shared queue, and the channel, never destroyed, keeps
    // it. The call's parts are shared with the callback, so a callback later than the bounded
    // wait finds them alive.
    auto channel = ::grpc::CreateChannel("unix:/dev/null/kestrun-none", ::grpc::InsecureChannelCredentials());
    auto stub = generated::PTSL::NewStub(channel);
    auto call = std::make_shared<Call>();
    call->context.set_deadline(std::chrono::system_clock::now());
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    stub->async()->SendGrpcRequest(&call->context, &call->request, &call->reply,
                                   [call, done](const ::grpc::Status&) { done->set_value(); });
    (void)ended.wait_for(std::chrono::seconds(5));
    g_kept_channel = new std::shared_ptr<::grpc::Channel>(std::move(channel));
  });
}

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

std::expected<std::string, std::string> target(std::string_view address) {
  using std::unexpected;
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return unexpected("нет схемы URI");
  const auto scheme = address.substr(0, colon);
  if (!is_alpha(scheme.front())) return unexpected("схема URI начинается не с буквы");
  for (const char c : scheme)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return unexpected("недопустимый символ в схеме URI");
  if (ks_core::text::ascii_lower(scheme) != "http")
    return unexpected("схема «" + std::string(scheme) + "» не поддерживается, нужна http");
  auto rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return unexpected("нет узла после «http:»");
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest.substr(end) != "/") return unexpected("путь, запрос или фрагмент в адресе");
  if (authority.find('@') != std::string_view::npos) return unexpected("учётные данные в адресе");
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return unexpected("не закрыта скобка адреса IPv6");
    host = authority.substr(0, close + 1);
    for (const char c : host.substr(1, host.size() - 2))
      if (!is_hex(c) && c != ':' && c != '.') return unexpected("недопустимый адрес IPv6");
    if (host.size() == 2) return unexpected("пустой адрес IPv6");
    const auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return unexpected("лишние символы после адреса IPv6");
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto at = authority.rfind(':');
    host = authority.substr(0, at);
    if (at != std::string_view::npos) port = authority.substr(at + 1);
    for (std::size_t i = 0; i < host.size(); ++i) {
      if (host[i] == '%') {
        if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2]))
          return unexpected("неверная %-последовательность в имени узла");
        i += 2;
      } else if (!is_host_char(host[i])) {
        return unexpected("недопустимый символ в имени узла");
      }
    }
  }
  if (host.empty()) return unexpected("пустое имя узла");
  std::uint32_t number = 80;
  if (!port.empty()) {
    number = 0;
    for (const char c : port) {
      if (!is_digit(c)) return unexpected("порт не число");
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
      if (number > 65535) return unexpected("порт больше 65535");
    }
  }
  return std::string(host) + ":" + std::to_string(number);
}

ks_runtime::Task<std::expected<std::shared_ptr<Client>, DawError>> open(std::string address,
                                                                        std::chrono::milliseconds timeout) {
  auto where = target(address);
  if (!where) co_return std::unexpected(DawError::not_running("некорректный адрес " + address + ": " + where.error()));
  ::grpc::ChannelArguments args;
  // A channel of its own subchannels: a new channel after Pro Tools restarted must connect
  // afresh, not inherit the back-off of the connection that failed.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The service is on this machine: never through a proxy named in the environment.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetMaxReceiveMessageSize(kMaxReply);
  auto channel = ::grpc::CreateCustomChannel(*where, ::grpc::InsecureChannelCredentials(), args);
  if (!channel) co_return std::unexpected(DawError::not_running(address + ": канал не создан"));
  auto wait = [channel, timeout] {
    keep_callback_queue();  // may wait for its own call, once: on the blocking pool
    return wait_ready(*channel, timeout);
  };
  auto waited = co_await ks_runtime::blocking(std::move(wait));
  if (!waited) co_return std::unexpected(DawError::not_running(address + ": " + waited.error().display()));
  if (*waited) co_return std::unexpected(DawError::not_running(address + ": " + **waited));
  auto client = std::make_shared<Client>();
  client->stub = generated::PTSL::NewStub(channel);
  client->channel = std::move(channel);
  ks_core::log::info(kLogTarget, "канал PTSL открыт", {{"address", address}});
  co_return client;
}

ks_runtime::Task<transport::SendResult> send(Link& link, std::uint32_t command, std::string body) {
  const auto name = commands::name(command);
  if (command > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    co_return std::unexpected(DawError::bad_response("номер команды не помещается в заголовок", name, command));

  auto call = std::make_shared<Call>();
  {
    auto guard = co_await link.lock.lock();
    if (!link.state.client) {
      auto opened = co_await open(link.address, link.timeout);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      link.state.client = std::move(*opened);
    }
    call->client = link.state.client;
    call->request.mutable_header()->set_session_id(link.state.session_id);
  }

  auto& header = *call->request.mutable_header();
  header.set_command(static_cast<std::int32_t>(command));
  header.set_version(kVersion);
  header.set_version_minor(kVersionMinor);
  call->request.set_request_body_json(std::move(body));
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(transport::effective_limit(command, link.timeout));
  const auto started = std::chrono::steady_clock::now();
  call->context.set_deadline(std::chrono::system_clock::now() + limit);

  auto start = [call](ks_runtime::Completer<::grpc::Status> done) {
    // gRPC copies its callback, the completer is move-only: share it.
    auto finish = std::make_shared<ks_runtime::Completer<::grpc::Status>>(std::move(done));
    call->client->stub->async()->SendGrpcRequest(
        &call->context, &call->request, &call->reply,
        [call, finish](::grpc::Status status) { finish->send(std::move(status)); });
    // A caller that gave up cancels the call at the service; its late reply finds nobody.
    return [call] { call->context.TryCancel(); };
  };
  auto finished = co_await ks_runtime::bridge<::grpc::Status>(std::move(start));
  if (!finished)
    co_return std::unexpected(DawError::not_running(std::string(name) + ": " + finished.error().display()));
  if (finished->error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED)
    co_return std::unexpected(DawError::not_running(transport::timeout_detail(command, limit)));
  // gRPC's callback API answers bytes that are no Response as a success with an empty message.
  // Every real reply has a header or a body, so such an answer is a peer that is not Pro Tools'
  // scripting service: treated as a failed call, never read as a reply.
  const bool not_a_reply = finished->ok() && !call->reply.has_header() && call->reply.response_body_json().empty() &&
                           call->reply.response_error_json().empty();
  if (!finished->ok() || not_a_reply) {
    {
      auto guard = co_await link.lock.lock();
      link.state.client.reset();
    }
    const auto what = not_a_reply ? std::string("ответ не читается как Response") : status_text(*finished);
    co_return std::unexpected(DawError::not_running(std::string(name) + ": " + what));
  }

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ks_core::log::debug(kLogTarget, "команда PTSL",
                      {{"command", command}, {"name", name}, {"elapsed_ms", elapsed.count()}});
  auto response = decode(command, call->reply);

  if (command == commands::register_connection) {
    // A reply that is refused, unreadable or names no session keeps the session id we had.
    if (const auto body_text = response.checked()) {
      if (auto reply = parse::body<bodies::RegisterConnectionReply>(command, *body_text);
          reply && !reply->session_id.empty()) {
        auto guard = co_await link.lock.lock();
        link.state.session_id = std::move(reply->session_id);
      }
    }
  }
  co_return response;
}

#pragma GCC diagnostic pop

}  // namespace grpc
}  // namespace ks_daw::protools::live
