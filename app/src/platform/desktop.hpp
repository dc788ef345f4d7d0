// platform/desktop.hpp: the desktop services that are not windows: the application's and the
// user's folders, showing a file in the file manager, opening a folder or a web or mail address
// in the user's programs, the clipboard, and the system facts of the support report. The
// blocking members start programs and wait for some of them: call those off the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::platform {

struct DesktopError {
  enum class Kind {
    open_failed,  // the program did not start, or the target is not one it may be given
    clipboard,    // the text did not reach the clipboard
  };
  Kind kind = Kind::open_failed;
  std::string program;  // the program that was to do it ("xdg-open", "xclip", "wl-copy")
  std::string detail;   // the system's error text, "нет stdin", or the exit status: for the log
  [[nodiscard]] std::string display() const;  // the Russian log text
};

struct SystemFacts {
  std::string os;    // PRETTY_NAME of os-release, "?" when it cannot be read
  std::string arch;  // the build's processor architecture ("x86_64", "aarch64")
};

// The file manager's "show this item selected" request (FileManager1 ShowItems on D-Bus).
class ItemShower {
 public:
  enum class Outcome { shown, no_file_manager, failed };
  virtual ~ItemShower() = default;
  // Blocking (bounded by the implementation), any thread but the main one. `file_uri` is a
  // file:// URI.
  [[nodiscard]] virtual Outcome show(const std::string& file_uri) = 0;
  // Whether a file manager would take the request now (running, or started on demand). Blocking
  // as show, any thread but the main one.
  [[nodiscard]] virtual bool available() = 0;
  // Any thread: a show or available in flight ends soon with no_file_manager or false, and so
  // does every later one. For an owner that must not wait on the desktop as it ends.
  virtual void cancel() {}
};

// The programs behind the page's buttons that hand over to the desktop, so that a button shows
// only where something will open.
struct DesktopPrograms {
  // The program and its arguments that open the sound settings; empty when the desktop has none.
  std::vector<std::string> sound_settings;
  // Whether a file or folder can be shown: a file manager on the session bus, or xdg-open with a
  // program for folders.
  bool file_manager = false;
  // The search has not ended: the fields above hold what it found so far.
  bool searching = false;
  friend bool operator==(const DesktopPrograms&, const DesktopPrograms&) = default;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Where the application keeps its data: $XDG_DATA_HOME/kestrun, else
  // ~/.local/share/kestrun, each only from an absolute value; "." when neither resolves. Not
  // created here.
  [[nodiscard]] virtual std::filesystem::path app_folder() const = 0;
  // The user's Documents folder: the XDG user directory, else ~/Documents when that exists,
  // else none.
  [[nodiscard]] virtual std::optional<std::filesystem::path> documents_folder() const = 0;

  // Shows the file or folder selected in the file manager, else opens its parent folder; not
  // awaited. Fails only when nothing could be started.
  [[nodiscard]] virtual std::expected<void, DesktopError> reveal(const std::filesystem::path& path) = 0;
  // Opens an existing folder, or an http, https or mailto address in the form normalised_address
  // gives it, with the user's program; not awaited. Anything else (a file above all, an address
  // that does not parse) is refused as open_failed, starting nothing.
  [[nodiscard]] virtual std::expected<void, DesktopError> open_target(std::string_view target) = 0;
  // Puts the text on the clipboard; waits (at most 5 s) for the clipboard program to take it.
  [[nodiscard]] virtual std::expected<void, DesktopError> copy_text(std::string_view text) = 0;

  [[nodiscard]] virtual SystemFacts system_facts() const = 0;
  // What is known now, without waiting: `searching` until find_programs' search has ended (and
  // before it began). Any thread, the main one too.
  [[nodiscard]] virtual DesktopPrograms programs_found() = 0;
  // Starts the search for the programs, off the calling thread; `found` runs once with the
  // outcome when it ends, on the search's thread. Only the first call counts. Any thread.
  virtual void find_programs(std::function<void(const DesktopPrograms&)> found) = 0;
};

// The rules behind the Linux desktop, over an environment given as a lookup (unset: nullopt).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
[[nodiscard]] std::filesystem::path app_folder_for(const EnvLookup& env);
// Reads $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs) for XDG_DOCUMENTS_DIR.
[[nodiscard]] std::optional<std::filesystem::path> documents_folder_for(const EnvLookup& env);
// PRETTY_NAME of an os-release text, unquoted; none when it has none.
[[nodiscard]] std::optional<std::string> pretty_name(std::string_view os_release);
// "file://" and the absolute path, every byte but unreserved ones and "/" percent-encoded.
[[nodiscard]] std::string file_uri(const std::filesystem::path& absolute);
// Whether `target` begins with a scheme of the addresses the desktop opens: "http:", "https:" or
// "mailto:", in any case. Such a target is an address or nothing, never a folder.
[[nodiscard]] bool has_address_scheme(std::string_view target) noexcept;
// The address as the user's program is given it, or none when it is refused. The whole text must
// be valid UTF-8 without white space or control characters.
// http, https: "//", a host (letters, digits, "-", ".", non-ASCII; or an IPv6 address in
// brackets), an optional port 1–65535, then optional path, query and fragment; no user part.
// Written back with scheme and host in lower case, the port in decimal, escapes in upper case and
// each byte URLs do not allow as it stands percent-encoded. A malformed escape is refused.
// mailto: exactly one address, and the first "subject" and "body" fields (names in any case);
// every other field (cc, bcc, attach, to …) is dropped. Written back with the address, subject
// and body decoded and percent-encoded anew. The subject may hold no control character, the body
// none but tab, CR and LF.
[[nodiscard]] std::optional<std::string> normalised_address(std::string_view target);

}  // namespace kestrun::platform
