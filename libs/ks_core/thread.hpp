// ks_core/thread.hpp: thread names. The kernel keeps 15 bytes of a name; logs want the whole role
// ("ks-preview-window"), so the full name is kept per thread as well.
#pragma once

#include <string>
#include <string_view>

namespace ks_core::thread {

// Names the calling thread: the full text for current_name(), its first 15 bytes (cut back to a
// whole UTF-8 character) for the kernel.
void set_name(std::string_view name);

// The name given by set_name on this thread, or "" when it was never named.
[[nodiscard]] std::string_view current_name() noexcept;

// Gives the calling thread an alternate signal stack, so that a crash handler installed with
// SA_ONSTACK still runs when the thread has overflowed its own stack. Keeps a stack that is
// already there (a sanitizer's, or one from an earlier call); the one it makes is released when
// the thread ends. Threads the program starts call it first, as the crash hook does for its own.
void install_signal_stack() noexcept;

// The kernel's form of a name: at most 15 bytes, never a partial UTF-8 character.
[[nodiscard]] std::string kernel_name(std::string_view name);

}  // namespace ks_core::thread
