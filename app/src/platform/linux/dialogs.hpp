// platform/linux/dialogs.hpp: the choosers as GtkFileChooserNative (the desktop's portal dialog
// where one runs, else GTK's own), modal for the parent window when one is named. Each opens in
// the folder the user last chose from, else in the home folder (never in an empty "Recent").
#pragma once

#include <string>
#include <string_view>

#include "platform/dialogs.hpp"

namespace kestrun::shell {
class Shell;
}

namespace kestrun::platform::linux_os {

// Main thread. This object and `shell` must outlive every dialog shown.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(shell::Shell& shell);
  void show(DialogRequest request, Done done) override;

 private:
  shell::Shell& shell_;
  std::string last_folder_;  // the folder shown at the last choice (a local path); main thread
};

// "wav" → "*.[wW][aA][vV]": the chooser's patterns match case-sensitively.
[[nodiscard]] std::string any_case_pattern(std::string_view extension);

}  // namespace kestrun::platform::linux_os
