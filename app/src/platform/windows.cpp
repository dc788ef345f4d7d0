/*
 * Builds the Russian text of a window error; a kind outside the enumerators yields the bare
 * detail.
 */
#include "platform/windows.hpp"

namespace kestrun::platform {

std::string WindowError::display() const {
  switch (kind) {
    case Kind::bad_label: return "неверная метка окна: " + detail;
    case Kind::no_window: return "нет окна " + detail;
    case Kind::failed: return "окно не открылось: " + detail;
  }
  return detail;
}

}  // namespace kestrun::platform
