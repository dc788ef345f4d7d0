#include "state/daw_adapter.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new where the
// live adapter's templates are instantiated (a known false positive of -Wmismatched-new-delete on
// coroutine frames), reported at the headers' lines, so it is silenced before the includes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <string_view>

#include "ks_core/private_files.hpp"
#include "ks_daw/mock/mock_daw.hpp"
#include "ks_daw/protools/live.hpp"
#include "ks_daw/protools/protools.hpp"
#include "ks_daw/types.hpp"
#include "ks_runtime/clock.hpp"

namespace kestrun::daw {
namespace {

// Pro Tools' scripting service on this machine, and the limit of each call to it.
constexpr std::string_view kPtslAddress = "http://127.0.0.1:31416";
constexpr std::chrono::milliseconds kPtslTimeout = std::chrono::seconds(5);

}  // namespace

ks_daw::types::DawSession demo_session(const std::filesystem::path& data_dir) {
  return ks_daw::types::DawSession{data_dir / "mock-session" / "Kestrun Demo" / "Kestrun Demo.ptx", 48000, 24, 25.0,
                                   ks_daw::HostVersion{2026, 4, 0}};
}

std::shared_ptr<const ks_daw::adapter::DawAdapter> adapter(bool mock, const std::filesystem::path& data_dir) {
  auto clock = std::make_shared<const ks_runtime::SteadyClock>();
  if (mock) {
    auto workstation = std::make_shared<ks_daw::mock::MockDaw>(std::move(clock));
    auto session = demo_session(data_dir);
    // A spot makes only the "Audio Files" folder beside a session, as beside a real one: the demo
    // session's own folder is there from the start, private like the rest of the data folder. A
    // failure shows at the first spot.
    (void)ks_core::private_files::make_dirs(session.path.parent_path());
    workstation->with_session(std::move(session));
    return workstation;
  }
  using Live = ks_daw::protools::ProTools<ks_daw::protools::live::LiveTransport>;
  return std::make_shared<const Live>(ks_daw::protools::live::LiveTransport(std::string(kPtslAddress), kPtslTimeout),
                                      std::move(clock));
}

}  // namespace kestrun::daw

#pragma GCC diagnostic pop
