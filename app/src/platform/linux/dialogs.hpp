// platform/linux/dialogs.hpp: the choosers as GtkFileChooserNative (the desktop's portal dialog
// where one runs, else GTK's own), modal for the parent window when one is named. Each opens in
// the folder the user last chose from, else in the home folder (never in an empty "Recent").
// Whether the last folder still is one is asked on a thread of its own: on a network mount that
// hangs, the window's thread would wait with it. A chooser whose check has not answered within
// `check_deadline` opens in the home folder, and the folder is forgotten until the next choice.
#pragma once

#include <chrono>
#include <functional>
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
  // Whether a path names a folder; runs off the main thread and may block.
  using FolderCheck = std::function<bool(const std::string&)>;
  static constexpr std::chrono::milliseconds kCheckDeadline{1000};

  // `is_folder` null: the file system's own answer.
  explicit GtkDialogs(shell::Shell& shell, FolderCheck is_folder = nullptr,
                      std::chrono::milliseconds check_deadline = kCheckDeadline);
  void show(DialogRequest request, Done done) override;

 private:
  void present(DialogRequest request, Done done, const std::string& folder);

  shell::Shell& shell_;
  FolderCheck is_folder_;
  std::chrono::milliseconds check_deadline_;
  std::string last_folder_;  // the folder shown at the last choice (a local path); main thread
};

// "wav" → "*.[wW][aA][vV]": the chooser's patterns match case-sensitively.
[[nodiscard]] std::string any_case_pattern(std::string_view extension);

}  // namespace kestrun::platform::linux_os
