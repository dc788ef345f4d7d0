// bench_app.hpp: the application handle of the command benchmarks.
#pragma once

#include <functional>

#include "contract/dispatch.hpp"
#include "contract/ipc.hpp"
#include "ks_runtime/main_thread.hpp"

namespace kestrun::bench {

// Runs posted answers at once on the answering thread: a benchmark waits on an atomic instead
// of a loop, so only the command's own work is timed.
class InlineMain final : public ks_runtime::MainThread {
 public:
  bool post(std::move_only_function<void()> fn) override {
    fn();
    return true;
  }
  [[nodiscard]] bool on_main_thread() const override { return true; }
};

class BenchApp final : public run::App {
 public:
  ipc::Emitter& emitter() override { return emitter_; }
  ks_runtime::MainThread& main_thread() override { return main_; }
  void exit(int) override {}

 private:
  ipc::RecordingEmitter emitter_;
  InlineMain main_;
};

}  // namespace kestrun::bench
