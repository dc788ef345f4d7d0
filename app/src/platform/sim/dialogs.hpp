// platform/sim/dialogs.hpp: dialogs that show nothing. Each show() records the request and
// answers with the next queued result (cancelled when none is queued), posted to the main
// thread as a real dialog would answer. Any thread may queue and read the record.
#pragma once

#include <deque>
#include <istream>
#include <mutex>

#include "ks_runtime/main_thread.hpp"
#include "platform/dialogs.hpp"

namespace kestrun::platform::sim {

class SimDialogs final : public Dialogs {
 public:
  explicit SimDialogs(ks_runtime::MainThread& main);  // must outlive this object
  void show(DialogRequest request, Done done) override;

  void queue(DialogResult result);
  // The development answers file: each line a path chosen, in turn; an empty line a cancel.
  void queue_answers(std::istream& lines);
  [[nodiscard]] std::vector<DialogRequest> shown() const;

 private:
  ks_runtime::MainThread& main_;
  mutable std::mutex mutex_;
  std::deque<DialogResult> queued_;   // guarded by mutex_
  std::vector<DialogRequest> shown_;  // guarded by mutex_
};

}  // namespace kestrun::platform::sim
