// ks_core/panic.hpp: the end of the process for a broken invariant. Code that finds a state it
// cannot continue from calls panic(); the application's crash hook appends the line to its log
// before the process aborts.
#pragma once

#include <source_location>
#include <string_view>

namespace ks_core {

// Called on the panicking thread with the message and the caller's place. A hook must not
// allocate much or take locks another thread may hold, and must not throw; it may return.
using PanicHook = void (*)(std::string_view message, const std::source_location& where) noexcept;

// Installs `hook` and returns the one it replaces. The first hook prints the panic on standard
// error; a new hook usually calls the one it replaced.
PanicHook set_panic_hook(PanicHook hook) noexcept;

// Runs the hook once (a panic inside the hook skips it) and then aborts the process.
[[noreturn]] void panic(std::string_view message,
                        const std::source_location& where = std::source_location::current()) noexcept;

}  // namespace ks_core
