// What the desktop-service tests share: fake programs placed first in PATH, and the children of
// this process as /proc lists them.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform_test {

// A shell script `name` in `dir` with the given body, made executable.
inline void write_program(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// A program that writes its arguments, each ended by NUL, to `record` once (renamed into place,
// so a reader never sees half a record).
inline void write_recorder(const std::filesystem::path& dir, const std::string& name,
                           const std::filesystem::path& record) {
  write_program(dir, name,
                "printf '%s\\0' \"$@\" > '" + record.string() + ".part' && mv '" + record.string() + ".part' '" +
                    record.string() + "'");
}

inline std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Polls (a millisecond at a time, for at most 60 s, a safety limit only) until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The record's arguments once the program has written it.
inline std::optional<std::vector<std::string>> read_record(const std::filesystem::path& record) {
  if (!eventually([&] { return std::filesystem::exists(record); })) return std::nullopt;
  std::ifstream in(record, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return split_nul(s.str());
}

// Child processes of this process, each with its state letter ('Z' for a zombie).
struct Child {
  int pid;
  char state;
};
inline std::vector<Child> children_of_self() {
  std::vector<Child> out;
  const int self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = '?';
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.push_back({std::stoi(name), state});
  }
  return out;
}

// PATH set to one folder for the life of the object.
class PathOverride {
 public:
  explicit PathOverride(const std::filesystem::path& dir, bool keep_system = false) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    std::string value = dir.string();
    if (keep_system && old_) value += ":" + *old_;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  PathOverride(const PathOverride&) = delete;

 private:
  std::optional<std::string> old_;
};

// Runs a program (argument vector, no shell) and returns its standard output; none when it could
// not be started or did not end with status 0.
inline std::optional<std::string> capture(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace platform_test
