// platform/linux/file_manager.hpp: the desktop's file manager over D-Bus
// (org.freedesktop.FileManager1 ShowItems), asked only when that name has an owner on the session
// bus or the bus can start one. Each request opens its own connection to the bus the environment names now, so nothing is
// cached across a changed or restarted session. Blocking (at most a few seconds), any thread.
#pragma once

#include "platform/desktop.hpp"

namespace kestrun::platform::linux_os {

class DbusFileManager final : public ItemShower {
 public:
  [[nodiscard]] Outcome show(const std::string& file_uri) override;
  [[nodiscard]] bool available() override;
};

}  // namespace kestrun::platform::linux_os
