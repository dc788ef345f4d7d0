// platform/workspace.hpp: the other programs on the desktop, as far as the keyboard focus goes:
// which one is in front, and bringing one to the front again. The joystick window takes the
// keyboard from the workstation when clicked; focus/ uses this to hand it back. Programs are
// known by their process id. Main thread only (the desktop connection belongs to it).
#pragma once

#include <cstdint>
#include <optional>

namespace kestrun::platform {

class Workspace {
 public:
  enum class Activation {
    asked,    // the request went to the window manager; it decides whether to follow it
    gone,     // no window of that process is open any more
    refused,  // the request could not be sent
  };
  virtual ~Workspace() = default;

  // The process id of the program whose window is active; none when no window is active, the
  // active one does not say whose it is, or there is no desktop to ask.
  [[nodiscard]] virtual std::optional<std::int32_t> front_pid() = 0;
  // Asks for a window of that process to become the active one. Does not wait for it.
  [[nodiscard]] virtual Activation activate(std::int32_t pid) = 0;
};

}  // namespace kestrun::platform
