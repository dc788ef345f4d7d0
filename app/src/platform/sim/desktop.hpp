// platform/sim/desktop.hpp: a desktop that starts nothing: it records what it was asked to
// reveal, open and copy, answers from the folders and the programs a test set, and fails a call
// when the test queued a failure for it. Any thread.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/desktop.hpp"

namespace kestrun::platform::sim {

class SimDesktop final : public Desktop {
 public:
  struct Folders {
    std::filesystem::path app = ".";
    std::optional<std::filesystem::path> documents;
  };
  SimDesktop();
  explicit SimDesktop(Folders folders);

  [[nodiscard]] std::filesystem::path app_folder() const override;
  [[nodiscard]] std::optional<std::filesystem::path> documents_folder() const override;
  [[nodiscard]] std::expected<void, DesktopError> reveal(const std::filesystem::path& path) override;
  [[nodiscard]] std::expected<void, DesktopError> open_target(std::string_view target) override;
  [[nodiscard]] std::expected<void, DesktopError> copy_text(std::string_view text) override;
  [[nodiscard]] SystemFacts system_facts() const override;
  // Both found unless a test set them: the sound settings as "pavucontrol".
  [[nodiscard]] DesktopPrograms programs_found() override;
  // Runs `found` at once with the programs, unless a test set them still searching: then it is
  // kept until set_programs ends the search.
  void find_programs(std::function<void(const DesktopPrograms&)> found) override;

  // A set with `searching` false ends the search: a kept `found` runs with it, on this thread.
  void set_programs(DesktopPrograms programs);
  void fail_next(DesktopError error);  // the next reveal, open_target or copy_text fails so
  [[nodiscard]] std::vector<std::filesystem::path> revealed() const;
  [[nodiscard]] std::vector<std::string> opened() const;
  [[nodiscard]] std::vector<std::string> copied() const;

 private:
  std::expected<void, DesktopError> next();
  const Folders folders_;
  mutable std::mutex mutex_;
  std::deque<DesktopError> failures_;            // guarded by mutex_
  DesktopPrograms programs_{{"pavucontrol"}, true};  // guarded by mutex_
  std::function<void(const DesktopPrograms&)> found_;  // guarded by mutex_
  std::vector<std::filesystem::path> revealed_;  // guarded by mutex_
  std::vector<std::string> opened_, copied_;     // guarded by mutex_
};

}  // namespace kestrun::platform::sim
