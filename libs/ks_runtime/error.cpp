/*
 * Turns runtime failures into log text, a fixed page message and, for a caught exception, a logged
 * error value whose detail display() appends.
 */
#include "ks_runtime/error.hpp"

#include <exception>

#include "ks_core/log.hpp"
#include "ks_core/message.hpp"

namespace ks_runtime {

std::string RuntimeError::display() const {
  std::string text;
  switch (kind) {
    case Kind::lost_worker: text = "задача оборвалась исключением"; break;
    case Kind::closed: text = "отправитель пропал, не передав значения"; break;
    case Kind::deadline: text = "срок вышел раньше, чем закончилась операция"; break;
    case Kind::stopped: text = "цикл остановлен, работа не выполнена"; break;
  }
  if (!detail.empty()) text += ": " + detail;
  return text;
}

ks_core::UiMessage ui(const RuntimeError&) { return ks_core::UiMessage("app.internal"); }

namespace detail {

RuntimeError lost_worker(std::string_view what) {
  // Stays as the reason when the exception does not derive from std::exception.
  std::string reason = "(без текста)";
  try {
    // Rethrows the exception the caller's catch block is handling to reach its text; with none
    // being handled, this calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {}
  // For "main thread" and an exception text "bad", detail is "main thread: bad".
  RuntimeError error{RuntimeError::Kind::lost_worker, std::string(what) + ": " + reason};
  ks_core::log::warn("ks_runtime", "задача оборвалась исключением", {{"task", what}, {"error", reason}});
  return error;
}

}  // namespace detail
}  // namespace ks_runtime
