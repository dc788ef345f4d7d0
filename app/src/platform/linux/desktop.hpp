// platform/linux/desktop.hpp: the desktop services on Linux. Programs are started through the
// runner; the file manager is asked through an ItemShower (FileManager1 on D-Bus, from the GTK
// target) when one is given. Any thread; the members that start programs block briefly.
#pragma once

#include "platform/desktop.hpp"
#include "platform/programs.hpp"

namespace kestrun::platform::linux_os {

class LinuxDesktop final : public Desktop {
 public:
  // `programs` and `shower` (may be null: reveal then always opens the parent folder) must
  // outlive this object.
  LinuxDesktop(Programs& programs, ItemShower* shower);

  [[nodiscard]] std::filesystem::path app_folder() const override;
  [[nodiscard]] std::optional<std::filesystem::path> documents_folder() const override;
  [[nodiscard]] std::expected<void, DesktopError> reveal(const std::filesystem::path& path) override;
  [[nodiscard]] std::expected<void, DesktopError> open_target(std::string_view target) override;
  // xclip on the CLIPBOARD selection, or wl-copy when WAYLAND_DISPLAY is set.
  [[nodiscard]] std::expected<void, DesktopError> copy_text(std::string_view text) override;
  [[nodiscard]] SystemFacts system_facts() const override;

 private:
  Programs& programs_;
  ItemShower* shower_;
};

// The process environment as an EnvLookup.
[[nodiscard]] EnvLookup process_env();

}  // namespace kestrun::platform::linux_os
