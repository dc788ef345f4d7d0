/*
 * Turns a ProgramError into log text, adding the detail where the kind alone says too little.
 */
#include "platform/programs.hpp"

namespace kestrun::platform {

std::string ProgramError::display() const {
  switch (kind) {
    case Kind::not_started: return "программа не запустилась: " + detail;
    case Kind::no_input: return "нет stdin";
    case Kind::write_failed: return "программа не приняла ввод: " + detail;
    case Kind::wait_failed: return "конец программы не дождаться: " + detail;
    case Kind::timed_out: return "программа не уложилась во время и остановлена";
    case Kind::exit_status: return "программа завершилась с кодом " + detail;
  }
  // Reached only for a value outside the enumerators, as each of them returns above.
  return detail;
}

}  // namespace kestrun::platform
