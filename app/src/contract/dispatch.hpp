// Area contract/: the command contract: records, requests, results, coded texts, events, the command table, argument
// reading, dispatch and the build facts. The ground floor of the program: it includes the libraries only; the bodies
// are registered where the program is put together (commands/bodies.hpp).
// contract/dispatch.hpp: where every command message of the pages goes. The window shell (or the test
// host) hands each message to `invoke_handler` on the main thread. The name is matched exactly
// against the command table; the arguments are checked against the entry before any body runs;
// a synchronous body runs in place and is answered before the call returns, an asynchronous one
// runs as a task on the runtime and its answer is posted back to the main thread, where the
// message's resolver is called. Every message of a known command is answered exactly once.
//
// Bodies are registered by name (`Bodies::register_sync` / `register_async`), so the areas add
// theirs without touching the table. A command without a body answers "app.internal" and logs a
// warning; a body that throws, or whose task ends without answering, answers "app.internal".
//
//   run::Bodies bodies;
//   run::register_bodies(bodies);
//   const run::Context ctx{bodies, app, runtime, state};
//   shell.on_command([&](run::Message m) { return run::invoke_handler(ctx, std::move(m)); });
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "contract/dispatch_args.hpp"
#include "contract/dispatch_table.hpp"
#include "ks_runtime/main_thread.hpp"
#include "ks_runtime/task.hpp"

namespace ks_runtime {
class Runtime;
}
namespace kestrun::ipc {
class Emitter;
}
namespace kestrun::state {
class AppState;
}

namespace kestrun::run {

// One answer to a command: its JSON text, raw bytes (a binary frame), or an error text (a coded
// message's wire text, "cancelled", a plain text, the bridge's rejection).
struct Answer {
  enum class Form { json, bytes, error };
  Form form = Form::json;
  std::string text;                 // json and error
  std::vector<std::uint8_t> bytes;  // bytes

  [[nodiscard]] static Answer json(std::string json_text);
  [[nodiscard]] static Answer null();  // the JSON text "null"
  [[nodiscard]] static Answer raw(std::vector<std::uint8_t> bytes);
  [[nodiscard]] static Answer error(std::string text);
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The application handle a body may use: events to the pages, work handed to the main thread
// (the windows and desktop services live there), ending the process. The window shell implements
// it; tests use a fake whose "main thread" is a loop run by the test.
class App {
 public:
  virtual ~App() = default;
  [[nodiscard]] virtual ipc::Emitter& emitter() = 0;
  [[nodiscard]] virtual ks_runtime::MainThread& main_thread() = 0;
  // Ends the process with `status` once the loop gets to it (any thread).
  virtual void exit(int status) = 0;

  // Any thread: queues fn on the main thread; false (fn dropped unrun) once the loop stopped.
  bool post(std::move_only_function<void()> fn) { return main_thread().post(std::move(fn)); }
};

// The page's end of a streaming channel, as the framework delivers to it. Any thread.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual bool deliver(std::span<const std::uint8_t> bytes) = 0;  // false: the page is gone
};

// A body's end of that channel. It closes when the command is answered: sends after that do
// nothing, so a late partial result never reaches a page that already has the final one.
// Any thread; shared by whoever the body gives it to.
class Channel {
 public:
  explicit Channel(std::shared_ptr<ChannelSink> sink) : sink_(std::move(sink)) {}
  // False when closed or the page did not take the bytes.
  bool send(std::span<const std::uint8_t> bytes);
  void close();
  [[nodiscard]] bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ChannelSink> sink_;  // guarded by mutex_; null once closed
};

// One invocation as a body sees it.
struct Call {
  std::string_view command;                // the table's name (static storage)
  std::shared_ptr<state::AppState> state;  // the managed application state
  App* app = nullptr;                      // never null in a dispatched call
  std::string window;                      // the calling window's label ("main", "joystick")
  Args args;                               // checked against the entry
  std::shared_ptr<Channel> channel;        // set when the entry takes one
  // The order the call came in, over every window: taken when it is dispatched, before an
  // asynchronous body starts on whichever worker. Later calls have larger numbers.
  std::uint64_t arrival = 0;
};

// A synchronous body runs on the main thread and must not block. An asynchronous one runs on a
// runtime worker; it may be a coroutine lambda with captures, since the registered object stays in
// `Bodies` for as long as its tasks run.
using SyncBody = std::function<Answer(Call&)>;
using AsyncBody = std::function<ks_runtime::Task<Answer>(Call)>;

// The bodies by command name. Fill it before the first dispatch; read-only afterwards.
class Bodies {
 public:
  enum class Refusal { unknown_command, wrong_kind, already_registered };
  // Registers the body of a table command of that kind.
  [[nodiscard]] std::expected<void, Refusal> register_sync(std::string_view command, SyncBody body);
  [[nodiscard]] std::expected<void, Refusal> register_async(std::string_view command, AsyncBody body);

  [[nodiscard]] const SyncBody* sync_body(std::string_view command) const;
  [[nodiscard]] const AsyncBody* async_body(std::string_view command) const;
  // The table's commands that have no body yet, in table order.
  [[nodiscard]] std::vector<std::string_view> unrouted() const;
  // True only on the first call of this command without a body: the page calls some of them on
  // every selection, and one warning a run says all there is to say. Any thread.
  [[nodiscard]] bool first_unrouted_call(std::string_view command) const;

 private:
  std::unordered_map<std::string_view, SyncBody> sync_;
  std::unordered_map<std::string_view, AsyncBody> async_;
  mutable std::mutex warned_mutex_;
  mutable std::unordered_set<std::string_view> warned_;  // table names: they live for the run
};

// A command message as the framework hands it over.
struct Message {
  std::string command;
  std::variant<std::string, RawBytes> arguments;  // JSON text (empty: {}) or raw bytes
  std::string window;                             // the calling window's label
  std::shared_ptr<ChannelSink> channel;           // the page's streaming channel, if it passed one
  std::move_only_function<void(Answer)> resolve;  // called once, on the main thread
};

// What every dispatch needs; all of it outlives the dispatches and their tasks.
struct Context {
  const Bodies& bodies;
  App& app;
  ks_runtime::Runtime& runtime;
  std::shared_ptr<state::AppState> state;
};

// Main thread. True when the name is a table command: the message is then answered through its
// resolver, before the return (synchronous) or later (asynchronous). False for any other name,
// letter case included: the message is dropped unanswered and nothing runs, so that the
// framework answers with its own not-found rejection.
bool invoke_handler(const Context& ctx, Message message);

}  // namespace kestrun::run
