#include "daw/fades.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames), reported at the header's
// line, so it is silenced before the includes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "contract/dto_results.hpp"
#include "contract/ipc.hpp"
#include "contract/off_main.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/log.hpp"
#include "ks_daw/link.hpp"
#include "ks_daw/spotter.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "ks_runtime/channel.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/race.hpp"
#include "state/state.hpp"

namespace kestrun::daw {
namespace {

using Step = std::expected<ks_daw::NavOutcome, ks_daw::DawError>;

constexpr std::chrono::milliseconds kFadesBase{20'000};
constexpr std::chrono::milliseconds kPerFade{250};

// The tail's end, then the word to the waiting branch that it is over.
ks_runtime::Task<ks_daw::Finished> finish_and_tell(const ks_daw::Link& link, ks_daw::SpotTail tail,
                                                   ks_runtime::Task<void> deadline, ks_daw::AfterSpot after,
                                                   ks_runtime::OneshotSender<bool> done) {
  auto finishing = link.finish(std::move(tail), std::move(deadline), after);
  ks_daw::Finished finished = co_await std::move(finishing);
  done.send(true);
  co_return finished;
}

ks_runtime::Task<void> until_told(ks_runtime::OneshotReceiver<bool>& done) { (void)co_await done.receive(); }

// When both are ready in the same turn, which one counts is left to chance each time, so that
// neither a 2 s answer nor the notice is favoured.
bool finish_checked_first() {
  thread_local std::minstd_rand pick{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(pick);
}

// Sends "spot://fades-waiting" once when the 2 s pass before the word that the tail is over.
ks_runtime::Task<void> tell_when_slow(const Emitter& emit, const ks_runtime::Clock& clock,
                                      ks_runtime::OneshotReceiver<bool> done) {
  bool slow = false;
  if (finish_checked_first()) {
    auto raced = co_await ks_runtime::race(until_told(done), clock.sleep_for(kFadesWaiting));
    slow = !raced;
  } else {
    auto raced = co_await ks_runtime::race(clock.sleep_for(kFadesWaiting), until_told(done));
    slow = raced.has_value();
  }
  if (slow) send(emit, events::spot_fades_waiting, "null");
}

}  // namespace

std::chrono::milliseconds fades_deadline(std::uint64_t fades) noexcept {
  const auto counted =
      static_cast<std::int64_t>(std::min<std::uint64_t>(fades, std::numeric_limits<std::uint32_t>::max()));
  return kFadesBase + kPerFade * counted;
}

ks_runtime::Task<void> finish_fades(ks_daw::SpotTail tail, Emitter emit, std::shared_ptr<state::AppState> state,
                                    state::SpotBusy busy, ks_daw::AfterSpot after) {
  const ks_daw::Link& link = state->daw();
  const ks_runtime::Clock& clock = link.clock();
  const auto started = clock.now();
  const std::uint64_t total = tail.fades ? tail.fades->ops.size() : 0;
  std::vector<std::string> presets = tail.fades ? tail.fades->presets() : std::vector<std::string>{};

  auto deadline = clock.sleep_for(fades_deadline(total));
  auto [done_tx, done_rx] = ks_runtime::oneshot<bool>();
  auto finishing = finish_and_tell(link, std::move(tail), std::move(deadline), after, std::move(done_tx));
  auto noticing = tell_when_slow(emit, clock, std::move(done_rx));
  auto [finished, noticed] = co_await ks_runtime::join(std::move(finishing), std::move(noticing));
  (void)noticed;
  const std::uint64_t took_ms = ks_daw::spotter::elapsed_ms(clock, started);

  // The watch may poll again from here on.
  busy.release();
  const std::string warned =
      commands::json_list(finished.warnings, [](ks_core::json::Writer& w, const std::string& text) { w.string(text); });
  ks_core::log::info(kLogTarget, "фейды после спота", {{"total", total}, {"took_ms", took_ms}, {"warnings", warned}});
  auto moved = moved_name(emit, *state, finished.step);
  send(emit, events::spot_fades,
       dto::SpotFades{.total = total,
                      .presets = std::move(presets),
                      .warnings = std::move(finished.warnings),
                      .took_ms = took_ms,
                      .moved_to = std::move(moved)});
}

std::optional<std::string> moved_name(const Emitter& emit, state::AppState& state, const std::optional<Step>& moved) {
  if (!moved) return std::nullopt;
  if (!*moved) {
    ks_core::log::warn(kLogTarget, "шаг зажима после спота не удался", {{"error", moved->error().display()}});
    return std::nullopt;
  }
  show_step(emit, state, *moved);
  if (const auto* landed = std::get_if<ks_daw::Moved>(&**moved)) return landed->track.name;
  return std::nullopt;
}

}  // namespace kestrun::daw

#pragma GCC diagnostic pop
