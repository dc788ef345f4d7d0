// platform/linux/dialogs.hpp: the choosers as GtkFileChooserNative (the desktop's portal dialog
// where one runs, else GTK's own), modal for the parent window when one is named.
#pragma once

#include "platform/dialogs.hpp"

namespace kestrun::shell {
class Shell;
}

namespace kestrun::platform::linux_os {

// Main thread. `shell` must outlive every dialog shown.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(shell::Shell& shell);
  void show(DialogRequest request, Done done) override;

 private:
  shell::Shell& shell_;
};

// "wav" → "*.[wW][aA][vV]": the chooser's patterns match case-sensitively.
[[nodiscard]] std::string any_case_pattern(std::string_view extension);

}  // namespace kestrun::platform::linux_os
