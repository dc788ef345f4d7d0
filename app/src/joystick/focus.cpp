/*
 * Remembers which other program was last in front and brings it forward again on request. The
 * process id in FRONT links the two halves: remember_front writes it, and give_focus_back reaches
 * restore_front, which reads it, on the main thread.
 */
#include "joystick/focus.hpp"

#include <unistd.h>

#include "contract/dispatch.hpp"
#include "ks_core/log.hpp"
#include "platform/services.hpp"
#include "state/hookup.hpp"

namespace kestrun::focus {

std::atomic<std::int32_t> FRONT{0};

void remember_front(platform::Workspace& workspace) {
  const auto front = workspace.front_pid();
  if (!front || *front == static_cast<std::int32_t>(::getpid())) return;
  FRONT.store(*front);
}

void restore_front(platform::Workspace& workspace) {
  // Read once, so the comparison and the activation below use the same id.
  const std::int32_t pid = FRONT.load();
  if (pid == 0) return;
  // With no front program known the two compare unequal, so the activation is still tried.
  if (workspace.front_pid() == pid) return;
  // A program that has quit is no failure: there is just nothing to go back to.
  if (workspace.activate(pid) == platform::Workspace::Activation::refused)
    ks_core::log::debug(kLogTarget, "программа не вернулась вперёд", {{"pid", pid}});
}

}  // namespace kestrun::focus

namespace kestrun::commands {

namespace {

constexpr std::string_view kTarget = "kestrun::commands";

void not_returned(std::string_view error) {
  ks_core::log::debug(kTarget, "фокус не возвращён", {{"error", error}});
}

}  // namespace

void give_focus_back(run::App& app) {
  platform::Services* services = hooked().services;
  if (services == nullptr) return not_returned("службы рабочего стола не подключены");
  platform::Workspace* workspace = &services->workspace();
  if (app.main_thread().on_main_thread()) return focus::restore_front(*workspace);
  // The pointer is copied into the job, so the workspace must still exist when the loop runs it.
  if (!app.post([workspace] { focus::restore_front(*workspace); })) not_returned("главный цикл остановлен");
}

}  // namespace kestrun::commands
