// platform/qos.hpp: thread priority for background work. The application state hands
// `background_thread` to the preview service, which runs it first on every idle worker thread,
// so sketches made in the background never compete with the audition or the page.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::qos {

// Lowers the calling thread to the utility class: the normal scheduler at nice 10. A refusal logs
// WARN "поток фоновой работы остался без системного приоритета" {status: errno} and the thread
// goes on at its previous priority.
void background_thread();

// The same with the system call replaced: `set_nice(10)` answers 0 or the errno of its failure.
void background_thread(const std::function<int(int nice)>& set_nice);

// A thread for as long as the kernel keeps it: its id and its start time (clock ticks after boot,
// as /proc/self/task/<tid>/stat gives it). An id alone can be taken by a new thread once the old
// one has gone; the pair cannot.
struct ThreadIdentity {
  pid_t tid = 0;
  std::uint64_t start = 0;
};
// The calling thread's; none when /proc cannot tell.
[[nodiscard]] std::optional<ThreadIdentity> this_thread_identity();
// Counts `thread` among the lowered ones, as background_thread does for the caller; for tests
// that stand in for a lowered thread whose id a later thread took.
void remember_lowered(ThreadIdentity thread);

// The threads background_thread lowered that run at a higher nice value than the calling thread,
// until the kernel has released them (so a thread that has ended counts until its memory share is
// gone); a later thread that got the id of one is not it. Threads that other libraries lower
// themselves are not counted.
[[nodiscard]] std::size_t lower_priority_threads();
// Their names as the kernel keeps them (15 bytes), in thread-id order; for the log.
[[nodiscard]] std::vector<std::string> lower_priority_thread_names();

}  // namespace kestrun::qos
