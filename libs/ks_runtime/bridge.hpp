// ks_runtime/bridge.hpp: awaiting a library that reports through a callback on its own thread
// (a gRPC asynchronous call, a GTK callback).
//
//   auto start = [&](ks_runtime::Completer<Reply> done) {
//     auto call = start_call(request, [done = std::move(done)](Reply r) mutable { done.send(std::move(r)); });
//     return [call] { call->cancel(); };  // the cancel hook
//   };
//   auto reply = co_await ks_runtime::bridge<Reply>(std::move(start));  // named: see task.hpp
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

#include "ks_runtime/channel.hpp"
#include "ks_runtime/error.hpp"
#include "ks_runtime/task.hpp"

namespace ks_runtime {

// The callback's end: send(value) once, from any thread. A send after the wait was cancelled is
// ignored (false); dropping it unsent ends the wait with closed.
template <class T>
using Completer = OneshotSender<T>;

namespace detail {
struct BridgeAccess {
  template <class T>
  static void on_cancel(OneshotReceiver<T>& receiver, std::move_only_function<void()> hook) {
    receiver.state_->wake->on_cancel(std::move(hook));
  }
};
}  // namespace detail

// Calls start(completer) at once on the awaiting task and waits for the value sent through the
// completer. start returns the cancel hook (or nothing): when the wait is cancelled the hook runs
// once, on the cancelling task's executor, before the awaiting task unwinds; the operation is
// abandoned then, and whatever it sends later is dropped.
template <class T, class Start>
requires std::invocable<Start&, Completer<T>>
[[nodiscard]] Task<std::expected<T, RuntimeError>> bridge(Start start) {
  auto [done, result] = oneshot<T>();
  if constexpr (std::is_void_v<std::invoke_result_t<Start&, Completer<T>>>) {
    start(std::move(done));
  } else {
    std::move_only_function<void()> hook = start(std::move(done));
    if (hook) detail::BridgeAccess::on_cancel(result, std::move(hook));
  }
  co_return co_await result.receive();
}

}  // namespace ks_runtime
