// platform/windows.hpp: the application's windows as the commands and integrations see them,
// by label. Every member runs on the main thread (post to it from elsewhere); the callbacks run
// there too.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::platform {

struct WindowSpec {
  std::string label;  // 1–64 of [A-Za-z0-9_-], unique among the open windows
  std::string title;
  std::string page = "index.html";  // a page of the packed front end
  int width = 1280, height = 800;
  std::optional<int> x, y;  // the frame's position, logical; unset (either): the window manager's choice
  bool resizable = false;
  // A palette's manners: above every other program's windows, on every workspace, never given
  // the keyboard (neither when shown nor when clicked; its first click still reaches the page),
  // without minimise and maximise buttons.
  bool keep_above = false;
  bool sticky = false;
  bool takes_focus = true;  // false: the window and its page are never the key window
  bool minimisable = true, maximisable = true;
  bool decorated = true;
  std::uint32_t background = 0x0c0d10;  // RGB behind the window and its page before the page paints
};

struct WindowPosition {
  int x = 0, y = 0;  // the frame's top-left corner on the screen, in physical pixels
  friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

struct WindowError {
  enum class Kind {
    bad_label,  // outside the label rule, or a window with that label is open
    no_window,  // no window has that label
    failed,     // the window system refused (no display)
  };
  Kind kind = Kind::no_window;
  std::string detail;
  [[nodiscard]] std::string display() const;  // the Russian log text
};

class Windows {
 public:
  using CloseRequested = std::function<void(std::string_view label)>;
  using Moved = std::function<void(std::string_view label, WindowPosition position)>;
  virtual ~Windows() = default;

  // Opens and shows the window.
  [[nodiscard]] virtual std::expected<void, WindowError> create(const WindowSpec& spec) = 0;
  [[nodiscard]] virtual bool exists(std::string_view label) const = 0;
  // Shown and not minimised.
  [[nodiscard]] virtual bool visible(std::string_view label) const = 0;
  [[nodiscard]] virtual bool minimised(std::string_view label) const = 0;
  // Has the keyboard focus of the desktop.
  [[nodiscard]] virtual bool focused(std::string_view label) const = 0;
  // Mapped, not minimised and not fully covered by other windows. False for unknown labels, as
  // are visible and focused; minimised is true for them.
  [[nodiscard]] virtual bool on_screen(std::string_view label) const = 0;
  // Un-minimises, shows and focuses the window.
  [[nodiscard]] virtual std::expected<void, WindowError> bring_to_front(std::string_view label) = 0;
  // Closes the window without a close request; unknown labels are ignored.
  virtual void close(std::string_view label) = 0;
  // The title bar's text from now on; unknown labels are ignored.
  virtual void set_title(std::string_view label, std::string_view title) = 0;
  [[nodiscard]] virtual std::optional<WindowPosition> position(std::string_view label) const = 0;
  // Physical pixels per logical point of the screen the window is on; 1.0 for unknown labels.
  [[nodiscard]] virtual double scale(std::string_view label) const = 0;
  // Has the page see the pointer enter, move over and leave it while the program is in the
  // background too. no_window for unknown labels.
  [[nodiscard]] virtual std::expected<void, WindowError> track_pointer(std::string_view label) = 0;

  // The user (or the window manager) asked a window to close; it closes after the callback. One
  // callback of each kind; setting one replaces the last.
  virtual void on_close_requested(CloseRequested callback) = 0;
  // A window's frame now stands at a new position, in physical pixels (also while the window
  // manager places a new window, when it puts it elsewhere than asked).
  virtual void on_moved(Moved callback) = 0;
};

}  // namespace kestrun::platform
