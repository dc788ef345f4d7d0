#include "platform/linux/desktop.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "ks_core/log.hpp"

namespace kestrun::platform::linux_os {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "kestrun::platform";
constexpr auto kClipboardLimit = 5s;

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

LinuxDesktop::LinuxDesktop(Programs& programs, ItemShower* shower) : programs_(programs), shower_(shower) {}

std::filesystem::path LinuxDesktop::app_folder() const { return app_folder_for(process_env()); }

std::optional<std::filesystem::path> LinuxDesktop::documents_folder() const {
  return documents_folder_for(process_env());
}

std::expected<void, DesktopError> LinuxDesktop::reveal(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return std::unexpected(DesktopError{DesktopError::Kind::open_failed, "xdg-open", ec.message()});
  // "/a/b/" names b as well: without the trailing separator, parent_path() is b's folder.
  if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path())
    absolute = absolute.parent_path();
  if (shower_) {
    switch (shower_->show(file_uri(absolute))) {
      case ItemShower::Outcome::shown: return {};
      case ItemShower::Outcome::failed:
        ks_core::log::info(kTarget, "файловый менеджер не показал файл, открываю папку", {{"path", absolute}});
        break;
      case ItemShower::Outcome::no_file_manager: break;
    }
  }
  // The parent is absolute, so even a file named "-rf" gives an argument that is no option.
  auto started = programs_.start({"xdg-open", absolute.parent_path().string()});
  if (!started)
    return std::unexpected(DesktopError{DesktopError::Kind::open_failed, "xdg-open", started.error().detail});
  return {};
}

std::expected<void, DesktopError> LinuxDesktop::open_target(std::string_view target) {
  std::string argument;
  if (has_address_scheme(target)) {
    // Written back from its parts, so only what was understood reaches the user's programs.
    auto address = normalised_address(target);
    if (!address)
      return std::unexpected(DesktopError{DesktopError::Kind::open_failed, "xdg-open", "адрес не разобран"});
    argument = std::move(*address);
  } else {
    // Only a folder: xdg-open would hand a file to whatever program claims its type.
    std::error_code ec;
    const std::filesystem::path folder(target);
    if (target.empty() || target.find('\0') != std::string_view::npos || !std::filesystem::is_directory(folder, ec))
      return std::unexpected(DesktopError{DesktopError::Kind::open_failed, "xdg-open", "не папка и не адрес"});
    argument = std::filesystem::absolute(folder, ec).lexically_normal().string();
    if (ec) return std::unexpected(DesktopError{DesktopError::Kind::open_failed, "xdg-open", ec.message()});
  }
  auto started = programs_.start({"xdg-open", argument});
  if (!started)
    return std::unexpected(DesktopError{DesktopError::Kind::open_failed, "xdg-open", started.error().detail});
  return {};
}

std::expected<void, DesktopError> LinuxDesktop::copy_text(std::string_view text) {
  const auto wayland = process_env()("WAYLAND_DISPLAY");
  const std::vector<std::string> argv = wayland && !wayland->empty()
                                            ? std::vector<std::string>{"wl-copy"}
                                            : std::vector<std::string>{"xclip", "-selection", "clipboard"};
  auto ran = programs_.run(argv, text, kClipboardLimit);
  if (!ran) {
    const auto& e = ran.error();
    return std::unexpected(DesktopError{DesktopError::Kind::clipboard, argv.front(),
                                        e.kind == ProgramError::Kind::no_input ? std::string("нет stdin") : e.detail});
  }
  return {};
}

SystemFacts LinuxDesktop::system_facts() const {
  SystemFacts facts;
  auto name = pretty_name(read_text("/etc/os-release"));
  if (!name) name = pretty_name(read_text("/usr/lib/os-release"));
  facts.os = name.value_or("?");
#if defined(__x86_64__)
  facts.arch = "x86_64";
#elif defined(__aarch64__)
  facts.arch = "aarch64";
#elif defined(__i386__)
  facts.arch = "i386";
#elif defined(__arm__)
  facts.arch = "arm";
#else
  facts.arch = "unknown";
#endif
  return facts;
}

}  // namespace kestrun::platform::linux_os
