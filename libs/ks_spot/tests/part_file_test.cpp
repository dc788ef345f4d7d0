// Renders and copies into a folder that another account can write: a link planted under the
// name of the file being written never leads the write, or the removal of a failed file, to the
// link's target.
#include "ks_spot/part_file.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_spot/export.hpp"
#include "ks_spot/naming.hpp"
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

}  // namespace
