/*
 * Answers the desktop requests by starting other programs and reading the process environment and
 * a few system files. Showing a folder, opening an address and copying text go through the given
 * runner, while the query for a folder handler is spawned here, so that its output can be captured
 * under a time limit. The search for programs runs on one background thread and publishes its
 * findings in found_ under mutex_, first the sound settings and then the whole. The destructor
 * ends that thread, so the runner and the shower must still exist at that point.
 */
#include "platform/linux/desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_core/thread.hpp"
#include "platform/linux/programs.hpp"

extern char** environ;

namespace kestrun::platform::linux_os {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "kestrun::platform";
constexpr auto kClipboardLimit = 5s;

// A file that cannot be opened reads as an empty string, which callers treat like a file without
// the wanted entry.
std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr auto kQueryLimit = 2s;

// What the program `argv` names by its absolute path writes to its standard output, run in the
// process environment with `env`'s PATH; none when it cannot start, fails, or takes longer than
// `limit` (then it is killed).
std::optional<std::string> output_of(const std::vector<std::string>& argv, const EnvLookup& env,
                                     std::chrono::milliseconds limit) {
  // The strings own the bytes that envp and args point into, so each list is filled completely
  // before pointers are taken: a later push_back could move the strings and leave the pointers
  // dangling.
  std::vector<std::string> environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("PATH=")) environment.emplace_back(*e);
  environment.push_back("PATH=" + env("PATH").value_or(""));
  std::vector<char*> envp, args;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> owned = argv;
  for (auto& a : owned) args.push_back(a.data());
  args.push_back(nullptr);

  // Both ends close on exec, so no other child started meanwhile inherits them; the copy dup2
  // makes as the child's descriptor 1 does not carry the flag and stays open.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  reset_child_signals(attr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is worked out anew each turn, so neither interrupted calls nor steady output
    // stretch the limit: with 2000 ms allowed and output arriving after 1500 ms, the next poll
    // waits at most 500 ms. A remainder under 1 ms rounds to zero and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, which comes only when no write end is open any more; that is why the
    // parent closes its own fds[1] straight after the spawn.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The kill comes before waitpid, which would otherwise wait for as long as the program cares to
  // run. The wait is needed in either case, or the child would remain a zombie.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

// Each lookup reads the environment at that moment and returns a copy. A variable set to nothing
// comes back as an empty string, not as nullopt, so callers that treat the two alike must test for
// both.
EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

// A name containing a slash is refused because joining it could lead out of the PATH folder. With
// PATH "/usr/bin::bin:/opt/x", only /usr/bin and /opt/x are tried, in that order.
std::optional<std::filesystem::path> program_on_path(std::string_view name, const EnvLookup& env) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string path = env("PATH").value_or("");
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    const std::string folder = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty or relative entry names the working folder, which is no place to pick programs from.
    if (!folder.empty() && folder.front() == '/') {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      std::error_code ec;
      // The file type is tested as well because X_OK also succeeds on a folder that may be
      // entered.
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

// The first element is the absolute path of the program and the rest are its arguments.
std::vector<std::string> find_sound_settings(const EnvLookup& env) {
  if (auto mixer = program_on_path("pavucontrol", env)) return {mixer->string()};
  if (auto panel = program_on_path("gnome-control-center", env)) return {panel->string(), "sound"};
  return {};
}

DesktopPrograms find_desktop_programs(const EnvLookup& env, bool bus_file_manager) {
  DesktopPrograms found;
  found.sound_settings = find_sound_settings(env);
  found.file_manager = bus_file_manager;
  // The query starts a process and may take up to kQueryLimit, so it is skipped when the bus has
  // already given a file manager or xdg-open is absent.
  if (!found.file_manager && program_on_path("xdg-open", env)) {
    if (auto mime = program_on_path("xdg-mime", env)) {
      const auto handler = output_of({mime->string(), "query", "default", "inode/directory"}, env, kQueryLimit);
      // A successful exit with blank output means that no program is registered for folders.
      found.file_manager = handler && !ks_core::text::trim(*handler).empty();
    }
  }
  return found;
}

LinuxDesktop::LinuxDesktop(Programs& programs, ItemShower* shower) : programs_(programs), shower_(shower) {}

// Cancelling comes first: a search waiting in the shower's available() would otherwise hold up the
// join. The thread is not joinable when no search was begun or it could not start.
LinuxDesktop::~LinuxDesktop() {
  if (shower_ != nullptr) shower_->cancel();
  if (search_.joinable()) search_.join();
}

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
    // Only shown ends the call here; both other outcomes go on to open the parent folder, so for
    // /home/u/a.wav xdg-open is given /home/u.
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
    // A NUL is refused because system calls stop at it: "/tmp" followed by NUL and more text would
    // be tested as /tmp.
    if (target.empty() || target.find('\0') != std::string_view::npos || !std::filesystem::is_directory(folder, ec))
      return std::unexpected(DesktopError{DesktopError::Kind::open_failed, "xdg-open", "не папка и не адрес"});
    // Made absolute, a folder named "-x" begins with a slash and cannot be taken for an option.
    argument = std::filesystem::absolute(folder, ec).lexically_normal().string();
    if (ec) return std::unexpected(DesktopError{DesktopError::Kind::open_failed, "xdg-open", ec.message()});
  }
  auto started = programs_.start({"xdg-open", argument});
  if (!started)
    return std::unexpected(DesktopError{DesktopError::Kind::open_failed, "xdg-open", started.error().detail});
  return {};
}

std::expected<void, DesktopError> LinuxDesktop::copy_text(std::string_view text) {
  // An empty WAYLAND_DISPLAY counts as unset and selects xclip.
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

DesktopPrograms LinuxDesktop::programs_found() {
  const std::lock_guard lock(mutex_);
  return found_;
}

void LinuxDesktop::find_programs(std::function<void(const DesktopPrograms&)> found) {
  // A failure to start the thread is caught inside the call, so the flag is still set and later
  // calls do nothing; an escaping exception would let the next call try again.
  std::call_once(started_, [&] {
    try {
      search_ = std::thread([this, found = std::move(found)] {
      ks_core::thread::set_name("ks-desktop-search");
      const auto env = process_env();
      {
        // The lookup runs before the lock is taken, so programs_found waits only for the
        // assignment. The searching flag stays true at this step.
        auto settings = find_sound_settings(env);
        const std::lock_guard lock(mutex_);
        found_.sound_settings = std::move(settings);
      }
      auto all = find_desktop_programs(env, shower_ != nullptr && shower_->available());
      ks_core::log::info(kTarget, "программы рабочего стола",
                         {{"soundSettings", all.sound_settings.empty() ? std::string("-") : all.sound_settings.front()},
                          {"fileManager", all.file_manager}});
      {
        const std::lock_guard lock(mutex_);
        // The new value has searching at its default of false, so this one assignment publishes
        // the results and the end of the search together.
        found_ = all;
      }
      // Called with the mutex released, so the callback may use programs_found. It runs on the
      // thread the destructor joins, so it must not destroy this object.
      if (found) found(all);
      });
    } catch (const std::exception& e) {
      ks_core::log::warn(kTarget, "поиск программ рабочего стола не начат", {{"error", e.what()}});
      const std::lock_guard lock(mutex_);
      found_.searching = false;
    }
  });
}

SystemFacts LinuxDesktop::system_facts() const {
  SystemFacts facts;
  // The second file is read when the first is missing or holds no PRETTY_NAME.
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
