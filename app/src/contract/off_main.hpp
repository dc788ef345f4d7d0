// contract/off_main.hpp: the blocking runner that the command bodies and the areas they call share,
// and the JSON list both write. The work is a closure that owns what it uses and returns a value or
// an error text; it runs on the runtime's blocking pool while the awaiting task is suspended
// (commands/frame.hpp shows the shape of a body).
//
// Keep the closure a named local: GCC 12 destroys the captures of a lambda temporary written
// inside a co_await expression twice.
//
// A closure that throws, or that the pool drops unrun (shutdown), answers "app.internal" for that
// call only, with the WARN line of messages::internal.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "contract/messages.hpp"
#include "ks_core/json_write.hpp"
#include "ks_runtime/blocking.hpp"
#include "ks_runtime/task.hpp"

namespace kestrun::commands {

// What a blocking closure gives back: the value, or the error text the page receives.
template <class T>
using Outcome = std::expected<T, std::string>;

namespace detail {
template <class R>
struct is_outcome : std::false_type {};
template <class T>
struct is_outcome<std::expected<T, std::string>> : std::true_type {};

// The one runner; the library and support routines reach it under their own names (commands/frame.hpp).
struct OffMain {
  template <class F>
  requires std::is_invocable_v<F&> && is_outcome<std::invoke_result_t<F&>>::value auto operator()(F fn) const
      -> ks_runtime::Task<std::invoke_result_t<F&>> {
    auto ran = co_await ks_runtime::blocking(std::move(fn));
    if (!ran) co_return std::unexpected(messages::internal(ran.error()));
    co_return std::move(*ran);
  }
};
}  // namespace detail

// Runs the closure on the blocking pool and awaits it without holding the calling worker.
inline constexpr detail::OffMain off_main{};

// A JSON array of the items, each written by write(writer, item).
template <class T, class Write>
[[nodiscard]] std::string json_list(const std::vector<T>& items, Write&& write) {
  ks_core::json::Writer w;
  w.begin_array();
  for (const T& item : items) write(w, item);
  w.end_array();
  return std::move(w).take();
}

}  // namespace kestrun::commands
