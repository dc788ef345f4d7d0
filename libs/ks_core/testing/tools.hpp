// ks_core/testing/tools.hpp: what every fixture maker needs: whole files in and out, and a
// program started with an argument vector (never through a shell).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ks_test {

using Bytes = std::vector<std::uint8_t>;

// The safety limit of a wait on another thread: real time, and generous, so that a loaded machine
// makes a wait slower but never fails it. Waits count time, never turns of a loop.
inline constexpr std::chrono::seconds kPatience{60};

// Yields until `done()` holds; false once `limit` has passed without it.
template <class Pred>
bool wait_until(Pred done, std::chrono::steady_clock::duration limit = kPatience) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program found on PATH with the arguments, its standard output into `out` (errors
// discarded); true when it exits with 0.
inline bool run_to_file(const std::vector<std::string>& argv, const std::filesystem::path& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same with the output discarded.
inline bool run(const std::vector<std::string>& argv) { return run_to_file(argv, "/dev/null"); }

}  // namespace ks_test
