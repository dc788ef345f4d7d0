// platform/linux/desktop.hpp: the desktop services on Linux. Programs are started through the
// runner; the file manager is asked through an ItemShower (FileManager1 on D-Bus, from the GTK
// target) when one is given. Any thread; the members that start programs block briefly.
// find_programs starts the one search thread; the destructor cancels the shower's calls and
// joins that thread, which then ends within the xdg-mime query's 2 s.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/programs.hpp"

namespace kestrun::platform::linux_os {

class LinuxDesktop final : public Desktop {
 public:
  // `programs` and `shower` (may be null: reveal then always opens the parent folder) must
  // outlive this object.
  LinuxDesktop(Programs& programs, ItemShower* shower);
  ~LinuxDesktop() override;
  LinuxDesktop(const LinuxDesktop&) = delete;
  LinuxDesktop& operator=(const LinuxDesktop&) = delete;

  [[nodiscard]] std::filesystem::path app_folder() const override;
  [[nodiscard]] std::optional<std::filesystem::path> documents_folder() const override;
  [[nodiscard]] std::expected<void, DesktopError> reveal(const std::filesystem::path& path) override;
  [[nodiscard]] std::expected<void, DesktopError> open_target(std::string_view target) override;
  // xclip on the CLIPBOARD selection, or wl-copy when WAYLAND_DISPLAY is set.
  [[nodiscard]] std::expected<void, DesktopError> copy_text(std::string_view text) override;
  [[nodiscard]] SystemFacts system_facts() const override;
  [[nodiscard]] DesktopPrograms programs_found() override;
  // find_desktop_programs over the process environment and the shower's answer, in two steps:
  // the sound settings (a PATH lookup) are known before the bus is asked.
  void find_programs(std::function<void(const DesktopPrograms&)> found) override;

 private:
  Programs& programs_;
  ItemShower* shower_;
  std::mutex mutex_;
  DesktopPrograms found_{{}, false, true};  // guarded by mutex_
  std::once_flag started_;
  std::thread search_;  // started once under started_; joined by the destructor
};

// The process environment as an EnvLookup.
[[nodiscard]] EnvLookup process_env();

// The executable file `name` in a folder of `env`'s PATH, first match; none when there is none.
[[nodiscard]] std::optional<std::filesystem::path> program_on_path(std::string_view name, const EnvLookup& env);
// What `env`'s PATH offers: pavucontrol, else "gnome-control-center sound", for the sound
// settings (by absolute path); a file manager when `bus_file_manager`, or else when xdg-open is
// there and `xdg-mime query default inode/directory` (from the same PATH, at most 2 s) names a
// program for folders.
[[nodiscard]] DesktopPrograms find_desktop_programs(const EnvLookup& env, bool bus_file_manager);
// The sound settings part of it alone.
[[nodiscard]] std::vector<std::string> find_sound_settings(const EnvLookup& env);

}  // namespace kestrun::platform::linux_os
