// platform/qos.hpp: thread priority for background work. The application state hands
// `background_thread` to the preview service, which runs it first on every idle worker thread,
// so sketches made in the background never compete with the audition or the page.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kestrun::qos {

// Lowers the calling thread to the utility class: the normal scheduler at nice 10. A refusal logs
// WARN "поток фоновой работы остался без системного приоритета" {status: errno} and the thread
// goes on at its previous priority.
void background_thread();

// The same with the system call replaced: `set_nice(10)` answers 0 or the errno of its failure.
void background_thread(const std::function<int(int nice)>& set_nice);

// The threads background_thread lowered that run at a higher nice value than the calling thread,
// until the kernel has released them (so a thread that has ended counts until its memory share is
// gone). Threads that other libraries lower themselves are not counted.
[[nodiscard]] std::size_t lower_priority_threads();
// Their names as the kernel keeps them (15 bytes), in thread-id order; for the log.
[[nodiscard]] std::vector<std::string> lower_priority_thread_names();

}  // namespace kestrun::qos
