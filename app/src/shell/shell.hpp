// shell/shell.hpp: the desktop window on Linux. GTK's loop is the main thread; one WebKit
// context with the "app" scheme (secure, CORS-enabled) serves every window:
//   app://localhost/…  the packed page files (AssetTable)
//   app://asset/…      files of the admitted cover folders (AssetScope), read off the main thread
//   app://ipc/<name>   one command: POST body = the JSON arguments (at most kMaxCommandBody),
//                      answered through a CommandHandler as JSON, raw bytes, an error text or
//                      not-found
// The pages run in WebKit's sandboxed web processes and keep no web storage on disk.
// Events and channel messages reach a page through one FIFO per webview, as arguments of a
// function call, never as script text. The page side is ui/bridge/bridge.js.
//
// The Shell is created and run on the thread that becomes the main thread, and lives until the
// process ends (tests destroy it after run() returned). No GTK or WebKit type appears here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/ipc.hpp"
#include "ks_runtime/main_thread.hpp"
#include "shell/assets.hpp"
#include "shell/scope.hpp"

namespace kestrun::shell {

namespace detail {
struct PendingCall;
}

// The answer to one command; exactly one of the four is sent, from any thread. Dropping an
// unanswered Completion answers "app.internal" (the work was lost). Calling a second time does
// nothing.
class Completion {
 public:
  explicit Completion(std::shared_ptr<detail::PendingCall> call);
  Completion(Completion&&) noexcept;
  Completion& operator=(Completion&&) noexcept;
  ~Completion();

  void json(std::string text);   // 200, application/json
  void bytes(std::string data);  // 200, application/octet-stream, byte for byte
  void error(std::string text);  // 400 with the error text as body
  void not_handled();            // 404: the dispatcher has no such command

 private:
  void finish(int status, std::string_view type, std::string body);
  std::shared_ptr<detail::PendingCall> call_;
};

// The page's streaming channel of one call. Messages reach the page in the order sent and
// before the call's answer; once the call is answered, sending is refused (false).
class Channel {
 public:
  explicit Channel(std::shared_ptr<detail::PendingCall> call);
  bool send_json(std::string text);   // any thread
  bool send_bytes(std::string data);  // any thread; reaches the page as an ArrayBuffer

 private:
  bool send(char kind, std::string data);
  std::shared_ptr<detail::PendingCall> call_;
};

// The largest command body taken. A larger one never reaches the handler and is not read whole:
// the call is answered "app.internal" at once (logged at WARN). Command arguments are small;
// only a faulty page comes near this. The page's bridge is told it and refuses a larger body
// before sending (window.__KESTRUN_BODY_LIMIT__).
inline constexpr std::size_t kMaxCommandBody = std::size_t{16} << 20;

struct Call {
  std::string window;     // the label of the webview that sent it (not what the page claims)
  std::string command;    // the name after "app://ipc/", byte for byte
  std::string args_json;  // the request body as it came
  Channel channel;
};

// The command dispatcher as the shell sees it. handle runs on the main thread and must not
// block; it answers through `done` now or later, from any thread.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual void handle(Call call, Completion done) = 0;
};

struct WindowOptions {
  std::string label;  // 1–64 of [A-Za-z0-9_-]
  std::string title;
  std::string page = "index.html";  // a path in the asset table
  int width = 1280, height = 800;
  int min_width = 960, min_height = 600;
  std::optional<int> x = std::nullopt;  // where the window's frame goes; unset: the window manager's choice
  std::optional<int> y = std::nullopt;
  bool resizable = true;
  std::uint32_t background = 0x0c0d10;  // RGB, shown before the page paints
  // A palette's manners (see platform::WindowSpec): on top, on every workspace, never the key
  // window, without minimise and maximise.
  bool keep_above = false;
  bool sticky = false;
  bool takes_focus = true;
  bool minimisable = true, maximisable = true;
  bool decorated = true;
};

struct ShellError {
  enum class Kind {
    no_display,  // GTK could not open the display
    bad_label,   // a label outside the rule, or one already open
  };
  Kind kind = Kind::no_display;
  std::string detail;
  [[nodiscard]] std::string display() const;
};

class Shell final : public ipc::Emitter, public ks_runtime::MainThread {
 public:
  // Opens the display (GDK pinned to X11) and the web context. `assets` and `handler` must
  // outlive the Shell. Forwards GLib's log messages to the facade under target "glib".
  [[nodiscard]] static std::expected<std::unique_ptr<Shell>, ShellError> create(const AssetTable& assets,
                                                                                CommandHandler& handler);
  ~Shell() override;

  // Main thread. Opens a window on app://localhost/<page> and shows it.
  [[nodiscard]] std::expected<void, ShellError> open_window(const WindowOptions& options);
  void close_window(std::string_view label);              // main thread; unknown labels are ignored
  [[nodiscard]] std::vector<std::string> labels() const;  // main thread, in opening order
  // Main thread. The labelled window's GtkWindow, as an untyped pointer for the desktop services
  // that act on windows; nullptr when no window has that label.
  [[nodiscard]] void* native_window(std::string_view label) const;

  // Any thread. Lets the pages load the folder's files through app://asset/.
  [[nodiscard]] std::expected<void, ScopeError> admit(const std::filesystem::path& folder);

  // Main thread. Runs the loop until quit() or until the last window has closed.
  void run();
  void quit();  // any thread

  // ipc::Emitter, any thread: queued behind what the webviews already have in their FIFOs.
  std::expected<void, ipc::EmitError> emit_all(std::string_view name, std::string_view payload_json) override;
  std::expected<void, ipc::EmitError> emit_to(std::string_view label, std::string_view name,
                                              std::string_view payload_json) override;

  // ks_runtime::MainThread. Posts are kept while the loop is not running (they run when run()
  // is next called) and refused once the Shell is being destroyed.
  bool post(std::move_only_function<void()> fn) override;
  [[nodiscard]] bool on_main_thread() const override;

  struct Impl;

 private:
  explicit Shell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Whether `uri` may be shown in a window: only pages of app://localhost.
[[nodiscard]] bool navigation_allowed(std::string_view uri) noexcept;

}  // namespace kestrun::shell
