#include "state/volume.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>

namespace {

namespace kv = kestrun::volume;
using kv::MountEntry;
using kv::Volume;

TEST(VolumeUnescape, TurnsOctalEscapesIntoBytes) {
  struct Case {
    std::string_view field;
    std::string_view want;
  };
  const Case cases[] = {
      {R"(/media/user/SFX\040Drive)", "/media/user/SFX Drive"},
      {R"(/a\011b\012c)", "/a\tb\nc"},
      {R"(/back\134slash)", "/back\\slash"},
      {R"(\040\040)", "  "},
      {R"(/Шумы\040и\040звуки)", "/Шумы и звуки"},  // UTF-8 bytes pass unchanged
      {R"(/a\04)", R"(/a\04)"},                     // too short for an escape
      {R"(/a\)", R"(/a\)"},                         // a trailing backslash
      {R"(/a\400)", R"(/a\400)"},                   // not a byte
      {R"(/a\08x)", R"(/a\08x)"},                   // 8 is no octal digit
      {R"(/a\1341)", "/a\\1"},                      // only three digits belong to the escape
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(kv::unescape_octal(c.field), c.want);
  }
}

TEST(VolumeMountinfo, ParsesOneLine) {
  struct Case {
    std::string_view line;
    std::optional<MountEntry> want;  // nullopt: the line is skipped
  };
  const Case cases[] = {
      {"27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro",
       MountEntry{8, 1, "/", "/", "ext4", "/dev/sda1"}},
      {R"(90 27 8:17 / /media/user/SFX\040Drive rw,nosuid - exfat /dev/sdb1 rw,uid=1000)",
       MountEntry{8, 17, "/", "/media/user/SFX Drive", "exfat", "/dev/sdb1"}},
      // several optional fields before the separator, none of them
      {"91 27 259:3 / /mnt/a rw shared:5 master:3 propagate_from:2 unbindable - xfs /dev/nvme0n1p3 rw",
       MountEntry{259, 3, "/", "/mnt/a", "xfs", "/dev/nvme0n1p3"}},
      {"92 27 259:4 / /mnt/b rw - xfs /dev/nvme0n1p4 rw", MountEntry{259, 4, "/", "/mnt/b", "xfs", "/dev/nvme0n1p4"}},
      // a bind mount of a folder with escapes in its root too
      {R"(93 27 8:1 /srv/sound\040fx /sfx rw - ext4 /dev/sda1 rw)",
       MountEntry{8, 1, "/srv/sound fx", "/sfx", "ext4", "/dev/sda1"}},
      {"94 27 0:45 / /tmp rw shared:7 - tmpfs tmpfs rw", MountEntry{0, 45, "/", "/tmp", "tmpfs", "tmpfs"}},
      // an empty source leaves two spaces in a row
      {"95 27 0:46 / /run/x rw - fuse.x  rw", MountEntry{0, 46, "/", "/run/x", "fuse.x", ""}},
      // without super options
      {"96 27 0:47 / /run/y rw - tmpfs tmpfs", MountEntry{0, 47, "/", "/run/y", "tmpfs", "tmpfs"}},
      {"97 27 8:1 / /mnt/c rw shared:1 ext4 /dev/sda1 rw", std::nullopt},  // no separator
      {"98 27 8:1 / /mnt/d rw -", std::nullopt},                           // nothing after it
      {"99 27 8-1 / /mnt/e rw - ext4 /dev/sda1 rw", std::nullopt},
      {"99 27 8: / /mnt/e rw - ext4 /dev/sda1 rw", std::nullopt},
      {"99 27 x:1 / /mnt/e rw - ext4 /dev/sda1 rw", std::nullopt},
      {"99 27 99999999999:1 / /mnt/e rw - ext4 /dev/sda1 rw", std::nullopt},
      {"99 27 8:1 / mnt/e rw - ext4 /dev/sda1 rw", std::nullopt},  // a mount point must be absolute
      {"27 1 8:1 / /", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = kv::parse_mountinfo(c.line);
    if (!c.want) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], *c.want);
  }
}

TEST(VolumeMountinfo, KeepsTheTableOrderAndSkipsOnlyBadLines) {
  const auto got = kv::parse_mountinfo(
      "21 27 0:20 / /proc rw - proc proc rw\n"
      "garbage\n"
      "\n"
      "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
      "28 27 0:25 / /mnt/x ro - tmpfs tmpfs ro");  // no final line end
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].mount_point, "/proc");
  EXPECT_EQ(got[1].mount_point, "/");
  EXPECT_EQ(got[2].mount_point, "/mnt/x");
}

TEST(VolumeId, UpperCaseAndNoneForNothing) {
  struct Case {
    std::string_view uuid;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"3f1c0a2e-9b7d-4c55-a1e2-0d9e8f7a6b5c", "3F1C0A2E-9B7D-4C55-A1E2-0D9E8F7A6B5C"},
      {"ABCD-1234", "ABCD-1234"},  // a FAT volume serial
      {"abcd-12ef", "ABCD-12EF"},
      {"00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000001"},
      {"", std::nullopt},
      {"00000000-0000-0000-0000-000000000000", std::nullopt},
      {"0000-0000", std::nullopt},
      {"0000000000000000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(kv::volume_id(c.uuid), c.want);
  }
}

// A system over a fixed table text. Devices are looked up by source, then by "major:minor";
// any other entry it is asked about gets a UUID too, so that an entry without a volume shows that
// it was never asked.
struct FakeSystem {
  std::optional<std::string> table;
  std::map<std::string, std::string> uuids;
  mutable std::vector<std::string> asked;  // mount points whose UUID was looked up
  mutable int reads = 0;

  [[nodiscard]] kv::System system() const {
    return {[this] {
              ++reads;
              return table;
            },
            [this](const MountEntry& e) -> std::optional<std::string> {
              asked.push_back(e.mount_point.native());
              if (const auto it = uuids.find(e.source); it != uuids.end()) return it->second;
              if (const auto it = uuids.find(fmt::format("{}:{}", e.major, e.minor)); it != uuids.end())
                return it->second;
              return "feed-beef";
            }};
  }
};

constexpr std::string_view desktop_table =
    "21 27 0:20 / /proc rw,nosuid - proc proc rw\n"
    "23 27 0:6 / /dev rw - devtmpfs udev rw\n"
    "25 23 0:23 / /dev/shm rw shared:3 - tmpfs tmpfs rw\n"
    "27 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "30 27 0:40 /@home /home rw shared:30 - btrfs /dev/sda3 rw,subvol=/@home\n"
    "31 27 0:40 / /data rw shared:31 - btrfs /dev/sda3 rw,subvol=/\n"
    "40 27 0:50 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw,lowerdir=/a\n"
    "41 27 0:51 / /mnt/nas rw - nfs4 nas:/export/sfx rw\n"
    "42 27 0:52 / /mnt/share rw - cifs //nas/sfx rw\n"
    "43 27 0:53 / /mnt/ssh rw - fuse.sshfs user@host: rw\n"
    "50 27 8:17 / /media/user/SFX\\040Drive rw,nosuid master:9 - exfat /dev/sdb1 rw\n"
    "51 27 8:33 / /media/user/Blank rw - ext4 /dev/sdc1 rw\n"
    "52 27 8:49 / /media/user/Empty rw - vfat /dev/sdd1 rw\n"
    "53 27 8:2 /srv/sfx /sfx rw - ext4 /dev/sda2 rw\n"
    "54 27 8:65 / /media/user/ntfs rw - fuseblk /dev/sde1 rw\n";

FakeSystem desktop() {
  FakeSystem fake;
  fake.table = std::string(desktop_table);
  fake.uuids = {{"/dev/sda2", "3f1c0a2e-9b7d-4c55-a1e2-0d9e8f7a6b5c"},
                {"/dev/sda3", "77aa0000-1111-2222-3333-444455556666"},
                {"/dev/sdb1", "64a2-1f0e"},
                {"/dev/sdc1", "00000000-0000-0000-0000-000000000000"},
                {"/dev/sdd1", ""},  // a file system without a UUID
                {"/dev/sde1", "0123456789ABCDEF"}};
  return fake;
}

TEST(VolumeList, OnlyWholeFileSystemsWithAUuidInTableOrder) {
  const auto fake = desktop();
  const auto got = kv::list_volumes(fake.system());
  const std::vector<Volume> want = {
      {"3F1C0A2E-9B7D-4C55-A1E2-0D9E8F7A6B5C", "/"},
      // btrfs: an anonymous device number, the disk named by the source; the subvolume mounted
      // at /home shows only a part of the file system and is left out
      {"77AA0000-1111-2222-3333-444455556666", "/data"},
      {"64A2-1F0E", "/media/user/SFX Drive"},
      {"0123456789ABCDEF", "/media/user/ntfs"},
  };
  EXPECT_EQ(got, want);
  // proc, udev, tmpfs, overlay, NFS, CIFS and sshfs are not even asked for a UUID; the bind
  // mount of a folder neither.
  const std::vector<std::string> asked = {
      "/", "/data", "/media/user/SFX Drive", "/media/user/Blank", "/media/user/Empty", "/media/user/ntfs"};
  EXPECT_EQ(fake.asked, asked);
}

TEST(VolumeList, EmptyWhenTheTableCannotBeRead) {
  FakeSystem fake;
  EXPECT_TRUE(kv::list_volumes(fake.system()).empty());
  EXPECT_EQ(fake.reads, 1);
  EXPECT_TRUE(kv::list_volumes(kv::System{}).empty());
}

TEST(VolumeAt, TheLongestMountPointThatHoldsThePath) {
  auto fake = desktop();
  *fake.table +=
      "60 50 0:60 / /media/user/SFX\\040Drive/scratch rw - tmpfs tmpfs rw\n"
      "61 27 8:81 / /mnt/stack rw - ext4 /dev/sdf1 rw\n"
      "62 27 8:97 / /mnt/stack rw - ext4 /dev/sdg1 rw\n"  // mounted over the one before
      "63 27 8:113 / /media/user/SFX rw - ext4 /dev/sdh1 rw\n";
  fake.uuids["/dev/sdf1"] = "aaaa-0001";
  fake.uuids["/dev/sdg1"] = "aaaa-0002";
  fake.uuids["/dev/sdh1"] = "bbbb-0001";
  const auto table = kv::parse_mountinfo(*fake.table);

  struct Case {
    std::string_view path;
    std::optional<Volume> want;
  };
  const Case cases[] = {
      {"/media/user/SFX Drive/Libs/Boom", Volume{"64A2-1F0E", "/media/user/SFX Drive"}},
      {"/media/user/SFX Drive", Volume{"64A2-1F0E", "/media/user/SFX Drive"}},
      {"/media/user/SFX", Volume{"BBBB-0001", "/media/user/SFX"}},
      {"/media/user/SFX/Libs", Volume{"BBBB-0001", "/media/user/SFX"}},
      // a prefix of the text that is not a folder of the path
      {"/media/user/SFXtra/Libs", Volume{"3F1C0A2E-9B7D-4C55-A1E2-0D9E8F7A6B5C", "/"}},
      // a tmpfs inside a volume is no part of it
      {"/media/user/SFX Drive/scratch/x", std::nullopt},
      {"/mnt/stack/Libs", Volume{"AAAA-0002", "/mnt/stack"}},
      {"/", Volume{"3F1C0A2E-9B7D-4C55-A1E2-0D9E8F7A6B5C", "/"}},
      {"/data/SFX", Volume{"77AA0000-1111-2222-3333-444455556666", "/data"}},
      {"/home/user/SFX", std::nullopt},  // a btrfs subvolume
      {"/tmp/x", Volume{"3F1C0A2E-9B7D-4C55-A1E2-0D9E8F7A6B5C", "/"}},
      {"/dev/shm/x", std::nullopt},
      {"/mnt/nas/Libs", std::nullopt},
      {"/media/user/Blank/Libs", std::nullopt},  // an all-zero UUID
      {"/media/user/Empty/Libs", std::nullopt},  // no UUID
      // the bind mount shows a folder of the root volume: its mount point is not that volume's top
      {"/sfx/Libs", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(kv::volume_at(c.path, table, fake.system()), c.want);
  }
  EXPECT_EQ(kv::volume_at("/x", {}, fake.system()), std::nullopt);
}

class VolumeFind : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("ks-volume-{}", seed());
    std::filesystem::create_directories(dir_ / "SFX Drive" / "Libs");
    dir_ = std::filesystem::canonical(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST_F(VolumeFind, ResolvesThePathAndReadsTheTable) {
  FakeSystem fake;
  const auto mount = dir_ / "SFX Drive";
  std::string escaped;
  for (const char c : mount.native()) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  fake.table = fmt::format("27 1 8:2 / / rw - ext4 /dev/sda2 rw\n50 27 8:17 / {} rw - exfat /dev/sdb1 rw\n", escaped);
  fake.uuids = {{"/dev/sda2", "aaaa-0001"}, {"/dev/sdb1", "bbbb-0001"}};
  const auto system = fake.system();

  EXPECT_EQ(kv::find_volume(mount / "Libs", system), (Volume{"BBBB-0001", mount}));
  // "." and ".." are resolved before matching
  EXPECT_EQ(kv::find_volume(mount / "Libs" / ".." / "Libs" / ".", system), (Volume{"BBBB-0001", mount}));
  EXPECT_EQ(kv::find_volume(dir_, system), (Volume{"AAAA-0001", "/"}));
  EXPECT_EQ(fake.reads, 3);

  // a path that cannot be examined: none, and the table is not even read
  EXPECT_EQ(kv::find_volume(mount / "gone", system), std::nullopt);
  EXPECT_EQ(kv::find_volume(std::filesystem::path(), system), std::nullopt);
  EXPECT_EQ(kv::find_volume(std::filesystem::path(mount.native() + std::string("\0/Libs", 6)), system), std::nullopt);
  EXPECT_EQ(fake.reads, 3);

  fake.table.reset();
  EXPECT_EQ(kv::find_volume(mount / "Libs", system), std::nullopt);
}

TEST(LinuxVolumes, AnswersOnThisMachine) {
  const kv::LinuxVolumes linux_volumes;
  const ks_index::volume::Volumes& volumes = linux_volumes;
  // Whatever this machine mounts, answers have the promised shape.
  const auto check = [](const Volume& v) {
    EXPECT_FALSE(v.id.empty());
    EXPECT_EQ(v.id.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << v.id;
    EXPECT_TRUE(v.mount.is_absolute()) << v.mount;
  };
  if (const auto root = volumes.volume_of("/")) {
    check(*root);
    EXPECT_EQ(root->mount, "/");
  }
  for (const auto& v : volumes.mounted()) check(v);
  EXPECT_EQ(volumes.volume_of("/no/such/folder/anywhere"), std::nullopt);

  // The real table is read whole, however long it is, and has the shape the parser expects.
  const auto text = kv::linux_system().read_mount_table();
  ASSERT_TRUE(text);
  const auto lines = static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(kv::parse_mountinfo(*text).size(), lines);
}

}  // namespace
