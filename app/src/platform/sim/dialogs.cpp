/*
 * Stands in for dialogs by pairing each show() with the oldest queued result and posting that
 * answer to the main thread. The mutex guards the queue and the record of requests, and is
 * released before the post.
 */
#include "platform/sim/dialogs.hpp"

#include <filesystem>
#include <string>
#include <utility>

namespace kestrun::platform::sim {

SimDialogs::SimDialogs(ks_runtime::MainThread& main) : main_(main) {}

void SimDialogs::show(DialogRequest request, Done done) {
  // Stays at its default, a cancel, when nothing is queued.
  DialogResult result;
  {
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(request));
    if (!queued_.empty()) {
      result = std::move(queued_.front());
      queued_.pop_front();
    }
  }
  (void)main_.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

void SimDialogs::queue(DialogResult result) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(result));
}

void SimDialogs::queue_answers(std::istream& lines) {
  for (std::string line; std::getline(lines, line);) {
    DialogResult result;
    // A line "a/b.png" becomes a chosen result with that one path. An empty line still queues a
    // result, so it uses up one show() and later lines keep their places.
    if (!line.empty()) result = {DialogResult::Outcome::chosen, {std::filesystem::path(line)}, 0};
    queue(std::move(result));
  }
}

std::vector<DialogRequest> SimDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace kestrun::platform::sim
