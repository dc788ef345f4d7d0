// platform/services.hpp: the desktop services as one set, the way an App implementation hands
// them to the commands. Each member is used on the thread its own header names.
#pragma once

#include "platform/desktop.hpp"
#include "platform/dialogs.hpp"
#include "platform/programs.hpp"
#include "platform/shortcuts.hpp"
#include "platform/windows.hpp"
#include "platform/workspace.hpp"

namespace kestrun::platform {

class Services {
 public:
  virtual ~Services() = default;
  [[nodiscard]] virtual Programs& programs() = 0;
  [[nodiscard]] virtual Desktop& desktop() = 0;
  [[nodiscard]] virtual Dialogs& dialogs() = 0;
  [[nodiscard]] virtual Windows& windows() = 0;
  [[nodiscard]] virtual Workspace& workspace() = 0;
  [[nodiscard]] virtual Shortcuts& shortcuts() = 0;
};

}  // namespace kestrun::platform
