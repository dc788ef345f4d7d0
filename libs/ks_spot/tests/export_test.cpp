/*
 * Checks how finished sounds reach an export folder, on real files in temporary directories. The
 * tests follow the path of an export: picking the next free number, filling a hidden ".ks-part"
 * file by copy or render, and claiming the final name without overwriting. Results are judged by
 * the returned path, the bytes or audio read back, and the full list of names in the folder, which
 * exposes leftovers. The last tests run a session render, a copy and an export render through the
 * same checks of flush order and of a failed flush. Some tests swap the process's table of file
 * system calls, so it must be put back before they end.
 */
#include "ks_spot/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_spot/no_replace.hpp"
#include "ks_spot/render.hpp"
#include "print.hpp"

namespace {

using namespace ks_spot;
using ks_core::testing::TempDir;
using ks_spot_test::bytes_of;
using ks_spot_test::MemorySource;
using ks_spot_test::names_in;
using ks_spot_test::touch;
namespace fs = std::filesystem;

// Turns a literal into the unsigned bytes that bytes_of results are compared with.
std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Repeats the whole byte sequence, not a character: "ж" takes two bytes in UTF-8, so 120 repeats
// make 240 bytes. The long-name tests rely on that difference.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A request for the frames from … to, with `to` itself excluded: region(0, 1000) fits a source of
// exactly 1000 frames. The other fields keep their defaults, and tests that need handles, an
// envelope or a speed set them afterwards.
ExportRender region(std::uint64_t from, std::uint64_t to) {
  ExportRender r;
  r.sel_start = from;
  r.sel_end = to;
  return r;
}

// A number belongs to the stem, not to the full file name, so door_KS007 in any form makes 8 the
// next one.
TEST(NextFreeWithExt, SharesNumbersAcrossExtensions) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string source_name, ext, want;
  };
  // The rows also fix how the extension is normalised: "WAV" and ".MP3" come out as ".wav" and
  // ".mp3", and an empty one becomes ".wav". A number counts only when the name ends there or an
  // extension follows, so "door_KS009x.wav" and "door_KS010_old" leave 1 free. The hidden twin
  // counts because its writer is about to take number 2.
  const Case cases[] = {
      {"another extension counts", {"Door 01_KS004.mp3"}, "Door 01.WAV", "WAV", "Door 01_KS005.wav"},
      {"no extension on disk counts", {"door_KS007"}, "door", "flac", "door_KS008.flac"},
      {"a twin of any extension", {".door_KS002.aif.ks-part"}, "door", ".MP3", "door_KS003.mp3"},
      {"a name running on does not", {"door_KS009x.wav", "door_KS010_old"}, "door", "wav", "door_KS001.wav"},
      {"no extension given", {}, "door", "", "door_KS001.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    for (const auto& f : c.files) touch(dir / f);
    const auto got = export_::next_free_with_ext(dir.path(), c.source_name, c.ext);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, dir / c.want);
  }
}

// With number 100000 taken the search must fail rather than go on to 100001 or return to a lower
// gap, although 1 … 99999 are free here. The .aif file blocks a .wav too, since numbers are
// shared.
TEST(NextFreeWithExt, ExhaustedRange) {
  const TempDir dir;
  touch(dir / "door_KS100000.aif");
  const auto got = export_::next_free_with_ext(dir.path(), "door", "wav");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SpotError::io("в папке " + dir.path().string() + " уже есть «door» под номером 100000"));
}

// Besides the name, the copy must keep the source's bytes and its permission bits.
TEST(CopyTo, NamesTheCopyAfterItsSource) {
  struct Case {
    std::string name;
    std::vector<std::string> existing;
    std::string source, want;
  };
  // In the last row the hidden name is a dot, the stem, "_KS001", ".flac" and ".ks-part". With 120
  // letters that is 1 + 240 + 6 + 5 + 8 = 260 bytes, over the usual limit of 255; with 116 it is
  // 252, and a six-digit number brings it to exactly 255. The cut must fall between letters, as
  // half of a two-byte letter is not valid UTF-8.
  const Case cases[] = {
      {"numbers continue across extensions", {"Door 01_KS004.mp3"}, "Door 01.WAV", "Door 01_KS005.wav"},
      {"no extension gives wav", {}, "Door 01", "Door 01_KS001.wav"},
      {"a leading dot is no extension", {}, ".rain", "rain_KS001.wav"},
      // The bug: 240 bytes of stem made the hidden copy's name longer than 255 bytes.
      {"120 Cyrillic letters", {}, repeat("ж", 120) + ".flac", repeat("ж", 116) + "_KS001.flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir src, dst;
    touch(src / c.source, "sound bytes");
    // Set explicitly because the mode of a newly made file depends on the umask, and the check
    // below needs a known value.
    ASSERT_EQ(::chmod((src / c.source).c_str(), 0640), 0);
    for (const auto& f : c.existing) touch(dst / f);

    const auto got = export_::copy_to(src / c.source, dst.path());
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, dst / c.want);
    EXPECT_EQ(bytes_of(*got), bytes("sound bytes"));
    EXPECT_EQ(fs::status(*got).permissions(), fs::perms(0640));
    // Comparing the whole set, not just looking for the copy, also proves that the files already
    // there kept their names.
    auto want_names = std::set<std::string>(c.existing.begin(), c.existing.end());
    want_names.insert(c.want);
    EXPECT_EQ(names_in(dst.path()), want_names);  // no hidden copy left
  }
}

TEST(CopyTo, FailuresLeaveNothing) {
  const TempDir dir;
  fs::create_directory(dir / "target");
  touch(dir / "file");
  touch(dir / "sound.wav");
  struct Case {
    std::string name;
    fs::path source, folder;
    std::string text;
  };
  // Unlike render::render, copy_to does not create its folder: the listing after each row would
  // show "missing" if it did. The source row expects the source's path in the text, the folder
  // rows the folder's.
  const Case cases[] = {
      {"missing folder", dir / "sound.wav", dir / "missing", "нет папки " + (dir / "missing").string()},
      {"a file as folder", dir / "sound.wav", dir / "file", "нет папки " + (dir / "file").string()},
      {"missing source", dir / "gone.wav", dir / "target",
       (dir / "gone.wav").string() + ": " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = export_::copy_to(c.source, c.folder);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SpotError::io(c.text));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"file", "sound.wav", "target"}));
    EXPECT_TRUE(names_in(dir / "target").empty());
  }
}

// The bug: the source was opened with a plain O_RDONLY, so a FIFO put under a sound's name held
// the export's worker until a writer came, for ever.
TEST(CopyTo, AFifoAsTheSourceIsRefusedAtOnceAndTheNextCopyWorks) {
  const TempDir dir;
  fs::create_directory(dir / "target");
  const fs::path fifo = dir / "door.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The copy runs on its own thread so that the wait can be bounded. A future from std::async also
  // waits in its destructor, so merely returning from the test would not get away from a copy
  // stuck in open.
  auto copy = std::async(std::launch::async, [&] { return export_::copy_to(fifo, dir / "target"); });
  if (copy.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // O_NONBLOCK keeps this open from hanging in its turn: with no reader on the FIFO it fails at
    // once, hence the check of the descriptor before the close.
    const int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the stuck open return
    ADD_FAILURE() << "the copy waited for a writer";
    copy.wait();
    if (unblock >= 0) ::close(unblock);
    return;
  }
  const auto got = copy.get();
  ASSERT_FALSE(got);
  // The refusal is not_supported with the path in front, which tells a file of the wrong kind from
  // one that could not be opened.
  EXPECT_EQ(got.error(), SpotError::io(fifo.string() + ": " + std::make_error_code(std::errc::not_supported).message()));
  EXPECT_TRUE(names_in(dir / "target").empty());

  // A regular file takes over the same name, so the second copy differs from the refused one only
  // in what the path holds.
  fs::remove(fifo);
  touch(dir / "door.wav", "sound");
  const auto next = export_::copy_to(dir / "door.wav", dir / "target");
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(bytes_of(*next), bytes("sound"));
}

// A catalogued sound that is a link exports as it plays: the link is followed, the copy holds
// the target's bytes, and the copy is named after the link the catalogue knows.
TEST(CopyTo, ALinkedSoundIsCopiedFromWhatItPointsAt) {
  const TempDir dir;
  fs::create_directory(dir / "target");
  touch(dir / "take.wav", "sound");
  fs::create_symlink(dir / "take.wav", dir / "door.wav");
  const auto got = export_::copy_to(dir / "door.wav", dir / "target");
  ASSERT_TRUE(got) << got.error().display();
  // rfind with position 0 can match only at the start, so this tests that the name begins with
  // "door" and not with the target's "take".
  EXPECT_EQ(got->filename().string().rfind("door", 0), 0u) << got->filename();
  EXPECT_FALSE(fs::is_symlink(*got));
  EXPECT_EQ(bytes_of(*got), bytes("sound"));
}

// The bug: an export folder that is a link (the user's own choice in Settings) failed copies
// with "Not a directory" while renders went through.
TEST(ExportFolder, ALinkToAFolderTakesCopiesAndRenders) {
  const TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  touch(dir / "door.wav", "sound");
  const MemorySource source(1, std::vector<float>(1000, 0.25f), 48000);
  const auto copied = export_::copy_to(dir / "door.wav", dir / "link");
  ASSERT_TRUE(copied) << copied.error().display();
  const auto rendered = export_::render_to(source, "door", 24, region(0, 1000), dir / "link");
  ASSERT_TRUE(rendered) << rendered.error().display();
  // The returned paths keep the folder as the caller gave it, through the link, while the files
  // themselves lie in "real". The copy takes number 1 and the render number 2, so both ways of
  // exporting share one numbering.
  EXPECT_EQ(*copied, dir / "link" / "door_KS001.wav");
  EXPECT_EQ(*rendered, dir / "link" / "door_KS002.wav");
  EXPECT_EQ(names_in(dir / "real"), (std::set<std::string>{"door_KS001.wav", "door_KS002.wav"}));
  EXPECT_EQ(bytes_of(dir / "real" / "door_KS001.wav"), bytes("sound"));
}

// Fakes linkat on a file system without hard links, for which Linux reports EPERM.
int no_link(int, const char*, int, const char*) {
  errno = EPERM;
  return -1;
}
// Fakes a rename on a file system that does not know the no-replace flag, which Linux reports as
// EINVAL.
int no_noreplace_flag(int, const char*, int, const char*) {
  errno = EINVAL;
  return -1;
}

// The winner's part file disappears because it became the final file. The loser's stays: claim
// does not remove it, so cleaning up is left to the caller.
TEST(Claim, OneOfTwoClaimsWins) {
  const TempDir dir;
  touch(dir / ".a.ks-part", "first");
  touch(dir / ".b.ks-part", "second");
  ASSERT_TRUE(export_::claim(dir / ".a.ks-part", dir / "x_KS001.wav"));
  const auto second = export_::claim(dir / ".b.ks-part", dir / "x_KS001.wav");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), SpotError::io((dir / "x_KS001.wav").string() + ": " +
                                          std::make_error_code(std::errc::file_exists).message()));
  EXPECT_EQ(bytes_of(dir / "x_KS001.wav"), bytes("first"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{".b.ks-part", "x_KS001.wav"}));
}

// The bug: on file systems without hard links every claim failed.
TEST(Claim, WithoutHardLinksFallsBackAndStillNeverOverwrites) {
  // Failing both calls shuts off the two ways of taking a name that refuse an existing file in one
  // step, so claim has to use its last resort.
  auto calls = no_replace::system_calls();
  calls.rename_noreplace = no_noreplace_flag;
  calls.linkat = no_link;
  const auto* previous = no_replace::set_calls(&calls);
  const TempDir dir;
  touch(dir / ".a.ks-part", "first");
  touch(dir / ".b.ks-part", "second");
  const auto first = export_::claim(dir / ".a.ks-part", dir / "x_KS001.wav");
  const auto second = export_::claim(dir / ".b.ks-part", dir / "x_KS001.wav");
  // The table is a local variable that set_calls holds by pointer, so the previous one goes back
  // before the test can end. It has to happen ahead of the ASSERTs, which return from the test on
  // failure and would leave a dangling pointer for later tests.
  no_replace::set_calls(previous);

  ASSERT_TRUE(first) << first.error().display();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), SpotError::io((dir / "x_KS001.wav").string() + ": " +
                                          std::make_error_code(std::errc::file_exists).message()));
  EXPECT_EQ(bytes_of(dir / "x_KS001.wav"), bytes("first"));
}

TEST(RenderTo, HandlesFormatsAndSpeed) {
  struct Case {
    std::string name;
    std::uint16_t bit_depth;
    std::uint32_t head_ms;
    std::optional<Envelope> envelope;
    double speed;
    int format;            // SF_FORMAT_* subtype
    std::uint64_t frames;  // of the file
  };
  // A 48 kHz source, region 10000 … 34000 (24000 frames).
  const Case cases[] = {
      // 500 ms asked for; the file holds 10000 frames before the region and 14000 after it.
      {"24-bit with handles", 24, 500, std::nullopt, 1.0, SF_FORMAT_PCM_24, 10000 + 24000 + 14000},
      {"an envelope drops the handles", 24, 500, Envelope{480, EnvelopeShape::sine}, 1.0, SF_FORMAT_PCM_24, 24000},
      {"an envelope of length 0 keeps them", 16, 100, Envelope{0, EnvelopeShape::sine}, 1.0, SF_FORMAT_PCM_16,
       24000 + 2 * 4800},
      {"bit depth 0 is float", 0, 0, std::nullopt, 1.0, SF_FORMAT_FLOAT, 24000},
      {"bit depth 32 is float", 32, 0, std::nullopt, 1.0, SF_FORMAT_FLOAT, 24000},
      {"speed 2 halves the frames", 24, 0, std::nullopt, 2.0, SF_FORMAT_PCM_24, 12000},
      {"speed 0.5 doubles them", 24, 0, std::nullopt, 0.5, SF_FORMAT_PCM_24, 48000},
  };
  // One second of interleaved stereo, shared by all rows since rendering only reads it.
  const MemorySource source(2, std::vector<float>(48000 * 2, 0.25f), 48000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    auto request = region(10000, 34000);
    request.head = request.tail = HandleLength::ms(c.head_ms);
    request.envelope = c.envelope;
    request.speed = c.speed;
    const auto got = export_::render_to(source, "Door 01", c.bit_depth, request, dir.path());
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, dir / "Door 01_KS001.wav");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Door 01_KS001.wav"});  // no ".ks-export-" folder
    const auto back = ks_spot_test::read_back(*got);
    ASSERT_TRUE(back);
    // The mask drops the container bits of libsndfile's format and leaves the sample encoding,
    // which is all that the rows name.
    EXPECT_EQ(back->format & SF_FORMAT_SUBMASK, c.format);
    EXPECT_EQ(back->rate, 48000);
    // The samples come back interleaved, so the count is frames times the two channels.
    EXPECT_EQ(back->samples.size(), c.frames * 2);
  }
}

// An export has no session cursor of its own, and the reference shows the one used in its place:
// 2^40 frames, less the head handle, because the file starts that much before the region.
TEST(RenderTo, TimeReferenceIsTheFarCursorLessTheHandle) {
  const TempDir dir;
  const MemorySource source(1, std::vector<float>(48000, 0.25f), 48000);
  auto request = region(10000, 20000);
  request.head = HandleLength::ms(100);  // 4800 frames
  const auto got = export_::render_to(source, "door", 24, request, dir.path());
  ASSERT_TRUE(got) << got.error().display();
  const auto back = ks_spot_test::read_back(*got);
  ASSERT_TRUE(back && back->bext);
  // The Broadcast WAV header stores the reference as two 32-bit halves. The subtraction borrows
  // from the upper one: 2^40 − 4800 is high 255 and low 4294962496, so mixed-up halves or a 32-bit
  // cut would show. Widening before the shift is needed, as shifting a 32-bit value by 32 is
  // undefined.
  EXPECT_EQ((std::uint64_t{back->bext->time_reference_high} << 32) | back->bext->time_reference_low,
            (std::uint64_t{1} << 40) - 4800);
}

// The render writes a .wav, yet the .mp3 numbered 3 pushes it to 4, just as it would a copy.
TEST(RenderTo, NumbersContinueInTheTarget) {
  const TempDir dir;
  touch(dir / "door_KS003.mp3");
  const MemorySource source(1, std::vector<float>(1000, 0.25f), 48000);
  const auto got = export_::render_to(source, "door", 24, region(0, 1000), dir.path());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, dir / "door_KS004.wav");
}

// The bug: a 240-byte stem made the render's hidden twin longer than 255 bytes.
TEST(RenderTo, LongCyrillicNameRenders) {
  const TempDir dir;
  const MemorySource source(1, std::vector<float>(1000, 0.25f), 48000);
  const auto got = export_::render_to(source, repeat("ж", 120), 24, region(0, 1000), dir.path());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, dir / (repeat("ж", 116) + "_KS001.wav"));
}

TEST(RenderTo, FailuresLeaveNothing) {
  const TempDir dir;
  touch(dir / "file");
  // This source has the same rate and length as the good one, so the plan is accepted and the
  // failure comes from the read. Its text must reach the caller unchanged as an io error.
  MemorySource failing(1, std::vector<float>(1000, 0.25f), 48000);
  failing.fail_with(ks_core::SourceError::failed("файл обрезан"));
  const MemorySource good(1, std::vector<float>(1000, 0.25f), 48000);
  struct Case {
    std::string name;
    const ks_core::SampleSource* source;
    ExportRender request;
    fs::path folder;
    SpotError want;
  };
  // The plan row asks for 2000 frames of a 1000-frame source and expects the planner's own error,
  // not one wrapped as io.
  const Case cases[] = {
      {"missing folder", &good, region(0, 1000), dir / "missing",
       SpotError::io("нет папки " + (dir / "missing").string())},
      {"a file as folder", &good, region(0, 1000), dir / "file", SpotError::io("нет папки " + (dir / "file").string())},
      {"a plan error", &good, region(0, 2000), dir.path(), SpotError::selection_outside_file(2000, 1000)},
      {"a failed render", &failing, region(0, 1000), dir.path(), SpotError::io(std::string("файл обрезан"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = export_::render_to(*c.source, "door", 24, c.request, c.folder);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"file"});  // no ".ks-export-" folder either
  }
}

// The three ways a finished file reaches a folder: a render for a session, a copy and an
// export render. Each writes into `folder` from material kept in `elsewhere`.
struct Finish {
  std::string name;
  std::expected<fs::path, SpotError> (*run)(const fs::path& elsewhere, const fs::path& folder);
};
// The lambdas capture nothing, so they convert to the plain function pointer in Finish. The first
// one must name its return type because it returns both an unexpected error and a path. The copy
// writes its source into `elsewhere`, which keeps `folder` free of anything but the output.
const Finish kFinishes[] = {
    {"a session render",
     [](const fs::path&, const fs::path& folder) -> std::expected<fs::path, SpotError> {
       PlanInput in;
       in.file_rate = in.session_rate = 48000;
       in.sel_end = in.file_len = 1000;
       in.cursor = 1'000'000;
       const auto plan = plan::plan(in);
       if (!plan) return std::unexpected(plan.error());
       const MemorySource source(1, std::vector<float>(1000, 0.25f), 48000);
       RenderOptions options;
       options.name = "door";
       const auto out = render::render(source, *plan, folder, options);
       if (!out) return std::unexpected(out.error());
       return out->path;
     }},
    {"a copy",
     [](const fs::path& elsewhere, const fs::path& folder) {
       touch(elsewhere / "door.wav", "ours");
       return export_::copy_to(elsewhere / "door.wav", folder);
     }},
    {"an export render",
     [](const fs::path&, const fs::path& folder) {
       const MemorySource source(1, std::vector<float>(1000, 0.25f), 48000);
       return export_::render_to(source, "door", 24, region(0, 1000), folder);
     }},
};

// The order is what survives a power cut: flushing the data first means the final name never
// points at unwritten content, and flushing the folder afterwards makes the new name itself
// durable.
TEST(FinishedFile, IsFlushedBeforeItTakesItsNameAndTheFolderAfter) {
  for (const auto& f : kFinishes) {
    SCOPED_TRACE(f.name);
    const TempDir elsewhere, folder;
    const ks_spot_test::RecordedCalls calls;
    const auto got = f.run(elsewhere.path(), folder.path());
    ASSERT_TRUE(got) << got.error().display();
    const auto& steps = calls.steps();
    ASSERT_GE(steps.size(), 3u);
    // Steps are counted from the end, since a way of finishing may record others earlier. The last
    // three must be the sync of the part file, its rename and the sync of the folder; link.from
    // ties the first two to the same file.
    const auto& link = steps[steps.size() - 2];
    EXPECT_EQ(link.call, "rename_noreplace");
    EXPECT_EQ(link.to, ks_spot_test::resolved(*got));
    EXPECT_EQ(steps[steps.size() - 3], (ks_spot_test::FsStep{"sync", link.from, ""}));
    EXPECT_EQ(steps.back(), (ks_spot_test::FsStep{"sync", ks_spot_test::resolved(folder.path()), ""}));
  }
}

TEST(FinishedFile, AFailedFlushFailsWithIoAndLeavesNothing) {
  for (const auto& f : kFinishes) {
    SCOPED_TRACE(f.name);
    const TempDir elsewhere, folder;
    // The sync that fails is the one before the rename, so the final name is never taken and the
    // part file has to be removed. A failure of the folder's flush would be another matter: render
    // then leaves the file under its final name.
    const ks_spot_test::RecordedCalls calls(no_replace::system_calls(), /*fail_sync_at=*/1);
    const auto got = f.run(elsewhere.path(), folder.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, SpotError::Kind::io);
    // Only the end of the text is compared, so the test does not depend on what the three ways put
    // before the system's message.
    EXPECT_TRUE(got.error().text.ends_with(std::make_error_code(std::errc::io_error).message())) << got.error().text;
    EXPECT_TRUE(names_in(folder.path()).empty());
  }
}

}  // namespace
