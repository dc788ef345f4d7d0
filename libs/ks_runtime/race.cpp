#include "ks_runtime/race.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ks_runtime::detail {

Task<bool> race_void(Task<void> op, Task<void> deadline) {
  const auto executor = co_await asio::this_coro::executor;
  // The group cancels the other branch when one ends, and completes only once both have ended.
  auto [order, op_error, deadline_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
          asio::co_spawn(executor, std::move(deadline), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!op_error) co_return true;         // op reached its end: it wins, also on a tie
  if (!deadline_error) co_return false;  // op's exception is its cancellation
  // Both unwound: this task is being cancelled, or the branch that ended first threw.
  std::rethrow_exception(order[0] == 0 ? op_error : deadline_error);
}

namespace {
Task<void> join_two(Task<void> a, Task<void> b) {
  const auto executor = co_await asio::this_coro::executor;
  auto [order, a_error, b_error] = co_await asio::experimental::make_parallel_group(
                                       asio::co_spawn(executor, std::move(a), asio::experimental::deferred),
                                       asio::co_spawn(executor, std::move(b), asio::experimental::deferred))
                                       .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (a_error || b_error) std::rethrow_exception(a_error && (order[0] == 0 || !b_error) ? a_error : b_error);
}
}  // namespace

Task<void> join_all(std::vector<Task<void>> tasks) {
  if (tasks.empty()) co_return;
  if (tasks.size() == 1) {
    co_await std::move(tasks.front());
    co_return;
  }
  // Halves joined pairwise: a group of two per level keeps the whole join in this one file.
  const auto half = static_cast<std::ptrdiff_t>(tasks.size() / 2);
  std::vector<Task<void>> left(std::make_move_iterator(tasks.begin()), std::make_move_iterator(tasks.begin() + half));
  std::vector<Task<void>> right(std::make_move_iterator(tasks.begin() + half), std::make_move_iterator(tasks.end()));
  co_await join_two(join_all(std::move(left)), join_all(std::move(right)));
}

}  // namespace ks_runtime::detail
