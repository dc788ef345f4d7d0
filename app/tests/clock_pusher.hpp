// clock_pusher.hpp: moves a hand-driven clock on from a thread of its own for as long as it lives,
// so that a wait on that clock with any deadline gives up without a real sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "state/timed_queue.hpp"

namespace kestrun::testing {

class ClockPusher {
 public:
  explicit ClockPusher(timed_queue::ManualWaitClock& clock)
      : thread_([this, &clock] {
          while (!done_.load()) {
            clock.advance(std::chrono::seconds(1));
            std::this_thread::yield();
          }
        }) {}
  ~ClockPusher() {
    done_.store(true);
    thread_.join();
  }
  ClockPusher(const ClockPusher&) = delete;
  ClockPusher& operator=(const ClockPusher&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;  // declared last: started once done_ exists
};

}  // namespace kestrun::testing
