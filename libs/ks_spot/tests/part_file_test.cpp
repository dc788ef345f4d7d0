// Renders and copies into a folder that another account can write: a link planted under the
// name of the file being written never leads the write, or the removal of a failed file, to the
// link's target.
#include "ks_spot/part_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_spot/export.hpp"
#include "ks_spot/naming.hpp"
#include "ks_spot/no_replace.hpp"
#include "ks_spot/render.hpp"
#include "print.hpp"

namespace {

using namespace ks_spot;
using ks_core::testing::TempDir;
using ks_spot_test::bytes_of;
using ks_spot_test::names_in;
namespace fs = std::filesystem;

const std::vector<unsigned char> kPrecious{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'};

SpotPlan small_plan() {
  PlanInput in;
  in.file_rate = in.session_rate = 48000;
  in.sel_start = 0;
  in.sel_end = in.file_len = 100;
  in.cursor = 1'000'000;
  return plan::plan(in).value();
}

RenderOptions door() {
  RenderOptions o;
  o.name = "door";
  o.format = SampleFormat::float32;
  return o;
}

// The user's file that a link points at, outside the shared folder.
struct Victim {
  TempDir home;
  fs::path file = home / "session.ptx";
  Victim() { ks_spot_test::touch(file, std::string(kPrecious.begin(), kPrecious.end())); }
};

// Puts a link to `target` at `name` in `folder` in one step, over whatever holds the name.
void plant(const fs::path& folder, const std::string& name, const fs::path& target, int id) {
  const fs::path tmp = folder / (".plant-" + std::to_string(id));
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), (folder / name).c_str());
}

TEST(PartFile, ALinkAtThePartNameIsNotFollowed) {
  const Victim victim;
  const TempDir shared;
  // Planted before the render, at the part name of the number the render would take.
  plant(shared.path(), ".door_KS001.wav.ks-part", victim.file, 0);
  const ks_spot_test::MemorySource source(1, std::vector<float>(100, 0.5f), 48000);
  const auto out = render::render(source, small_plan(), shared.path(), door());
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->path, shared / "door_KS002.wav");
  EXPECT_EQ(bytes_of(victim.file), kPrecious);
  EXPECT_TRUE(fs::is_symlink(shared / ".door_KS001.wav.ks-part"));
}

TEST(PartFile, CreatesOnlyWhereNothingHoldsTheName) {
  const Victim victim;
  const TempDir shared;
  auto folder = part_file::Folder::open(shared.path());
  ASSERT_TRUE(folder);
  plant(shared.path(), "link", victim.file, 0);
  plant(shared.path(), "dangling", shared / "nothing", 1);
  ks_spot_test::touch(shared / "file", "theirs");
  for (const char* name : {"link", "dangling", "file"}) {
    SCOPED_TRACE(name);
    const auto part = part_file::PartFile::create(*folder, name);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error(), std::errc::file_exists);
  }
  EXPECT_EQ(bytes_of(victim.file), kPrecious);
  EXPECT_FALSE(fs::exists(shared / "nothing"));

  // A folder that is a link is refused as a whole.
  const fs::path folder_link = victim.home / "linked";
  ASSERT_EQ(::symlink(shared.path().c_str(), folder_link.c_str()), 0);
  EXPECT_FALSE(part_file::Folder::open(folder_link));

  // Only the file created is ever removed: not what took its name since.
  auto part = part_file::PartFile::create(*folder, "mine");
  ASSERT_TRUE(part);
  plant(shared.path(), "mine", victim.file, 2);
  part->unlink_if_ours(*folder, "mine");
  EXPECT_TRUE(fs::is_symlink(shared / "mine"));
  auto again = part_file::PartFile::create(*folder, "mine2");
  ASSERT_TRUE(again);
  again->unlink_if_ours(*folder, "mine2");
  EXPECT_FALSE(fs::exists(shared / "mine2"));
}

// One small render or copy after another beside a thread that, as fast as it can, plants a link
// to the user's file at the part name the next one will choose and takes it away again. The bug:
// the part file was opened with O_CREAT | O_TRUNC and followed the link, overwriting the user's
// file (13 renders in 300).
void race(const std::function<std::expected<fs::path, SpotError>(const fs::path&)>& make, const std::string& stem,
          const std::string& ext, int rounds) {
  const Victim victim;
  const TempDir shared;
  std::atomic<std::uint32_t> next{1};
  std::atomic<bool> stop{false};
  std::thread attacker([&] {
    int id = 0;
    while (!stop.load()) {
      const std::string part = naming::part_path(shared / naming::final_name(stem, next.load(), ext)).filename();
      plant(shared.path(), part, victim.file, ++id % 4);
      ::unlink((shared / part).c_str());
    }
  });
  for (int i = 0; i < rounds; ++i) {
    next.store(naming::highest_index_any_extension(shared.path(), stem) + 1);
    const auto out = make(shared.path());
    // A link renamed over the part file while it is written makes the claim fail: refused, never
    // followed. On one loaded core the planter can win every round, so a failure is allowed here.
    if (!out) {
      EXPECT_EQ(out.error().kind, SpotError::Kind::io) << out.error().display();
      continue;
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*out))) << *out;
  }
  stop.store(true);
  attacker.join();
  EXPECT_EQ(bytes_of(victim.file), kPrecious);
  // The folder the planter worked in still takes a render or a copy.
  const auto after = make(shared.path());
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*after))) << *after;
  for (const auto& name : names_in(shared.path())) {
    SCOPED_TRACE(name);
    if (!name.starts_with(".")) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shared / name)));
    }
  }
}

TEST(PartFile, RendersBesideALinkPlanter) {
  const ks_spot_test::MemorySource source(1, std::vector<float>(100, 0.5f), 48000);
  const auto plan = small_plan();
  race(
      [&](const fs::path& folder) -> std::expected<fs::path, SpotError> {
        auto out = render::render(source, plan, folder, door());
        if (!out) return std::unexpected(out.error());
        return out->path;
      },
      "door", "wav", 300);
}

TEST(PartFile, CopiesBesideALinkPlanter) {
  const TempDir src;
  ks_spot_test::touch(src / "door.wav", "sound bytes");
  race([&](const fs::path& folder) { return export_::copy_to(src / "door.wav", folder); }, "door", "wav", 150);
}

int refuse_noreplace(int, const char*, int, const char*) {
  errno = EINVAL;
  return -1;
}
int refuse_link(int, const char*, int, const char*) {
  errno = EPERM;
  return -1;
}

// Each way the move can take: the no-replace flag, a link, a reservation.
std::vector<std::pair<std::string, no_replace::FsCalls>> move_ways() {
  auto links = no_replace::system_calls();
  links.rename_noreplace = refuse_noreplace;
  auto reservation = links;
  reservation.linkat = refuse_link;
  return {{"no-replace flag", no_replace::system_calls()}, {"link", links}, {"reservation", reservation}};
}

struct UseCalls {
  const no_replace::FsCalls* previous;
  explicit UseCalls(const no_replace::FsCalls& calls) : previous(no_replace::set_calls(&calls)) {}
  ~UseCalls() { no_replace::set_calls(previous); }
  UseCalls(const UseCalls&) = delete;
  UseCalls& operator=(const UseCalls&) = delete;
};

// The bug: the claim linked, unlinked and synced by path, so after "Audio Files" was renamed away
// and another folder took its name holding a file of the part name, that file was given the final
// name and lost its own, while the render stayed behind as a part file.
TEST(PartFile, AClaimAfterASwapMovesOnlyOurFileInTheHeldFolder) {
  const std::string part = ".door_KS001.wav.ks-part", final = "door_KS001.wav";
  struct Case {
    std::string what;
    void (*swap)(const fs::path& root, const std::string& part);
    bool claimed;                     // else EEXIST
    fs::path ours_in;                 // relative to root: where the render is afterwards
    std::set<std::string> in_other;   // names in root/"Audio Files" afterwards
  };
  const Case cases[] = {
      {"the folder renamed away and another put in its place",
       [](const fs::path& root, const std::string& p) {
         fs::rename(root / "Audio Files", root / "held");
         fs::create_directory(root / "Audio Files");
         ks_spot_test::touch(root / "Audio Files" / p, "theirs");
       },
       true, "held", {part}},
      {"the part name in the held folder given to another file",
       [](const fs::path& root, const std::string& p) {
         ks_spot_test::touch(root / "stranger", "theirs");
         fs::rename(root / "stranger", root / "Audio Files" / p);
       },
       false, "", {part}},
  };
  for (const auto& [way, calls] : move_ways()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(way + ": " + c.what);
      const UseCalls use(calls);
      const TempDir root;
      fs::create_directory(root / "Audio Files");
      auto folder = part_file::Folder::open(root / "Audio Files");
      ASSERT_TRUE(folder);
      auto made = part_file::PartFile::create(*folder, part);
      ASSERT_TRUE(made);
      ASSERT_EQ(::write(made->fd(), "ours", 4), 4);
      ASSERT_FALSE(made->close());
      c.swap(root.path(), part);

      const auto claimed = made->claim(*folder, final);
      EXPECT_EQ(claimed.has_value(), c.claimed);
      if (!claimed) {
        EXPECT_EQ(claimed.error(), std::errc::file_exists);
      }
      EXPECT_EQ(names_in(root / "Audio Files"), c.in_other);
      EXPECT_EQ(ks_spot_test::bytes_of(root / "Audio Files" / part), (std::vector<unsigned char>{'t', 'h', 'e', 'i', 'r', 's'}));
      if (c.claimed) {
        EXPECT_EQ(names_in(root.path() / c.ours_in), std::set<std::string>{final});
        EXPECT_EQ(ks_spot_test::bytes_of(root.path() / c.ours_in / final), (std::vector<unsigned char>{'o', 'u', 'r', 's'}));
      }
    }
  }
}

// Renders into "Audio Files" one after another while a thread keeps exchanging that folder with
// another one that holds a stranger's files under the part names the renders choose. Whichever
// folder a render opened, the stranger's files keep their names and bytes, no part file of ours
// is left anywhere, and every render that succeeded is exactly one final file.
TEST(PartFile, RendersBesideAFolderSwapper) {
  const TempDir root;
  const fs::path audio = root / "Audio Files", other = root / "other";
  fs::create_directory(audio);
  fs::create_directory(other);
  std::set<std::string> strangers;
  for (int n = 1; n <= 3; ++n) {
    const std::string name = naming::part_path(other / naming::final_name("door", static_cast<std::uint32_t>(n), "wav")).filename();
    ks_spot_test::touch(other / name, "theirs");
    strangers.insert(name);
  }
  ks_spot_test::touch(other / "marker", "");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) (void)::renameat2(AT_FDCWD, audio.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  const ks_spot_test::MemorySource source(1, std::vector<float>(100, 0.5f), 48000);
  int made = 0;
  for (int i = 0; i < 150; ++i) {
    const auto out = render::render(source, small_plan(), audio, door());
    if (out) ++made;
    else EXPECT_EQ(out.error().kind, SpotError::Kind::io) << out.error().display();
  }
  stop.store(true);
  swapper.join();
  const fs::path theirs = fs::exists(audio / "marker") ? audio : other;
  int finals = 0;
  for (const fs::path& folder : {audio, other}) {
    for (const auto& name : names_in(folder)) {
      SCOPED_TRACE(name);
      if (strangers.contains(name) && folder == theirs) {
        EXPECT_EQ(ks_spot_test::bytes_of(folder / name), (std::vector<unsigned char>{'t', 'h', 'e', 'i', 'r', 's'}));
      } else if (name != "marker") {
        EXPECT_FALSE(name.ends_with(".ks-part"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / name)));
        ++finals;
      }
    }
  }
  for (const auto& name : strangers) EXPECT_TRUE(fs::exists(theirs / name)) << name;
  EXPECT_EQ(finals, made);
  EXPECT_GT(made, 0);
}

}  // namespace
