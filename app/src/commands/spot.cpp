#include "commands/spot.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames), reported at the header's
// line, so it is silenced before the includes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <utility>

#include "contract/dispatch.hpp"
#include "contract/dto_results.hpp"
#include "contract/requests.hpp"
#include "daw/events.hpp"
#include "daw/spot.hpp"

namespace kestrun::commands {

ks_runtime::Task<run::Answer> spot(run::Call call) {
  dto::SpotRequest request = call.args.get<dto::SpotRequest>("request");
  auto spotting = daw::spot(std::move(call.state), daw::emitter(*call.app), std::move(request));
  auto placed = co_await std::move(spotting);
  if (!placed) co_return run::Answer::error(std::move(placed.error()));
  co_return run::Answer::json(placed->to_json());
}

void register_spot_commands(run::Bodies& bodies) { (void)bodies.register_async("spot", spot); }

}  // namespace kestrun::commands

#pragma GCC diagnostic pop
