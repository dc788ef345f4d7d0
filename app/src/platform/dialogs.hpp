// platform/dialogs.hpp: the native file and folder choosers. A dialog is shown without blocking:
// show() returns at once and the answer comes later through `done`, on the main thread, exactly
// once (also when the dialog could not be shown: then as cancelled).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::platform {

struct FileFilter {
  std::string name;                     // shown to the user ("Звук", "Sound")
  std::vector<std::string> extensions;  // without the dot, matched in any case
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct DialogRequest {
  enum class Kind {
    folders,  // choose one or more folders
    files,    // open one or more files
    image,    // open one image (JPEG, PNG, WebP unless a filter is given)
    save,     // save under a name, `default_name` proposed
    file,     // open one file
  };
  // The language of the dialog's own words (its buttons, a default filter's name).
  enum class Language { ru, en };
  Kind kind = Kind::file;
  Language language = Language::en;
  std::string title;  // empty: the desktop's own
  std::optional<FileFilter> filter;   // one named filter, or every file
  std::string default_name;           // save only
  std::optional<std::string> parent;  // the label of the window the dialog belongs to
  friend bool operator==(const DialogRequest&, const DialogRequest&) = default;
};

struct DialogResult {
  enum class Outcome {
    chosen,         // `paths` holds the local paths, in the dialog's order
    cancelled,      // closed without a choice
    no_local_path,  // something was chosen, but no entry is a local path
  };
  Outcome outcome = Outcome::cancelled;
  std::vector<std::filesystem::path> paths;
  std::size_t dropped = 0;  // chosen entries without a local path, left out of `paths`
  friend bool operator==(const DialogResult&, const DialogResult&) = default;
};

class Dialogs {
 public:
  using Done = std::move_only_function<void(DialogResult)>;
  virtual ~Dialogs() = default;
  // Main thread.
  virtual void show(DialogRequest request, Done done) = 0;
};

}  // namespace kestrun::platform
