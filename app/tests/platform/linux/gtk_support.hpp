// What the display tests share: a Shell on the packed test page, and a way to let the GTK loop run
// until something has happened (never a fixed sleep).
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "shell/shell.hpp"

extern "C" const unsigned char ks_platform_test_page_begin[];
extern "C" const unsigned char ks_platform_test_page_end[];

namespace platform_test {

// Runs the default main context until `done` holds; false after `limit`. The default is a safety
// limit only: a page that loads in WebKit beside a full test run took longer than 10 s.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class NoCommands final : public kestrun::shell::CommandHandler {
 public:
  void handle(kestrun::shell::Call, kestrun::shell::Completion done) override { done.not_handled(); }
};

// The table and handler outlive the shell: members in that order.
struct TestShell {
  kestrun::shell::AssetTable assets =
      *kestrun::shell::AssetTable::parse(std::span(ks_platform_test_page_begin, ks_platform_test_page_end));
  NoCommands commands;
  std::unique_ptr<kestrun::shell::Shell> shell = std::move(*kestrun::shell::Shell::create(assets, commands));
};

}  // namespace platform_test
