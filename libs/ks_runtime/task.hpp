// ks_runtime/task.hpp: the coroutine type every asynchronous operation returns.
//
// This is the one header of ks_runtime that includes Asio, and only its awaitable type; the rest
// of Asio (timers, strands, parallel groups, services) stays in the kit's .cpp files. A Task does
// nothing until it is awaited or spawned (Runtime::spawn).
//
// Cancellation: when a task is cancelled (it lost a race, say), the wait it is suspended in ends
// and the task unwinds from there, running its destructors; the statement after that wait never
// runs. The kit's waits are all cancellable unless their header says otherwise.
//
// g++ 12: a lambda with captures written as an argument inside a co_await expression is
// destroyed twice (its captures too). Name it first and move it in:
//   auto job = [rows] { return load(rows); };
//   auto r = co_await ks_runtime::blocking(std::move(job));
#pragma once

// A standard header first: Asio's configuration reads the standard library's macros to choose
// how coroutine frames are allocated, and a file that reached Asio before any standard header
// would free frames another way than the rest of the program allocates them.
#include <cstddef>

#include <asio/awaitable.hpp>

namespace ks_runtime {

template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace ks_runtime
