// platform/linux/file_manager.hpp: the desktop's file manager over D-Bus
// (org.freedesktop.FileManager1 ShowItems), asked only when that name has an owner on the session
// bus or the bus can start one. Each request opens its own connection to the bus the environment names now, so nothing is
// cached across a changed or restarted session. Blocking, any thread but the main one: the
// connection's authentication, its Hello and each call are given up after `limit` each, so a bus
// that accepts and never answers holds available() or show() about one limit (it never gets past
// the authentication), one that stops answering later at most four or five.
#pragma once

#include <chrono>

#include "platform/desktop.hpp"

typedef struct _GCancellable GCancellable;

namespace kestrun::platform::linux_os {

class DbusFileManager final : public ItemShower {
 public:
  explicit DbusFileManager(std::chrono::milliseconds limit = std::chrono::seconds(2));
  ~DbusFileManager() override;
  DbusFileManager(const DbusFileManager&) = delete;
  DbusFileManager& operator=(const DbusFileManager&) = delete;

  [[nodiscard]] Outcome show(const std::string& file_uri) override;
  [[nodiscard]] bool available() override;
  void cancel() override;

 private:
  const std::chrono::milliseconds limit_;
  GCancellable* cancelled_;  // cancelled once by cancel(); GIO's cancellables are thread-safe
};

}  // namespace kestrun::platform::linux_os
