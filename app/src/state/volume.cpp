/*
 * Finds which mounted file system a path lies on, and that file system's UUID, from the text of
 * the kernel's mount table. The text is split into entries, entries are matched against a resolved
 * path or walked in order, and each candidate passes one shared filter that asks for the UUID and
 * turns it into an id. Both outside steps, reading the table and looking up a UUID, go through the
 * `System` passed in; the real one tries udev's links first and then a libblkid probe. Failures
 * along the way come back as an empty result, not as an error.
 */
#include "state/volume.hpp"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace kestrun::volume {

namespace {

constexpr std::string_view mount_table_path = "/proc/self/mountinfo";
constexpr std::string_view uuid_links = "/dev/disk/by-uuid";

[[nodiscard]] bool is_octal(char c) noexcept { return c >= '0' && c <= '7'; }

// The fields are views into `line`, so they must not outlive its text; `parse_line` copies what it
// keeps. "a  b" gives "a", "" and "b", so later fields keep their index.
[[nodiscard]] std::vector<std::string_view> split_spaces(std::string_view line) {
  // Single spaces: an empty field (a mount with an empty source) shows as two spaces in a row.
  std::vector<std::string_view> fields;
  while (true) {
    const auto space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return fields;
    line.remove_prefix(space + 1);
  }
}

// The whole text must be a decimal number that fits: "8x" fails because parsing stops before the
// end, and 4294967296 fails as out of range.
[[nodiscard]] bool parse_number(std::string_view text, std::uint32_t& out) noexcept {
  if (text.empty()) return false;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

[[nodiscard]] std::optional<MountEntry> parse_line(std::string_view line) {
  const auto fields = split_spaces(line);
  // id, parent, major:minor, root, mount point, options, optional fields…, "-", type, source, …
  constexpr std::size_t first_optional = 6;
  // With no optional fields "-" is at index 6, the type at 7 and the source at 8, hence at least
  // nine fields.
  if (fields.size() < first_optional + 3) return std::nullopt;
  std::size_t separator = first_optional;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  // Each optional field moves the separator on: with "-" at index 7, nine fields leave only two
  // from there, so the source is missing. The first test also keeps the subtraction from wrapping.
  if (separator >= fields.size() || fields.size() - separator < 3) return std::nullopt;

  MountEntry entry;
  const auto device = fields[2];
  const auto colon = device.find(':');
  if (colon == std::string_view::npos || !parse_number(device.substr(0, colon), entry.major) ||
      !parse_number(device.substr(colon + 1), entry.minor))
    return std::nullopt;
  entry.root = unescape_octal(fields[3]);
  auto mount_point = unescape_octal(fields[4]);
  // An empty mount point would pass `holds` for every absolute path.
  if (!mount_point.starts_with('/')) return std::nullopt;
  entry.mount_point = std::move(mount_point);
  entry.fs_type = unescape_octal(fields[separator + 1]);
  entry.source = unescape_octal(fields[separator + 2]);
  return entry;
}

// Whether `mount` is `path` or one of its folders, at a "/" boundary.
[[nodiscard]] bool holds(std::string_view mount, std::string_view path) noexcept {
  // "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab", where the character after the prefix is "b". "/"
  // needs the `ends_with` case, as its own slash is the boundary. Equal sizes are tested first, so
  // the index stays inside `path`.
  if (!path.starts_with(mount)) return false;
  return path.size() == mount.size() || mount.ends_with('/') || path[mount.size()] == '/';
}

[[nodiscard]] bool shows_whole_file_system(const MountEntry& entry) noexcept { return entry.root == "/"; }

[[nodiscard]] std::optional<Volume> volume_for(const MountEntry& entry, const System& system) {
  // The text checks come before `uuid_of`, which may have to open a device. Calling an empty
  // `std::function` would throw.
  if (!shows_whole_file_system(entry) || !on_block_device(entry) || !system.uuid_of) return std::nullopt;
  const auto uuid = system.uuid_of(entry);
  if (!uuid) return std::nullopt;
  auto id = volume_id(*uuid);
  if (!id) return std::nullopt;
  return Volume{std::move(*id), entry.mount_point};
}

// --- the real system -------------------------------------------------------------------------

[[nodiscard]] std::optional<std::string> read_proc_mount_table() {
  const int fd = ::open(mount_table_path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 16384> buffer{};
  bool failed = false;
  while (true) {
    const auto got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // A partial table is thrown away: with a later mount missing, a path would be matched to the
    // shorter mount beneath it.
    if (got < 0) failed = true;
    if (got <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return text;
}

[[nodiscard]] std::optional<dev_t> device_number(const MountEntry& entry) {
  if (entry.major != 0) return makedev(entry.major, entry.minor);
  // An anonymous device number (btrfs, FUSE): the source names the block device, when it is one.
  if (!entry.source.starts_with("/dev/") || entry.source.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  // "/dev/fuse" has the right prefix but is a character device, so it ends here.
  if (::stat(entry.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  // `st_rdev` is the device the node stands for; `st_dev` would be the file system the node lies
  // on.
  return st.st_rdev;
}

// udev's links are named after the UUIDs and readable without privileges; only the link targets
// (device nodes) are looked at.
[[nodiscard]] std::optional<std::string> uuid_from_links(dev_t device) {
  std::error_code ec;
  // When the folder cannot be opened, `ec` is set and the loop does not run, which leaves the
  // probe to try.
  std::filesystem::directory_iterator it(std::filesystem::path(uuid_links), ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // `stat` follows the link, so the number compared is the device node's. A dangling link is
    // passed over.
    if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device)
      return it->path().filename().native();
  }
  return std::nullopt;
}

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

// A direct probe of the superblock, without libblkid's cache file (which a lookup through the
// cache would write). Needs read access to the device, so usually works only for root.
[[nodiscard]] std::optional<std::string> uuid_from_probe(dev_t device) {
  const std::unique_ptr<char, FreeDeleter> node(blkid_devno_to_devname(device));
  if (!node) return std::nullopt;
  const blkid_probe probe = blkid_new_probe_from_filename(node.get());
  if (!probe) return std::nullopt;
  std::optional<std::string> out;
  const char* value = nullptr;
  // The safe probe returns 0 only for one unambiguous result; finding nothing, or conflicting
  // signatures, gives no UUID.
  if (blkid_probe_enable_superblocks(probe, 1) == 0 &&
      blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID) == 0 && blkid_do_safeprobe(probe) == 0 &&
      blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value != nullptr)
    out = value;
  // Freed only after the copy into `out`, because `value` points into the probe's own memory.
  blkid_free_probe(probe);
  return out;
}

[[nodiscard]] std::optional<std::string> system_uuid_of(const MountEntry& entry) {
  const auto device = device_number(entry);
  if (!device) return std::nullopt;
  if (auto uuid = uuid_from_links(*device)) return uuid;
  return uuid_from_probe(*device);
}

}  // namespace

std::string unescape_octal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three digits that make a byte: the first one is 0 to 3.
    if (field[i] == '\\' && field.size() - i > 3 && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      // "\040" gives 0 | 4 << 3 | 0 = 32, a space.
      out.push_back(
          static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      // Steps over the digits, so a decoded byte is not read again: "\134040" becomes the four
      // characters "\040", not a space.
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto entry = parse_line(text.substr(0, end))) entries.push_back(std::move(*entry));
    // A last line without a newline has been parsed by now.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return entries;
}

bool on_block_device(const MountEntry& entry) { return entry.major != 0 || entry.source.starts_with("/dev/"); }

std::optional<std::string> volume_id(std::string_view uuid) {
  // "0000-0000" has no other character, so it gives no id; neither does an empty text.
  if (uuid.find_first_not_of("0-") == std::string_view::npos) return std::nullopt;
  std::string id(uuid);
  for (auto& c : id)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return id;
}

const System& linux_system() {
  static const System system{read_proc_mount_table, system_uuid_of};
  return system;
}

std::optional<Volume> volume_at(const std::filesystem::path& real_path, std::span<const MountEntry> table,
                                const System& system) {
  // Points into `table`, which must stay alive until `volume_for` has copied the mount point.
  const MountEntry* best = nullptr;
  for (const auto& entry : table) {
    const auto& mount = entry.mount_point.native();
    // `>=`: of equal mount points the later one is on top.
    if (holds(mount, real_path.native()) && (best == nullptr || mount.size() >= best->mount_point.native().size()))
      best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  // There is no falling back to a shorter mount: a path on a tmpfs inside the root file system has
  // no volume, since its files are not on the root's.
  return volume_for(*best, system);
}

std::optional<Volume> find_volume(const std::filesystem::path& path, const System& system) {
  if (path.empty() || path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // Prefix matching needs the real location, as a link may lead to another mount. The path must
  // exist.
  const auto real = std::filesystem::canonical(path, ec);
  if (ec || !system.read_mount_table) return std::nullopt;
  const auto text = system.read_mount_table();
  if (!text) return std::nullopt;
  const auto table = parse_mountinfo(*text);
  return volume_at(real, table, system);
}

std::vector<Volume> list_volumes(const System& system) {
  if (!system.read_mount_table) return {};
  const auto text = system.read_mount_table();
  if (!text) return {};
  std::vector<Volume> volumes;
  // Nothing is merged: a file system mounted whole at two places appears twice, with the same id.
  for (const auto& entry : parse_mountinfo(*text))
    if (auto volume = volume_for(entry, system)) volumes.push_back(std::move(*volume));
  return volumes;
}

std::optional<Volume> LinuxVolumes::volume_of(const std::filesystem::path& path) const {
  try {
    return find_volume(path, linux_system());
  } catch (...) {  // out of memory: an unknown volume, as the interface promises no error
    return std::nullopt;
  }
}

std::vector<Volume> LinuxVolumes::mounted() const {
  // An exception midway drops the volumes found so far and returns an empty list.
  try {
    return list_volumes(linux_system());
  } catch (...) {
    return {};
  }
}

}  // namespace kestrun::volume
