// ks_runtime/race.hpp: an operation against a deadline, and several operations awaited together.
//
//   auto fades = co_await ks_runtime::race(adapter.fades(job), clock.sleep_until(deadline));
//   if (!fades) { /* the deadline came first; the fades have stopped */ }
//   auto [mode, tracks, selection] = co_await ks_runtime::join(read_mode(), read_tracks(), read_selection());
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ks_runtime/error.hpp"
#include "ks_runtime/task.hpp"

// g++ 12 without sanitizers inlines Asio's coroutine frame allocation but not its sized delete,
// then takes the pair for a mismatch (-Wmismatched-new-delete) and reports it at the closing
// brace of the coroutine: in these templates that is here, in whichever file instantiates them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ks_runtime {

namespace detail {
// Runs both on the awaiting task's executor; true when `op` ran to its end (see race).
[[nodiscard]] Task<bool> race_void(Task<void> op, Task<void> deadline);
// Runs all on the awaiting task's executor and waits for every one.
[[nodiscard]] Task<void> join_all(std::vector<Task<void>> tasks);

template <class T>
using Joined = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Task<void> keep(Task<T> task, std::optional<Joined<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out.emplace();
  } else {
    out.emplace(co_await std::move(task));
  }
}
}  // namespace detail

// Runs op and deadline side by side and gives op's result, or RuntimeError::Kind::deadline when
// the deadline ended first. The loser is cancelled and has stopped when race returns: a
// cancelled op unwinds from the wait it was in, its later statements never run. When both end in
// the same turn op wins: an op that reached its end counts even if the deadline ended just
// before. Cancelling the racing task cancels both. An exception from op passes through.
template <class T>
[[nodiscard]] Task<std::expected<T, RuntimeError>> race(Task<T> op, Task<void> deadline) {
  std::optional<detail::Joined<T>> out;
  if (!co_await detail::race_void(detail::keep(std::move(op), out), std::move(deadline)))
    co_return std::unexpected(RuntimeError{RuntimeError::Kind::deadline, {}});
  if constexpr (std::is_void_v<T>) co_return std::expected<void, RuntimeError>();
  else co_return std::move(*out);
}

// Runs all side by side and waits until every one has ended, whatever each returns; gives their
// results in argument order (std::monostate for a Task<void>). Cancelling the joining task
// cancels all. When one ends with an exception the others still run to their end; then the first
// exception passes through.
template <class... T>
[[nodiscard]] Task<std::tuple<detail::Joined<T>...>> join(Task<T>... tasks) {
  std::tuple<std::optional<detail::Joined<T>>...> out;
  std::vector<Task<void>> all;
  all.reserve(sizeof...(T));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (all.push_back(detail::keep(std::move(tasks), std::get<I>(out))), ...);
  }
  (std::index_sequence_for<T...>{});
  co_await detail::join_all(std::move(all));
  co_return std::apply([](auto&... v) { return std::tuple<detail::Joined<T>...>(std::move(*v)...); }, out);
}

}  // namespace ks_runtime

#pragma GCC diagnostic pop
