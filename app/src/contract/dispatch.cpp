/*
 * Takes a page's message from its command name to its one answer. invoke_handler finds the table
 * entry, wraps the resolver in a Reply and builds the Call; a synchronous command then runs in
 * place, while an asynchronous one moves the Call, the arguments and the Reply into a runtime
 * task. Both paths read the arguments first, then look at the body, and turn an exception into an
 * error answer. The Channel is shared between the Call and the Reply, which closes it when
 * answering.
 */
#include "contract/dispatch.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include "ks_core/log.hpp"
#include "ks_runtime/runtime.hpp"
#include "contract/messages.hpp"

namespace kestrun::run {
namespace {

constexpr std::string_view kTarget = "kestrun::run";

// The one answer of one message. Whoever holds it answers; when it is destroyed unanswered (a
// task torn down mid-way) it answers "app.internal" itself, so no page waits for ever.
class Reply {
 public:
  // Keeps references to the app and the table entry, so both have to outlive the Reply, including
  // one that travels inside a task.
  Reply(App& app, const Entry& entry, std::move_only_function<void(Answer)> resolve, std::shared_ptr<Channel> channel)
      : app_(app), entry_(entry), resolve_(std::move(resolve)), channel_(std::move(channel)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (!answered_)
      answer(Answer::error(messages::internal("команда «" + std::string(entry_.name) + "» завершилась без ответа")));
  }

  // The first answer wins and later ones are dropped, which lets the destructor and the catch
  // blocks call this without asking what happened before.
  void answer(Answer a) {
    if (answered_) return;
    // Set before the resolver runs: if the resolver throws, the catch block's second attempt
    // returns at the top instead of answering again.
    answered_ = true;
    // Closed before the answer goes out, so a send that begins after this finds no sink.
    if (channel_) channel_->close();
    if (!resolve_) return;
    // A synchronous command is already on the main thread, so its resolver is called directly and
    // the page has its answer before invoke_handler returns.
    if (entry_.kind == Kind::sync) {
      resolve_(std::move(a));
      return;
    }
    // The resolver belongs to the main thread, like the webview it answers.
    (void)app_.post([resolve = std::move(resolve_), a = std::move(a)]() mutable { resolve(std::move(a)); });
  }

 private:
  App& app_;
  const Entry& entry_;
  std::move_only_function<void(Answer)> resolve_;
  std::shared_ptr<Channel> channel_;
  // A plain bool is enough because the Reply sits in a unique_ptr that moves into the task, so one
  // owner uses it at a time.
  bool answered_ = false;
};

Answer unrouted(const Bodies& bodies, std::string_view command) {
  if (bodies.first_unrouted_call(command))
    ks_core::log::warn(kTarget, "команда ещё не подключена", {{"command", command}});
  return Answer::error(messages::msg("app.internal").wire());
}

std::expected<Args, std::string> read(const Entry& entry, const std::variant<std::string, RawBytes>& arguments,
                                      bool has_channel) {
  return std::visit([&](const auto& a) { return read_arguments(entry, a, has_channel); }, arguments);
}

bool takes_channel(const Entry& e) {
  for (const ArgSpec& a : e.args)
    if (a.type == ArgType::channel) return true;
  return false;
}

// Rethrows the current exception to read its text, so it may be called only from inside a catch
// block; with no exception in flight, `throw;` ends the process. A thrown object that is not a
// std::exception adds nothing to the text.
std::string thrown_detail(std::string_view command) {
  std::string detail = "тело команды «" + std::string(command) + "» выбросило исключение";
  try {
    throw;
  } catch (const std::exception& e) {
    detail += ": ";
    detail += e.what();
  } catch (...) {}
  return detail;
}

// The task of one asynchronous command: the check, then the body, then one answer.
ks_runtime::Task<void> run_async(const Bodies* bodies, const Entry* entry, const AsyncBody* body, Call call,
                                 std::variant<std::string, RawBytes> arguments, std::unique_ptr<Reply> reply) {
  try {
    auto args = read(*entry, arguments, call.channel != nullptr);
    if (!args) {
      reply->answer(Answer::error(std::move(args.error())));
      co_return;
    }
    call.args = std::move(*args);
    // Checked after the arguments, so a malformed call to a command without a body gets the
    // argument error, not "app.internal".
    if (body == nullptr) {
      reply->answer(unrouted(*bodies, entry->name));
      co_return;
    }
    reply->answer(co_await (*body)(std::move(call)));
  } catch (...) {
    reply->answer(Answer::error(messages::internal(thrown_detail(entry->name))));
  }
}

}  // namespace

Answer Answer::json(std::string json_text) { return Answer{Form::json, std::move(json_text), {}}; }
Answer Answer::null() { return json("null"); }
Answer Answer::raw(std::vector<std::uint8_t> bytes) { return Answer{Form::bytes, {}, std::move(bytes)}; }
Answer Answer::error(std::string text) { return Answer{Form::error, std::move(text), {}}; }

bool Channel::send(std::span<const std::uint8_t> bytes) {
  std::shared_ptr<ChannelSink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  // Delivered outside the lock, so a slow page does not hold up close(); a send racing the
  // close may still land, as it was made before the answer.
  return sink && sink->deliver(bytes);
}

void Channel::close() {
  std::lock_guard lock(mutex_);
  sink_.reset();
}

bool Channel::closed() const {
  std::lock_guard lock(mutex_);
  return sink_ == nullptr;
}

std::expected<void, Bodies::Refusal> Bodies::register_sync(std::string_view command, SyncBody body) {
  const Entry* e = find_entry(command);
  if (e == nullptr) return std::unexpected(Refusal::unknown_command);
  if (e->kind != Kind::sync) return std::unexpected(Refusal::wrong_kind);
  // The key is the entry's own name and not the caller's `command`, since the map stores only a
  // view and the table's text lives for the whole run. emplace leaves an earlier body in place.
  if (!sync_.emplace(e->name, std::move(body)).second) return std::unexpected(Refusal::already_registered);
  return {};
}

std::expected<void, Bodies::Refusal> Bodies::register_async(std::string_view command, AsyncBody body) {
  const Entry* e = find_entry(command);
  if (e == nullptr) return std::unexpected(Refusal::unknown_command);
  if (e->kind != Kind::async) return std::unexpected(Refusal::wrong_kind);
  if (!async_.emplace(e->name, std::move(body)).second) return std::unexpected(Refusal::already_registered);
  return {};
}

const SyncBody* Bodies::sync_body(std::string_view command) const {
  const auto it = sync_.find(command);
  return it == sync_.end() ? nullptr : &it->second;
}

const AsyncBody* Bodies::async_body(std::string_view command) const {
  const auto it = async_.find(command);
  return it == async_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> Bodies::unrouted() const {
  std::vector<std::string_view> out;
  for (const Entry& e : entries())
    if (sync_body(e.name) == nullptr && async_body(e.name) == nullptr) out.push_back(e.name);
  return out;
}

bool Bodies::first_unrouted_call(std::string_view command) const {
  const std::lock_guard lock(warned_mutex_);
  // The set stores the view itself, so callers have to pass a name from the table; the dispatch
  // passes entry->name.
  return warned_.insert(command).second;
}

bool invoke_handler(const Context& ctx, Message message) {
  const Entry* entry = find_entry(message.command);
  if (entry == nullptr) return false;

  std::shared_ptr<Channel> channel;
  // A channel passed to a command that does not take one is left out, so its body sees a null
  // channel.
  if (message.channel && takes_channel(*entry)) channel = std::make_shared<Channel>(std::move(message.channel));
  auto reply = std::make_unique<Reply>(ctx.app, *entry, std::move(message.resolve), channel);
  // One counter serves all windows, and the first call gets number 1. Relaxed order is enough
  // because only the number itself matters.
  static std::atomic<std::uint64_t> arrivals{0};
  Call call{entry->name, ctx.state, &ctx.app, std::move(message.window), {}, std::move(channel),
            arrivals.fetch_add(1, std::memory_order_relaxed) + 1};

  if (entry->kind == Kind::async) {
    // The Reply moves into the task with the rest, so a task destroyed early still answers through
    // the Reply's destructor. The pointers to the bodies and the entry are not owned, hence the
    // demand that the context outlives its tasks.
    ctx.runtime.spawn_detached(entry->name, run_async(&ctx.bodies, entry, ctx.bodies.async_body(entry->name), std::move(call),
                                                      std::move(message.arguments), std::move(reply)));
    return true;
  }

  try {
    auto args = read(*entry, message.arguments, call.channel != nullptr);
    if (!args) {
      reply->answer(Answer::error(std::move(args.error())));
      return true;
    }
    call.args = std::move(*args);
    const SyncBody* body = ctx.bodies.sync_body(entry->name);
    if (body == nullptr) {
      reply->answer(unrouted(ctx.bodies, entry->name));
      return true;
    }
    reply->answer((*body)(call));
  } catch (...) {
    reply->answer(Answer::error(messages::internal(thrown_detail(entry->name))));
  }
  return true;
}

}  // namespace kestrun::run
