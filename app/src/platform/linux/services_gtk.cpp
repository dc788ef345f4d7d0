/*
 * Builds the Linux set of desktop services as one object that owns them all and hands each out by
 * reference through the Services interface. The dialogs and windows work on the shell passed in,
 * while the workspace and shortcuts get only the name of its display. References from the
 * accessors are valid as long as the object make_services() returns.
 */
#include "platform/linux/services.hpp"

#include <gdk/gdk.h>

#include <string>

#include "platform/linux/desktop.hpp"
#include "platform/linux/dialogs.hpp"
#include "platform/linux/file_manager.hpp"
#include "platform/linux/programs.hpp"
#include "platform/linux/shortcuts.hpp"
#include "platform/linux/windows.hpp"
#include "platform/linux/workspace.hpp"

namespace kestrun::platform::linux_os {

namespace {

// The display the shell's windows are on, so the workspace sees the same desktop.
std::string shell_display() {
  GdkDisplay* display = gdk_display_get_default();
  const char* name = display != nullptr ? gdk_display_get_name(display) : nullptr;
  // Without a default display the name is empty, which X11Shortcuts takes as $DISPLAY.
  return name != nullptr ? name : "";
}

class LinuxServices final : public Services {
 public:
  explicit LinuxServices(shell::Shell& shell)
      : dialogs_(shell), windows_(shell), workspace_(shell_display()), shortcuts_(shell_display()) {}
  LinuxServices(const LinuxServices&) = delete;
  LinuxServices& operator=(const LinuxServices&) = delete;
  Programs& programs() override { return programs_; }
  Desktop& desktop() override { return desktop_; }
  Dialogs& dialogs() override { return dialogs_; }
  Windows& windows() override { return windows_; }
  Workspace& workspace() override { return workspace_; }
  Shortcuts& shortcuts() override { return shortcuts_; }

 private:
  LinuxPrograms programs_;
  DbusFileManager file_manager_;
  // Holds on to the two members above, so they must stay declared before it: members are built in
  // this order and destroyed in reverse.
  LinuxDesktop desktop_{programs_, &file_manager_};
  GtkDialogs dialogs_;
  GtkWindows windows_;
  X11Workspace workspace_;
  X11Shortcuts shortcuts_;
};

}  // namespace

std::unique_ptr<Services> make_services(shell::Shell& shell) { return std::make_unique<LinuxServices>(shell); }

}  // namespace kestrun::platform::linux_os
