// state/daw_adapter.hpp: the one choice of workstation backend, made once while the application state
// opens: the mock workstation with its demo session in mock mode, else the live Pro Tools adapter
// over the local scripting service. Nothing connects here; the first poll or spot does.
#pragma once

#include <filesystem>
#include <memory>

namespace ks_daw::adapter {
class DawAdapter;
}
namespace ks_daw::types {
struct DawSession;
}

namespace kestrun::daw {

// The mock workstation's session: data_dir/"mock-session"/"Kestrun Demo"/"Kestrun Demo.ptx",
// 48000 Hz, 24-bit, 25 frames per second, host 2026.4.0. The file itself is neither made nor read.
[[nodiscard]] ks_daw::types::DawSession demo_session(const std::filesystem::path& data_dir);

// With `mock`, the mock workstation holding demo_session(data_dir), whose folder it makes; else
// the live adapter. Cannot fail. Main thread, at start-up.
[[nodiscard]] std::shared_ptr<const ks_daw::adapter::DawAdapter> adapter(bool mock,
                                                                         const std::filesystem::path& data_dir);

}  // namespace kestrun::daw
