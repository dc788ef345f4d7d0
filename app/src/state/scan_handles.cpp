/*
 * Keeps one scan running at a time: push hands back a target only when idle and queues it
 * otherwise, while take_next passes on the oldest waiting target or turns the queue idle.
 */
#include "state/scan_handles.hpp"

#include <algorithm>

namespace kestrun::scan {

std::optional<Target> ScanQueue::push(Target target, std::string label) {
  if (!running_) {
    running_ = true;
    return target;
  }
  const bool waiting = std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == target; });
  if (!waiting) waiting_.emplace_back(std::move(target), std::move(label));
  return std::nullopt;
}

std::vector<std::string> ScanQueue::waiting_labels() const {
  std::vector<std::string> labels;
  labels.reserve(waiting_.size());
  for (const auto& w : waiting_) labels.push_back(w.second);
  return labels;
}

std::optional<Target> ScanQueue::take_next() {
  if (waiting_.empty()) {
    running_ = false;
    return std::nullopt;
  }
  // Moved out before pop_front destroys the entry; the label goes with it.
  Target next = std::move(waiting_.front().first);
  waiting_.pop_front();
  running_ = true;
  return next;
}

}  // namespace kestrun::scan
