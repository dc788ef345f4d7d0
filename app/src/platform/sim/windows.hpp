// platform/sim/windows.hpp: windows that exist only as records. A new window is visible, on
// screen and focused (the others lose focus) unless its spec says it takes no focus; a test
// minimises, moves or asks to close one with the members below, and the callbacks fire as a
// window manager would make them. Main thread.
#pragma once

#include <map>

#include "platform/windows.hpp"

namespace kestrun::platform::sim {

class SimWindows final : public Windows {
 public:
  [[nodiscard]] std::expected<void, WindowError> create(const WindowSpec& spec) override;
  [[nodiscard]] bool exists(std::string_view label) const override;
  [[nodiscard]] bool visible(std::string_view label) const override;
  [[nodiscard]] bool minimised(std::string_view label) const override;
  [[nodiscard]] bool focused(std::string_view label) const override;
  [[nodiscard]] bool on_screen(std::string_view label) const override;
  [[nodiscard]] std::expected<void, WindowError> bring_to_front(std::string_view label) override;
  void close(std::string_view label) override;
  void set_title(std::string_view label, std::string_view title) override;
  [[nodiscard]] std::optional<WindowPosition> position(std::string_view label) const override;
  [[nodiscard]] double scale(std::string_view label) const override;
  [[nodiscard]] std::expected<void, WindowError> track_pointer(std::string_view label) override;
  void on_close_requested(CloseRequested callback) override;
  void on_moved(Moved callback) override;

  void minimise(std::string_view label);
  void move(std::string_view label, WindowPosition to);
  void request_close(std::string_view label);  // the callback, then the window closes
  // As created, with the title set since.
  [[nodiscard]] std::optional<WindowSpec> spec(std::string_view label) const;
  // The scale that windows created from now on report (1.0 at first).
  void set_scale(double scale) { scale_ = scale; }
  // The next create fails as a window system without a display would.
  void fail_next_create() { fail_next_ = true; }
  [[nodiscard]] bool tracks_pointer(std::string_view label) const;
  [[nodiscard]] int created() const { return created_; }  // windows built so far

 private:
  struct State {
    WindowSpec spec;
    bool minimised = false;
    WindowPosition at;
    double scale = 1.0;
    bool tracks_pointer = false;
  };
  std::map<std::string, State, std::less<>> windows_;
  std::string focused_;
  CloseRequested close_requested_;
  Moved moved_;
  double scale_ = 1.0;
  bool fail_next_ = false;
  int created_ = 0;
};

}  // namespace kestrun::platform::sim
