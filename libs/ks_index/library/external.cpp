#include "ks_index/library/external.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/text.hpp"
#include "ks_media/meta.hpp"

namespace ks_index::external {
namespace {

constexpr std::string_view kTarget = "ks_index::external";

std::string unreadable(const std::filesystem::path& path) {
  return ks_core::UiMessage("external.unreadable").with("path", path).wire();
}

// A file name split at its last ".", unless that "." starts the name (".hidden") or the name is
// "..": those have no extension and the whole name is the stem.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> ext;
};

NameParts split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

using ks_core::text::ascii_lower;

using Files = std::deque<ExternalFiles::Entry>;

// The held entry for `canonical` moved to the front; null when it is not held. Caller holds the lock.
const ks_core::model::SoundFile* bring_to_front(Files& files, const std::filesystem::path& canonical) {
  // path's == compares component by component.
  const auto held = std::find_if(files.begin(), files.end(), [&](const auto& e) { return e.canonical == canonical; });
  if (held == files.end()) return nullptr;
  std::rotate(files.begin(), held, std::next(held));
  return &files.front().file;
}

}  // namespace

ExternalFiles::ExternalFiles(HeaderReader read_header) : read_header_(std::move(read_header)) {}

std::deque<ExternalFiles::Entry> ExternalFiles::files() const {
  const std::lock_guard lock(mutex_);
  return files_;
}

std::int64_t ExternalFiles::next_id() const {
  const std::lock_guard lock(mutex_);
  return next_id_;
}

std::expected<ks_core::model::SoundFile, std::string> ExternalFiles::open(const std::filesystem::path& path) {
  try {
    // Checked before anything reaches the system: the C calls would see a shorter path.
    if (path.native().find('\0') != std::string::npos) return std::unexpected(unreadable(path));

    // Every call that touches the file system runs outside the lock: any of them can hang on an
    // unreachable share.
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec || canonical.empty()) return std::unexpected(unreadable(path));

    // One status read, following links, serves both the kind check and the size and time.
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0) return std::unexpected(unreadable(canonical));
    if (!S_ISREG(st.st_mode))
      return std::unexpected(ks_core::UiMessage("external.notFile").with("path", canonical).wire());

    {
      const std::lock_guard lock(mutex_);
      if (const auto* held = bring_to_front(files_, canonical)) return *held;
    }

    const std::string name_bytes = canonical.filename().native();
    const NameParts parts = split_name(name_bytes);
    const std::string ext = parts.ext ? ascii_lower(ks_core::text::from_lossy_utf8(*parts.ext)) : std::string();
    if (!ks_core::model::from_extension(ext))
      return std::unexpected(
          ks_core::UiMessage("external.unsupported").with("path", canonical).with("ext", ext).wire());

    meta::FileFacts facts = read_header_(canonical);
    if (facts.error) {
      ks_core::log::warn(kTarget, "сторонний файл не прочитан", {{"path", canonical}, {"reason", *facts.error}});
      return std::unexpected(unreadable(canonical));
    }

    ks_core::model::SoundFile file;
    file.library_id = 0;
    file.library_name = ks_core::text::path_key_text(canonical.parent_path().filename());
    file.rel_path = ks_core::text::to_nfc(name_bytes);
    file.folder = ks_core::text::path_key_text(canonical.parent_path());
    file.name = ks_core::text::to_nfc(parts.stem);
    file.ext = ext;
    file.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    file.mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
    file.props = facts.props;
    file.metadata = std::move(facts.metadata);
    file.markers = std::move(facts.markers);

    const std::lock_guard lock(mutex_);
    // Another caller may have registered the same file while this one read it: one id per file.
    if (const auto* held = bring_to_front(files_, canonical)) return *held;
    file.id = next_id_ - 1;
    files_.push_front(Entry{canonical, std::move(file)});
    next_id_ -= 1;  // only once the entry is in: a failed open hands out no id
    while (files_.size() > kMaxFiles) files_.pop_back();
    return files_.front().file;
  } catch (const std::exception&) {
    // Out of memory or a failed lock part-way: the registry is as it was before the call.
    return std::unexpected(unreadable(path));
  }
}

}  // namespace ks_index::external
