// ks_core/testing/child_test.hpp: one test of this binary run again in a child process, for the
// cases a process of its own must show (a crash, a kill, a peak of memory, a second program). The
// child is the same binary with --gtest_filter naming the one test, the parent's environment
// changed as asked, and its standard output thrown away. The child test tells by the
// environment that it is the child; on its own it skips (no shard runs a "...Child" suite).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace ks_core::testing {

struct ChildTest {
  std::string test;                           // "Suite.Name"
  std::vector<std::string> drop = {};         // environment entries starting with one of these are left out
  std::vector<std::string> add = {};          // "NAME=value" entries added
  std::vector<std::pair<int, int>> fds = {};  // (ours, theirs): the child has our descriptor as its `theirs`
  std::vector<int> close = {};                // our descriptors the child must not keep
};

// "ASAN_OPTIONS=" with the parent's options and `more` after them; put it in `add` and
// "ASAN_OPTIONS=" in `drop`.
[[nodiscard]] inline std::string asan_options_with(std::string_view more) {
  const char* old = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + (old ? std::string(old) + ":" : std::string()) + std::string(more);
}

// Starts the child; its pid, or the error of posix_spawn.
[[nodiscard]] inline std::expected<pid_t, int> spawn_child_test(const ChildTest& child) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).native();
  if (ec) exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + child.test;
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool dropped = false;
    for (const auto& prefix : child.drop) dropped = dropped || entry.starts_with(prefix);
    if (!dropped) env_texts.emplace_back(entry);
  }
  env_texts.insert(env_texts.end(), child.add.begin(), child.add.end());
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [ours, theirs] : child.fds) posix_spawn_file_actions_adddup2(&actions, ours, theirs);
  for (const int fd : child.close) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(spawned);
  return pid;
}

}  // namespace ks_core::testing
