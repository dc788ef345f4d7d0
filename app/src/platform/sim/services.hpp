// platform/sim/services.hpp: every desktop service simulated, for tests and development runs
// without a desktop. The sims are public members, so a test queues outcomes and reads what was
// asked through their own types.
#pragma once

#include "platform/services.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/dialogs.hpp"
#include "platform/sim/programs.hpp"
#include "platform/sim/shortcuts.hpp"
#include "platform/sim/windows.hpp"
#include "platform/sim/workspace.hpp"

namespace kestrun::platform::sim {

class SimServices final : public Services {
 public:
  // `main` answers the dialogs and must outlive this object.
  explicit SimServices(ks_runtime::MainThread& main, SimDesktop::Folders folders = SimDesktop::Folders{})
      : sim_desktop(std::move(folders)), sim_dialogs(main) {}
  Programs& programs() override { return sim_programs; }
  Desktop& desktop() override { return sim_desktop; }
  Dialogs& dialogs() override { return sim_dialogs; }
  Windows& windows() override { return sim_windows; }
  Workspace& workspace() override { return sim_workspace; }
  Shortcuts& shortcuts() override { return sim_shortcuts; }

  SimPrograms sim_programs;
  SimDesktop sim_desktop;
  SimDialogs sim_dialogs;
  SimWindows sim_windows;
  SimWorkspace sim_workspace;
  SimShortcuts sim_shortcuts;
};

}  // namespace kestrun::platform::sim
