#include "start/drain.hpp"

#include <thread>

#include "ks_audio/service.hpp"
#include "ks_core/log.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history mail
#include "platform/qos.hpp"
#include "state/state.hpp"

namespace kestrun::run {

namespace {
constexpr std::string_view kTarget = "kestrun";
}  // namespace

DrainReport drain_at_exit(state::AppState& state, timed_queue::WaitClock& clock, std::chrono::milliseconds timeout) {
  const auto deadline = clock.now() + timeout;
  DrainReport report;
  // The idle workers at nice 10 are told first, so they stop while the history drains: at their
  // priority a loaded machine gives them little time, and end_background_threads' own short wait
  // alone was often not enough for one to finish its block.
  if (const auto opened = state.opened(); opened && (*opened)->preview) (*opened)->preview->end_idle_work();
  // Cancelled first, so the exports stop while the history writer finishes.
  report.exports_cancelled = state.exports().cancel_all();
  if (report.exports_cancelled > 0)
    ks_core::log::info(kTarget, "выгрузка прервана при закрытии", {{"exports", report.exports_cancelled}});

  // Usually the main window's close has just handed over the joystick window's state.
  const auto real = clock.real_deadline(deadline).value_or(std::chrono::steady_clock::now() + timeout);
  report.settings_written = state.settings().flush(real);
  if (!report.settings_written) ks_core::log::warn(kTarget, "настройки не дописаны", {});

  const history::Drained drained = state.history().close_and_wait(clock, deadline);
  report.history_ended = drained.ended;
  report.dropped_rows = drained.unwritten;
  if (!drained.ended || drained.unwritten > 0)
    ks_core::log::warn(kTarget, "история не дописана", {{"dropped", drained.unwritten}});

  if (!state.exports().wait_ended(clock, deadline)) {
    report.exports_left = state.exports().running();
    ks_core::log::warn(kTarget, "выгрузка не закончилась при закрытии", {{"exports", report.exports_left}});
  }
  return report;
}

std::size_t end_background_threads(state::AppState& state, timed_queue::WaitClock& clock,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = clock.now() + timeout;
  if (const auto opened = state.opened(); opened && (*opened)->preview) (*opened)->preview->end_idle_work();
  std::size_t left = qos::lower_priority_threads();
  while (left > 0 && clock.now() < deadline) {
    // The kernel offers no wait for another thread's release; one directory read a millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    left = qos::lower_priority_threads();
  }
  if (left > 0) {
    std::string names;
    for (const auto& name : qos::lower_priority_thread_names()) names += (names.empty() ? "" : " ") + name;
    ks_core::log::warn(kTarget, "фоновые потоки не закончились при закрытии", {{"threads", left}, {"names", names}});
  }
  return left;
}

}  // namespace kestrun::run
