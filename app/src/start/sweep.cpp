#include "start/sweep.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "ks_core/log.hpp"
#include "ks_core/private_files.hpp"
#include "ks_runtime/blocking.hpp"
#include "ks_spot/part_journal.hpp"

namespace kestrun::run {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kestrun";
constexpr std::string_view kDataTarget = "kestrun::data";  // the data folder's own lines
constexpr std::string_view kNotTightened = "права папки данных не сужены";

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "{digits}-{digits}", the pid and counter the program puts into its temporary names.
bool pid_and_number(std::string_view text) {
  const auto dash = text.find('-');
  return dash != std::string_view::npos && all_digits(text.substr(0, dash)) && all_digits(text.substr(dash + 1));
}

// "{file}.{pid}-{n}.tmp", a replace's temporary file of one of the data folder's own files.
bool temporary_of(std::string_view name, std::string_view file) {
  constexpr std::string_view tail = ".tmp";
  if (name.size() <= file.size() + 1 + tail.size() || !name.starts_with(file) || name[file.size()] != '.' ||
      !name.ends_with(tail))
    return false;
  return pid_and_number(name.substr(file.size() + 1, name.size() - file.size() - 1 - tail.size()));
}

bool data_temporary(std::string_view name) {
  return temporary_of(name, "settings.json") || temporary_of(name, kPartJournal);
}

bool export_folder_name(std::string_view name) {
  constexpr std::string_view head = ".ks-export-";
  return name.starts_with(head) && pid_and_number(name.substr(head.size()));
}

bool part_name(std::string_view name) {
  constexpr std::string_view tail = ".ks-part";
  return name.size() > tail.size() + 1 && name.starts_with('.') && name.ends_with(tail);
}

class Sweeper {
 public:
  explicit Sweeper(fs::file_time_type started) : cutoff_(started - kSweepMargin) {}

  // Removes `entry` when it is of `type` (never a symbolic link) and older than the start.
  bool remove_old(const fs::directory_entry& entry, fs::file_type type) {
    std::error_code ec;
    if (entry.symlink_status(ec).type() != type || ec) return false;
    const auto written = fs::last_write_time(entry.path(), ec);
    if (ec || written >= cutoff_) return false;
    if (type == fs::file_type::directory) fs::remove_all(entry.path(), ec);
    else fs::remove(entry.path(), ec);
    if (ec) {
      ks_core::log::warn(kTarget, "остаток прошлого запуска не удалён",
                         {{"path", entry.path()}, {"error", ec.message()}});
      return false;
    }
    return true;
  }

 private:
  fs::file_time_type cutoff_;
};

std::string name_of(const fs::path& p) { return p.filename().string(); }

}  // namespace

void install_part_journal(const fs::path& data_dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Lives as long as the process: part files may be created until the very end.
    static ks_spot::part_journal::Journal journal(data_dir / kPartJournal);
    ks_spot::part_journal::install(&journal);
  });
}

Swept sweep_leftovers(const fs::path& data_dir, const std::optional<fs::path>& export_folder,
                      fs::file_time_type started) {
  Swept swept;
  std::optional<std::size_t> part_files = 0;
  if (auto* installed = ks_spot::part_journal::installed(); installed && installed->file() == data_dir / kPartJournal) {
    part_files = installed->sweep();
  } else if (fs::exists(data_dir / kPartJournal) || fs::exists(data_dir / (std::string(kPartJournal) + ".lock"))) {
    ks_spot::part_journal::Journal journal(data_dir / kPartJournal);
    part_files = journal.sweep();
  }
  // Another copy of the program runs on this data folder: what looks left over by its name and
  // age may be its work in flight (an export's folder, a cache file being written).
  if (!part_files) return swept;
  swept.part_files = *part_files;
  Sweeper sweeper(started);
  std::error_code ec;

  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (data_temporary(name_of(it->path())) && sweeper.remove_old(*it, fs::file_type::regular))
      ++swept.data_temporaries;
  }

  if (export_folder && !export_folder->empty() && export_folder->native().find('\0') == std::string::npos) {
    ec.clear();
    for (fs::directory_iterator it(*export_folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = name_of(it->path());
      if ((export_folder_name(name) && sweeper.remove_old(*it, fs::file_type::directory)) ||
          (part_name(name) && sweeper.remove_old(*it, fs::file_type::regular)))
        ++swept.export_reservations;
    }
  }

  ec.clear();
  // The iterator does not descend through symbolic links, so nothing outside the cache is touched.
  for (fs::recursive_directory_iterator it(data_dir / "cache", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".tmp" && sweeper.remove_old(*it, fs::file_type::regular)) ++swept.cache_temporaries;
  }

  if (swept.total() > 0) ks_core::log::info(kTarget, "убраны остатки прошлого запуска", {{"removed", swept.total()}});
  return swept;
}

std::expected<std::uint64_t, std::error_code> tighten_data_folder(const fs::path& root) {
  const auto changed = ks_core::private_files::tighten_tree(root);
  if (!changed)
    ks_core::log::warn(kDataTarget, kNotTightened, {{"dir", root}, {"error", changed.error().message()}});
  else if (*changed > 0)
    ks_core::log::info(kDataTarget, "права папки данных сужены до владельца", {{"dir", root}, {"changed", *changed}});
  return changed;
}

void submit_tighten(ks_runtime::BlockingPool* pool, const fs::path& root) {
  if (pool == nullptr) {
    ks_core::log::warn(kDataTarget, kNotTightened, {{"dir", root}, {"error", "no blocking pool"}});
    return;
  }
  if (!pool->submit([root] { (void)tighten_data_folder(root); }))
    ks_core::log::warn(kDataTarget, kNotTightened, {{"dir", root}, {"error", "blocking pool stopping"}});
}

}  // namespace kestrun::run
