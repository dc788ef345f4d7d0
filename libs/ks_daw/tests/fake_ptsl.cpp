/*
 * Runs a real gRPC server on loopback that takes each request as raw bytes, records it and answers
 * from per-command scripts. A parsed call goes from the service into arrive, which picks its reply
 * and either answers at once or parks the call in waiting, where the worker thread, release or a
 * cancellation takes it out and finishes it. One mutex guards scripts, records and counters, and
 * its condition variable wakes both the worker and waiting tests. A second mutex guards starting
 * and stopping the server; the first must not be held while stopping, because cancelled calls need
 * it to finish.
 */
#include "ks_daw/tests/fake_ptsl.hpp"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "ks_daw/protools/grpc.hpp"
#include "ptsl.grpc.pb.h"

namespace ks_daw::testing {

namespace {
constexpr auto kBound = std::chrono::seconds(20);
}

class Reactor;

struct FakePtsl::Impl {
  // A call that waits for its answer (held, delayed or dropped).
  struct Waiting {
    Reply reply;
    std::size_t index = 0;  // into received
    // Unset for a held or dropped call, so the worker does not answer it by time.
    std::optional<std::chrono::steady_clock::time_point> due;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Guarded by mutex:
  std::map<std::int32_t, Reply> standing;
  std::map<std::int32_t, std::deque<Reply>> once;
  std::vector<Received> received;
  std::set<std::string> peers;
  // An entry here is a call not yet finished. Whoever erases it under the mutex takes over the
  // duty to finish the reactor, so it is finished exactly once.
  std::map<Reactor*, Waiting> waiting;
  std::size_t cancelled = 0;
  bool drop_requested = false;
  std::size_t drops_done = 0;

  // The server, its service and port: touched by the owner's calls and the worker's drops.
  std::mutex server_mutex;
  std::unique_ptr<::ptsl::PTSL::Service> service;  // guarded by server_mutex
  std::unique_ptr<::grpc::Server> server;                  // guarded by server_mutex
  std::uint16_t port = 0;                                  // set once by the first listen

  std::jthread worker;  // delays and drops; declared last, so stopped first

  bool listen(std::uint16_t at);  // call with server_mutex held
  void shut();                    // call with server_mutex held
  void arrive(Reactor* reactor, ::grpc::CallbackServerContext* context, const ::ptsl::Request& request);
  void on_cancel(Reactor* reactor);
  static void answer(Reactor* reactor, const Reply& reply);
  void work(const std::stop_token& stop);
  // done runs with mutex held, so it reads the fields directly; a locking getter such as held()
  // called from it would lock the same mutex twice.
  bool wait(const std::function<bool()>& done) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kBound, done);
  }
};

class Reactor final : public ::grpc::ServerUnaryReactor {
 public:
  Reactor(FakePtsl::Impl& impl, ::grpc::ByteBuffer* response) : impl_(impl), response_(response) {}
  void OnCancel() override { impl_.on_cancel(this); }
  // gRPC calls this last, after Finish, so the reactor frees itself here and must not be touched
  // once it has been finished.
  void OnDone() override { delete this; }
  ::grpc::ByteBuffer* response() { return response_; }

 private:
  FakePtsl::Impl& impl_;
  ::grpc::ByteBuffer* response_;
};

namespace {

// The method on raw bytes both ways, so that a reply may be bytes that are no Response.
using RawService = ::ptsl::PTSL::WithRawCallbackMethod_SendGrpcRequest<::ptsl::PTSL::Service>;

class Service final : public RawService {
 public:
  explicit Service(FakePtsl::Impl& impl) : impl_(impl) {}
  ::grpc::ServerUnaryReactor* SendGrpcRequest(::grpc::CallbackServerContext* context, const ::grpc::ByteBuffer* bytes,
                                              ::grpc::ByteBuffer* response) override {
    auto* reactor = new Reactor(impl_, response);
    ::ptsl::Request request;
    // One message may come in several slices, so they are joined before parsing.
    std::vector<::grpc::Slice> slices;
    std::string text;
    if (bytes->Dump(&slices).ok())
      for (const auto& slice : slices) text.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    // Finished here without reaching arrive, so such a call is not recorded and wait_received does
    // not count it.
    if (!request.ParseFromString(text)) {
      reactor->Finish(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "not a Request"));
      return reactor;
    }
    impl_.arrive(reactor, context, request);
    return reactor;
  }

 private:
  FakePtsl::Impl& impl_;
};

}  // namespace

bool FakePtsl::Impl::listen(std::uint16_t at) {
  // Declared before the server so that after a failed start the server is destroyed first; the
  // server only points to the service and does not own it.
  auto fresh = std::make_unique<Service>(*this);
  ::grpc::ServerBuilder builder;
  // Stays 0 when the port could not be bound. With at == 0 it receives the port the system chose.
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(at), ::grpc::InsecureServerCredentials(), &selected);
  builder.RegisterService(fresh.get());
  auto started = builder.BuildAndStart();
  if (!started || selected <= 0) return false;
  service = std::move(fresh);
  server = std::move(started);
  // Later listens pass this port back in, so address() stays true after a drop or restart.
  if (at == 0) port = static_cast<std::uint16_t>(selected);
  return true;
}

void FakePtsl::Impl::shut() {
  if (!server) return;
  // An immediate deadline cancels the calls in flight; on_cancel answers them, so Wait returns.
  server->Shutdown(std::chrono::system_clock::now());
  // Blocks until the calls have ended, so no callback still uses the service when it is freed
  // below, after the server.
  server->Wait();
  server.reset();
  service.reset();
}

void FakePtsl::Impl::arrive(Reactor* reactor, ::grpc::CallbackServerContext* context, const ::ptsl::Request& request) {
  Received got;
  got.has_header = request.has_header();
  const auto& h = request.header();
  got.command = h.command();
  got.task_id = h.task_id();
  got.version = h.version();
  got.session_id = h.session_id();
  got.version_minor = h.version_minor();
  got.version_revision = h.version_revision();
  got.versioned_request_header_json = h.versioned_request_header_json();
  got.body = request.request_body_json();
  const auto now = std::chrono::system_clock::now();
  // A call without a deadline reports a time in the far future, so anything a year or more away is
  // left unset. A client limit of 5 s is recorded as slightly under 5000 ms.
  if (const auto deadline = context->deadline(); deadline < now + std::chrono::hours(24 * 365))
    got.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  got.peer = context->peer();

  Reply reply;
  bool at_once = false;
  {
    std::lock_guard lock(mutex);
    // A queued reply wins over the standing one, and with neither the default Reply stays. With A
    // queued once and B standing, the first call gets A and the next gets B.
    if (auto q = once.find(got.command); q != once.end() && !q->second.empty()) {
      reply = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto s = standing.find(got.command); s != standing.end()) {
      reply = s->second;
    }
    peers.insert(got.peer);
    received.push_back(std::move(got));
    if (reply.hold || reply.drop || reply.delay > std::chrono::milliseconds(0)) {
      // The call was just pushed, so it is the last entry: the third call gets index 2. Entries
      // are not removed from received, so the index stays valid.
      Waiting w{reply, received.size() - 1, std::nullopt};
      if (!reply.hold && !reply.drop) w.due = std::chrono::steady_clock::now() + reply.delay;
      waiting.emplace(reactor, std::move(w));
      // Stays set until the worker clears it, so two drops arriving before that share one restart
      // and add one to drops_done.
      drop_requested = drop_requested || reply.drop;
    } else {
      at_once = true;
    }
  }
  changed.notify_all();
  // This call was not put in waiting, so a cancellation finds no entry and leaves the finishing to
  // this line.
  if (at_once) answer(reactor, reply);
}

void FakePtsl::Impl::on_cancel(Reactor* reactor) {
  {
    std::lock_guard lock(mutex);
    const auto it = waiting.find(reactor);
    if (it == waiting.end()) return;  // already answered: whoever took it out finishes it
    // Reached for calls ended by a server shutdown too, so dropped calls also count as cancelled.
    received[it->second.index].cancelled = true;
    ++cancelled;
    waiting.erase(it);
  }
  changed.notify_all();
  reactor->Finish(::grpc::Status::CANCELLED);
}

// Uses no Impl state, so it needs no lock. grpc_code wins over raw, and raw over the ordinary
// Response; the response bytes must be set before Finish, which sends them.
void FakePtsl::Impl::answer(Reactor* reactor, const Reply& reply) {
  if (reply.grpc_code) {
    reactor->Finish(::grpc::Status(static_cast<::grpc::StatusCode>(*reply.grpc_code), reply.body));
    return;
  }
  if (reply.raw) {
    const ::grpc::Slice slice(*reply.raw);
    *reactor->response() = ::grpc::ByteBuffer(&slice, 1);
    reactor->Finish(::grpc::Status::OK);
    return;
  }
  ::ptsl::Response r;
  if (reply.header) {
    auto& h = *r.mutable_header();
    h.set_status(reply.header->status);
    h.set_version(reply.header->version);
    h.set_version_minor(reply.header->minor);
    h.set_version_revision(reply.header->revision);
  }
  r.set_response_body_json(reply.body);
  r.set_response_error_json(reply.errors);
  const ::grpc::Slice slice(r.SerializeAsString());
  *reactor->response() = ::grpc::ByteBuffer(&slice, 1);
  reactor->Finish(::grpc::Status::OK);
}

void FakePtsl::Impl::work(const std::stop_token& stop) {
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    if (drop_requested) {
      // Cleared before the mutex is released, so a drop that arrives during the restart sets it
      // again and gets its own pass.
      drop_requested = false;
      // shut waits for cancelled calls, and on_cancel needs this mutex; keeping it locked would
      // deadlock.
      lock.unlock();
      {
        std::lock_guard server_lock(server_mutex);
        shut();
        (void)listen(port);
      }
      lock.lock();
      ++drops_done;
      changed.notify_all();
      continue;
    }
    // The earliest time still ahead. With answers due in 100 and 250 ms the worker sleeps 100,
    // answers one, then loops and sleeps for the rest.
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<std::pair<Reactor*, Reply>> due;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->second.due && *it->second.due <= now) {
        // Taken out under the lock and answered after it, so a cancellation in between finds no
        // entry and does not finish the call twice.
        due.emplace_back(it->first, std::move(it->second.reply));
        it = waiting.erase(it);
      } else {
        if (it->second.due && (!next || *it->second.due < *next)) next = it->second.due;
        ++it;
      }
    }
    if (!due.empty()) {
      lock.unlock();
      for (auto& [reactor, reply] : due) answer(reactor, reply);
      changed.notify_all();
      lock.lock();
      // The map may have changed while unlocked, so next is worked out afresh before sleeping.
      continue;
    }
    // Woken by every change of the waiting calls, so a new delay or drop is seen at once.
    if (next) changed.wait_until(lock, *next);
    else changed.wait(lock);
  }
}

FakePtsl::FakePtsl() : impl_(std::make_unique<Impl>()) {
  // The server's callbacks share the client's queue: keep it for the process, as the client does.
  ks_daw::protools::live::grpc::keep_callback_queue();
  {
    std::lock_guard lock(impl_->server_mutex);
    (void)impl_->listen(0);
  }
  impl_->worker = std::jthread([impl = impl_.get()](std::stop_token stop) {
    std::stop_callback wake(stop, [impl] {
      // Taking the mutex keeps the wake-up from falling between the worker's stop check and its
      // wait, where it would be lost.
      std::lock_guard lock(impl->mutex);
      impl->changed.notify_all();
    });
    impl->work(stop);
  });
}

FakePtsl::~FakePtsl() {
  // The worker must end before the server is shut, or a pending drop could make it listen again.
  impl_->worker.request_stop();
  impl_->worker.join();
  std::lock_guard lock(impl_->server_mutex);
  impl_->shut();
}

std::string FakePtsl::address() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::uint16_t FakePtsl::port() const { return impl_->port; }

// Replaces the earlier standing reply; calls already waiting keep the copy they were given on
// arrival.
void FakePtsl::reply(std::int32_t command, Reply r) {
  std::lock_guard lock(impl_->mutex);
  impl_->standing[command] = std::move(r);
}

void FakePtsl::reply_once(std::int32_t command, Reply r) {
  std::lock_guard lock(impl_->mutex);
  impl_->once[command].push_back(std::move(r));
}

std::vector<FakePtsl::Received> FakePtsl::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<std::int32_t> FakePtsl::commands() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::int32_t> out;
  out.reserve(impl_->received.size());
  for (const auto& r : impl_->received) out.push_back(r.command);
  return out;
}

std::size_t FakePtsl::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peers.size();
}

std::size_t FakePtsl::held() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->waiting.size();
}

std::size_t FakePtsl::cancelled() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cancelled;
}

void FakePtsl::release() {
  std::vector<std::pair<Reactor*, Reply>> out;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto it = impl_->waiting.begin(); it != impl_->waiting.end();) {
      // A dropped call gets no answer: it stays until the worker's shutdown cancels it. Delayed
      // calls, however, are answered here before their time.
      if (it->second.reply.drop) {
        ++it;
        continue;
      }
      out.emplace_back(it->first, std::move(it->second.reply));
      it = impl_->waiting.erase(it);
    }
  }
  for (auto& [reactor, reply] : out) Impl::answer(reactor, reply);
  impl_->changed.notify_all();
}

bool FakePtsl::wait_received(std::size_t n) const {
  return impl_->wait([&] { return impl_->received.size() >= n; });
}
// Compares the calls waiting now, not a running total, so the number falls again as they are
// answered or cancelled.
bool FakePtsl::wait_held(std::size_t n) const {
  return impl_->wait([&] { return impl_->waiting.size() >= n; });
}
bool FakePtsl::wait_cancelled(std::size_t n) const {
  return impl_->wait([&] { return impl_->cancelled >= n; });
}

bool FakePtsl::wait_dropped(std::size_t n) const {
  return impl_->wait([&] { return impl_->drops_done >= n; });
}

void FakePtsl::refuse() {
  std::lock_guard lock(impl_->server_mutex);
  impl_->shut();
}

bool FakePtsl::restart() {
  std::lock_guard lock(impl_->server_mutex);
  // Already listening counts as success, and the running server with its connections is left
  // alone.
  if (impl_->server) return true;
  return impl_->listen(impl_->port);
}

}  // namespace ks_daw::testing
