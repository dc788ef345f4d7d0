// platform/linux/services.hpp: the real desktop services over the GTK shell: the posix_spawnp
// runner, the desktop with FileManager1 on the session bus, GTK file choosers and windows, the
// EWMH workspace and the X key grabs of the global shortcuts.
// Created on the main thread after the Shell, which must outlive it.
#pragma once

#include <memory>

#include "platform/services.hpp"

namespace kestrun::shell {
class Shell;
}

namespace kestrun::platform::linux_os {

[[nodiscard]] std::unique_ptr<Services> make_services(shell::Shell& shell);

}  // namespace kestrun::platform::linux_os
