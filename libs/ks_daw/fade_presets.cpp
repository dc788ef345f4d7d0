/*
 * Installs a fixed set of fade preset files and looks up preset names on disk. install() walks a
 * constant table, creates each folder and file exclusively, and compares the content when the file
 * already exists; check_preset() works purely on file names, listing folders through
 * preset_names(). Both build their paths from the same root name and suffix, so those constants
 * must stay in step with the layout on disk. Results are plain structs that write themselves as
 * JSON, while install failures travel as a coded message's wire text. Nothing is cached: each call
 * looks at the disk afresh.
 */
#include "ks_daw/fade_presets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "ks_core/durable_file.hpp"
#include "ks_core/json.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/text.hpp"
#include "ks_daw/spotter.hpp"

namespace ks_daw::fade_presets {

// Serves both as the content to write and as the reference for recognising an earlier install.
// Changing a byte makes files written before the change come out as kept instead of same, and they
// are not updated.
const std::array<std::uint8_t, 239> kPresetBody = {
    0x03, 0x30, 0x30, 0x31, 0x30, 0x31, 0x31, 0x31, 0x31, 0x30, 0x30, 0x31, 0x30, 0x31, 0x30, 0x31, 0x31, 0x00, 0x00,
    0x5A, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x5A, 0x01, 0x00, 0x9B, 0x00, 0x00, 0x00, 0x03,
    0x42, 0x5A, 0x02, 0x00, 0x20, 0x00, 0x00, 0x00, 0x2F, 0x26, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x5A, 0x02, 0x00, 0x20, 0x00, 0x00, 0x00, 0x2F, 0x26, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x5A, 0x02, 0x00, 0x20, 0x00, 0x00, 0x00, 0x2F, 0x26, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x5A, 0x03, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x45, 0x20, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x01,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x5A, 0x02, 0x00, 0x28, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x03, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x01,
    0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRoot = "Fade Presets";
constexpr std::string_view kSuffix = ".fdpreset";
constexpr std::string_view kTarget = "ks_daw::fade_presets";
// Indexed by the numeric value of PresetWindow, so the order must follow the enumeration: fade_out
// is 1 and gives "fadeOut". The same table drives the JSON parsing.
constexpr std::array<std::string_view, 3> kWindowNames = {"fadeIn", "fadeOut", "crossFade"};
// Where check_preset looks for a name given for another kind, in this order.
constexpr std::array<std::string_view, 4> kSearchOrder = {"Batch Fade", "Cross Fade", "Fade In", "Fade Out"};

struct Installed {
  PresetWindow window;
  std::string_view name;
};
// The names come from the spotter's constants, so a rename there also changes the files created
// here. The order of rows is the order of items in the result.
constexpr std::array<Installed, 3> kInstalled = {{{PresetWindow::fade_in, spotter::kFadeInPreset},
                                                  {PresetWindow::fade_out, spotter::kFadeOutPreset},
                                                  {PresetWindow::cross_fade, spotter::kCrossfadePreset}}};

// Call it directly after the failing system call: a later call, even close(), may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The whole file, or the system's error. Only a regular file is read: a FIFO or a device under a
// preset's name answers invalid_argument at once instead of holding the install on its open.
std::expected<std::vector<std::uint8_t>, std::error_code> read_all(const fs::path& file) {
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer and does not matter for
  // regular files; O_NOCTTY keeps a terminal from becoming the controlling one. The type is then
  // checked on the open descriptor, so it describes the very file that will be read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  struct ::stat st {};
  std::error_code refused;
  if (::fstat(fd, &st) != 0)
    refused = last_error();
  else if (!S_ISREG(st.st_mode))
    refused = std::make_error_code(std::errc::invalid_argument);
  if (refused) {
    ::close(fd);
    return std::unexpected(refused);
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    // A read may be interrupted or return less than asked, so the loop goes on until it returns 0.
    // A 239-byte file typically takes two rounds: one that appends 239 bytes and one that sees the
    // end.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Writes the body to a freshly created file and forces it to the device; the system's error
// otherwise. fsync stands in for the full synchronisation request of the target platform.
std::error_code write_body(int fd) {
  // Counts the bytes accepted so far, because write() may take only part. If 100 of the 239 go
  // through, the next round offers 139 from offset 100. The descriptor stays open; closing it is
  // the caller's job.
  std::size_t done = 0;
  while (done < kPresetBody.size()) {
    const ssize_t n = ::write(fd, kPresetBody.data() + done, kPresetBody.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);  // a write that takes nothing never ends
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0)
    if (errno != EINTR) return last_error();
  return {};
}

// Exact byte comparison, so both sides must already be in NFC; preset_names() and check_preset()
// see to that.
bool contains(const std::vector<std::string>& names, std::string_view n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

}  // namespace

std::string_view name(PresetWindow w) noexcept { return kWindowNames[static_cast<std::size_t>(w)]; }

// The spellings must match those in kSearchOrder, because check_preset() recognises the kind's own
// folder by comparing text. With a mismatch, a preset in its own folder would be reported as
// elsewhere.
std::string_view folder_name(PresetWindow w) noexcept {
  switch (w) {
    case PresetWindow::fade_in: return "Fade In";
    case PresetWindow::fade_out: return "Fade Out";
    case PresetWindow::cross_fade: return "Cross Fade";
  }
  return "Fade In";
}

std::expected<PresetWindow, ks_core::json::JsonError> preset_window_from_json(const ks_core::json::Value& v) {
  return ks_core::json::enum_value<PresetWindow>(v, "window", kWindowNames);
}

std::string_view name(PresetOutcome o) noexcept {
  switch (o) {
    case PresetOutcome::installed: return "installed";
    case PresetOutcome::same: return "same";
    case PresetOutcome::kept: return "kept";
  }
  return "installed";
}

void PresetInstall::write(ks_core::json::Writer& w) const {
  w.begin_object().key("folder").string(folder).key("items").begin_array();
  for (const auto& item : items)
    w.begin_object()
        .key("folder")
        .string(item.folder)
        .key("name")
        .string(item.name)
        .key("outcome")
        .string(fade_presets::name(item.outcome))
        .end_object();
  w.end_array().end_object();
}

std::string PresetInstall::to_json() const {
  ks_core::json::Writer w;
  write(w);
  return std::move(w).take();
}

// The extra members are written only for the status they belong to; a value left in actual, folder
// or own under another status does not reach the JSON.
void PresetCheck::write(ks_core::json::Writer& w) const {
  w.begin_object().key("status");
  switch (status) {
    case Status::empty: w.string("empty"); break;
    case Status::found: w.string("found"); break;
    case Status::missing: w.string("missing"); break;
    case Status::other_case: w.string("case").key("actual").string(actual); break;
    case Status::elsewhere: w.string("elsewhere").key("folder").string(folder).key("own").boolean(own); break;
    case Status::no_folder: w.string("noFolder"); break;
  }
  w.end_object();
}

std::string PresetCheck::to_json() const {
  ks_core::json::Writer w;
  write(w);
  return std::move(w).take();
}

// The system's reason goes only to the log; the returned message carries just the path.
std::string write_failed(const fs::path& path, const std::error_code& error) {
  ks_core::log::warn(kTarget, "пресет фейда не записан", {{"path", path}, {"error", error.message()}});
  return ks_core::UiMessage("presets.writeFailed").with("path", path).wire();
}

std::expected<PresetInstall, std::string> install(const fs::path& base) {
  std::error_code ec;
  // The error_code overload does not throw, and a base that cannot be examined gives false, so it
  // gets the same answer as one that does not exist.
  if (!fs::is_directory(base, ec))
    return std::unexpected(ks_core::UiMessage("presets.noProTools").with("path", base).wire());
  const fs::path root = base / kRoot;
  PresetInstall result{ks_core::text::path_text(root), {}};
  for (const auto& preset : kInstalled) {
    const auto folder = folder_name(preset.window);
    const fs::path dir = root / folder;
    // The return value is false for a folder that already exists, so success is judged by ec
    // alone.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(write_failed(dir, ec));
    const fs::path file = dir / (std::string(preset.name) + std::string(kSuffix));
    PresetOutcome outcome = PresetOutcome::installed;
    // O_EXCL: a preset of the user's under our name is never replaced, not even by a race.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // EEXIST is the one failure that means the name is taken. It is also given for a dangling
      // symbolic link, in which case read_all() fails and the install stops with that error.
      if (errno != EEXIST) return std::unexpected(write_failed(file, last_error()));
      const auto existing = read_all(file);
      if (!existing) return std::unexpected(write_failed(file, existing.error()));
      // The four-iterator form also compares lengths, so a file that starts with our body but runs
      // on longer is kept, as is a shorter or empty one.
      outcome = std::equal(existing->begin(), existing->end(), kPresetBody.begin(), kPresetBody.end())
                    ? PresetOutcome::same
                    : PresetOutcome::kept;
    } else {
      const auto failed = write_body(fd);
      ::close(fd);
      if (failed) {
        // The outcome of the removal goes into ec and is ignored; the write error in failed is the
        // one reported.
        fs::remove(file, ec);  // a half-written preset would count as the user's next time
        return std::unexpected(write_failed(file, failed));
      }
      // The new name lasts a power cut only once the folder's entry is on the device too; a folder
      // that will not sync costs only that, the preset itself is in place.
      (void)ks_core::durable_file::sync_folder(dir);
    }
    // Added for same and kept as well, so a successful install lists each row of the table.
    result.items.push_back({std::string(folder), std::string(preset.name), outcome});
  }
  return result;
}

std::vector<std::string> preset_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // If the folder cannot be opened, ec is set and the loop does not start. An error while
  // advancing ends the loop too, and the names gathered so far are returned.
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto file = ks_core::text::from_lossy_utf8(it->path().filename().native());
    if (!file.ends_with(kSuffix)) continue;
    // The suffix is cut before normalising: "Lin In.fdpreset" has 15 bytes, less 9 leaves "Lin
    // In". NFC is needed because a file system may hand back accented letters in decomposed form,
    // which would not equal a typed name.
    names.push_back(ks_core::text::to_nfc(std::string_view(file).substr(0, file.size() - kSuffix.size())));
  }
  // Directory order differs between file systems; sorted, the first case-insensitive match is
  // the same everywhere.
  std::sort(names.begin(), names.end());
  return names;
}

PresetCheck check_preset(const fs::path& base, PresetWindow window, std::string_view name) {
  const std::string n = ks_core::text::to_nfc(ks_core::text::trim(name));
  if (n.empty()) return {PresetCheck::Status::empty, {}, {}, false};
  const fs::path root = base / kRoot;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {PresetCheck::Status::no_folder, {}, {}, false};
  const auto own_folder = folder_name(window);
  const auto own = preset_names(root / own_folder);
  // Remembered before the other folders are searched, because a hit there wins even when the own
  // folder has the name. A fade-in name stored in both "Fade In" and "Cross Fade" gives elsewhere
  // with folder "Cross Fade" and own true.
  const bool exact = contains(own, n);
  for (const auto folder : kSearchOrder) {
    if (folder == own_folder) continue;
    if (contains(preset_names(root / folder), n))
      return {PresetCheck::Status::elsewhere, {}, std::string(folder), exact};
  }
  if (exact) return {PresetCheck::Status::found, {}, {}, false};
  // The exact name is known to be absent here, so a match differs only in case: typing "lin in"
  // finds "Lin In". Of "LIN IN" and "Lin In" the first is reported, as capitals sort earlier by
  // bytes. Other kinds' folders are not searched this way.
  const auto lower = ks_core::text::fold(n);
  for (const auto& stored : own)
    if (ks_core::text::fold(stored) == lower) return {PresetCheck::Status::other_case, stored, {}, false};
  return {PresetCheck::Status::missing, {}, {}, false};
}

}  // namespace ks_daw::fade_presets
