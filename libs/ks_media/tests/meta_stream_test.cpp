// The header reader's opens: read-only, close-on-exec, never waiting on something that is not a
// regular file. Checked from outside, as a file manager or a share would see them.
#include "ks_media/meta_stream.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ks_media/meta.hpp"
#include "ks_media/testing/media_fixture.hpp"

namespace {

using namespace ks_test;
namespace meta = ks_index::meta;

#define REQUIRE_TOOLS(...)                    \
  for (std::string_view tool : {__VA_ARGS__}) \
    if (!has_tool(tool)) GTEST_SKIP() << tool << " is not installed";

// The inotify events on one file while `body` runs, or-ed together.
template <class Body>
std::uint32_t events_during(const std::filesystem::path& path, Body body) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return 0;
  ::inotify_add_watch(fd, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB);
  body();
  std::uint32_t mask = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      mask |= event->mask;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  ::close(fd);
  return mask;
}

// Was: TagLib opened every MP3, FLAC, Ogg, M4A and tagged AIFF read-write, so each scan fired a
// write-close on the user's files.
TEST(MetaReadOnly, TagReadsFireNoWriteEvents) {
  REQUIRE_TOOLS("sox", "lame", "flac", "oggenc", "ffmpeg");
  TempDir dir;
  const auto tone = dir / "tone.wav", cover = dir / "cover.jpg";
  write_file(cover, make_jpeg(16, 16));
  ASSERT_TRUE(run({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", tone.string(), "synth", "0.2", "sine", "440"}));
  struct Case {
    std::string_view name;
    std::vector<std::string> make;
  };
  const auto out = [&](std::string_view name) { return (dir / name).string(); };
  const Case cases[] = {
      {"a.mp3", {"lame", "--quiet", "--tt", "Title", "--ti", cover.string(), tone.string(), out("a.mp3")}},
      {"a.flac",
       {"flac", "-s", "-f", "-T", "TITLE=Title", "--picture=" + cover.string(), "-o", out("a.flac"), tone.string()}},
      {"a.ogg", {"oggenc", "-Q", "-t", "Title", "-o", out("a.ogg"), tone.string()}},
      {"a.m4a",
       {"ffmpeg", "-v", "error", "-y", "-i", tone.string(), "-c:a", "aac", "-metadata", "title=Title", out("a.m4a")}},
      {"a.aiff",
       {"ffmpeg", "-v", "error", "-y", "-i", tone.string(), "-c:a", "pcm_s16be", "-write_id3v2", "1", "-metadata",
        "title=Title", out("a.aiff")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(c.make));
    const auto path = dir / c.name;
    const auto mask = events_during(path, [&] {
      const auto facts = meta::read(path);
      EXPECT_FALSE(facts.error) << *facts.error;
      (void)meta::read_picture(path);
    });
    EXPECT_NE(mask & IN_CLOSE_NOWRITE, 0u) << "the watch saw no read";
    EXPECT_EQ(mask & (IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB), 0u) << std::hex << mask;
  }
}

// Was: TagLib opened a FIFO carrying an audio name read-write and then waited in read() forever.
// The read runs in a child with an alarm, so a regression fails the test instead of hanging it.
TEST(MetaReadOnly, FifoWithAnAudioNameDoesNotBlock) {
  TempDir dir;
  for (std::string_view name : {"a.mp3", "a.ogg", "a.m4a", "a.flac", "a.aiff", "a.wav"}) {
    SCOPED_TRACE(name);
    const auto path = dir / name;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(10);
      const auto facts = meta::read(path);
      const bool picture = meta::read_picture(path).has_value();
      ::_exit(facts.error && !facts.props && !picture ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFSIGNALED(status)) << "the read blocked";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the FIFO was read as audio";
  }
}

TEST(MetaReadOnly, OpenRefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.mp3").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.mp3");
  write_file(dir / "file.mp3", text("abc"));
  struct Case {
    std::filesystem::path path;
    std::errc error;  // {} : opens
  };
  const Case cases[] = {
      {dir / "file.mp3", std::errc{}},
      {dir / "fifo.mp3", std::errc::no_such_device},
      {dir / "folder.mp3", std::errc::no_such_device},
      {"/dev/zero", std::errc::no_such_device},
      {dir / "gone.mp3", std::errc::no_such_file_or_directory},
      {std::string("a\0b.mp3", 7), std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto file = meta::ReadOnlyFile::open(c.path);
    if (c.error == std::errc{}) {
      ASSERT_TRUE(file) << file.error().message();
      EXPECT_EQ(file->size(), 3u);
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error(), std::make_error_code(c.error));
    }
  }
}

}  // namespace
