#include "platform/linux/services.hpp"

#include "platform/linux/desktop.hpp"
#include "platform/linux/dialogs.hpp"
#include "platform/linux/file_manager.hpp"
#include "platform/linux/programs.hpp"
#include "platform/linux/windows.hpp"

namespace kestrun::platform::linux_os {

namespace {

class LinuxServices final : public Services {
 public:
  explicit LinuxServices(shell::Shell& shell) : dialogs_(shell), windows_(shell) {}
  Programs& programs() override { return programs_; }
  Desktop& desktop() override { return desktop_; }
  Dialogs& dialogs() override { return dialogs_; }
  Windows& windows() override { return windows_; }

 private:
  LinuxPrograms programs_;
  DbusFileManager file_manager_;
  LinuxDesktop desktop_{programs_, &file_manager_};
  GtkDialogs dialogs_;
  GtkWindows windows_;
};

}  // namespace

std::unique_ptr<Services> make_services(shell::Shell& shell) { return std::make_unique<LinuxServices>(shell); }

}  // namespace kestrun::platform::linux_os
