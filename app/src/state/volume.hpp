// state/volume.hpp: the mounted volumes of a Linux machine, as the catalogue's root check sees them.
// A volume is a mounted file system on a block device whose file system carries a UUID; its id is
// that UUID in upper case. Mounts without one (tmpfs, overlay, proc, network and most FUSE file
// systems) are not volumes here. The mount table is read from /proc/self/mountinfo, which never
// waits for a mount; the mounts themselves are not touched.
//
// The parsing and matching are pure functions over a `System` (the table reader and the UUID
// lookup), so that tests run them on fixture texts; `LinuxVolumes` runs them on the real system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks_index/library/volume.hpp"

namespace kestrun::volume {

using ks_index::volume::Volume;

// One line of the mount table, its texts unescaped.
struct MountEntry {
  std::uint32_t major = 0;  // 0: an anonymous device (no block device behind it)
  std::uint32_t minor = 0;
  std::string root;                   // the part of the file system shown here; "/" for all of it
  std::filesystem::path mount_point;  // absolute, as the kernel wrote it
  std::string fs_type;
  std::string source;  // "/dev/sda1", "tmpfs", "server:/share", possibly empty

  bool operator==(const MountEntry&) const = default;
};

// The kernel's octal escapes (a backslash and three octal digits, "\040" for a space) turned back
// into bytes; a backslash not followed by a byte's three digits stays as it is.
[[nodiscard]] std::string unescape_octal(std::string_view field);

// The entries of a mountinfo text in its order. Lines that do not have the mountinfo shape (too
// few fields, no " - " separator, a bad device number) are skipped.
[[nodiscard]] std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Whether the entry stands on a block device that may carry a file system UUID: a real device
// number, or (btrfs, FUSE over a disk) an anonymous one with a "/dev/" source.
[[nodiscard]] bool on_block_device(const MountEntry& entry);

// The volume id for a UUID as found: upper case; none when empty or nothing but zeros and dashes.
[[nodiscard]] std::optional<std::string> volume_id(std::string_view uuid);

struct System {
  // The text of the mount table; none when it cannot be read.
  std::function<std::optional<std::string>()> read_mount_table;
  // The file system UUID of the device behind a mount, as found (any case); none when unknown.
  // Asked only for entries `on_block_device`.
  std::function<std::optional<std::string>(const MountEntry&)> uuid_of;
};

// /proc/self/mountinfo, and UUIDs from /dev/disk/by-uuid or else a cache-less libblkid probe.
[[nodiscard]] const System& linux_system();

// The volume of the mount that holds `real_path` (absolute, links resolved): the entry whose mount
// point is the longest prefix of it at a "/" boundary, the later one of equal mount points (it is
// mounted over the earlier). None when that mount has no volume id, or shows only a part of its
// file system (a bind mount of a folder, a btrfs subvolume): its mount point is then not the
// volume's top, and a path relative to it would not be a path on the volume.
[[nodiscard]] std::optional<Volume> volume_at(const std::filesystem::path& real_path, std::span<const MountEntry> table,
                                              const System& system);

// `volume_at` for the real path of `path` over the system's table; none when the path holds a NUL
// byte (checked before any system call), does not resolve, or the table cannot be read.
[[nodiscard]] std::optional<Volume> find_volume(const std::filesystem::path& path, const System& system);

// A volume for each entry of the system's table, in its order, that shows all of its file system
// and has a volume id; empty when the table cannot be read.
[[nodiscard]] std::vector<Volume> list_volumes(const System& system);

// The application's `Volumes` over `linux_system()`.
class LinuxVolumes final : public ks_index::volume::Volumes {
 public:
  [[nodiscard]] std::optional<Volume> volume_of(const std::filesystem::path& path) const override;
  [[nodiscard]] std::vector<Volume> mounted() const override;
};

}  // namespace kestrun::volume
