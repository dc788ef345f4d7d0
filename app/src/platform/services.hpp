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

// The program's desktop services, for the areas below the command bodies that act on the desktop
// (the global keys). Whoever puts the program together hands them over before the first command
// and takes them back (null) before they go; any thread.
void hand_over(Services* services);
[[nodiscard]] Services* handed_over();

}  // namespace kestrun::platform
