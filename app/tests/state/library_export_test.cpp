/*
 * Runs exports to a folder end to end: a request goes to export_files, and the tests inspect the
 * written file, the returned result, the log and the export count in the catalogue. Requests that
 * leave the audio unchanged must yield a byte-for-byte copy, while others are rendered to a WAVE
 * file that is decoded again for checking. The sources are short generated ramps, whose catalogued
 * properties can be made to differ from the real file. Failure, cancellation and parallel exports
 * are also covered, including that no stray files stay in the target folder. Exports are counted
 * by the history writer, so the count is read only after it goes idle.
 */
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ks_audio/sample_source.hpp"
#include "ks_core/log.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/tools.hpp"
#include "ks_index/tests/catalogue_fixture.hpp"
#include "ks_media/testing/media_fixture.hpp"
#include "state/library.hpp"
#include "contract/requests.hpp"
#include "state/state.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun::dto::ExportRequest;
using kestrun::library::export_files;
using kestrun::state::AppState;

// The application answers errors as coded messages in text form; this builds the expected text for
// a code without parameters.
std::string wire(std::string_view code) { return ks_core::UiMessage(code).wire(); }

// A 16-bit PCM WAVE file at 48 kHz whose every sample differs from its neighbours, so a region
// played backwards or from the wrong place shows.
void write_ramp_wav(const fs::path& path, std::uint32_t frames, std::uint16_t channels) {
  using namespace ks_test;
  Bytes data;
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (std::uint16_t c = 0; c < channels; ++c) {
      // Channel 0 starts at -10000 and climbs by 37 a frame; channel 1 starts at -999. Over 480
      // frames channel 0 reaches 7723 without wrapping, so each of its frames has its own value.
      // The sum is unsigned: subtracting 10000 from a smaller value wraps, and the casts bring it
      // back as a negative sample.
      data = data + le16(static_cast<std::uint16_t>(static_cast<std::int16_t>((i * 37 + c * 9001) % 20000 - 10000)));
    }
  }
  // Bytes per frame: two for each 16-bit sample, so 4 for stereo.
  const auto align = static_cast<std::uint16_t>(channels * 2);
  write_file(path, wave(chunk("fmt ", ks_test::fmt(channels, 48000, align, 16)) + chunk("data", data)));
}

// The format tag and bits per sample of a WAVE file's "fmt " chunk.
std::pair<std::uint16_t, std::uint16_t> wave_format(const fs::path& path) {
  const auto bytes = ks_test::read_file(path);
  // The first chunk begins after the 12-byte RIFF header. The condition makes sure that a whole
  // chunk header, four bytes of name and four of size, is there to read.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0) {
      std::uint16_t tag = 0, bits = 0;
      std::memcpy(&tag, bytes.data() + at + 8, 2);
      // The chunk body begins 8 bytes in, and the bits per sample lie 14 bytes into the body,
      // hence 22.
      std::memcpy(&bits, bytes.data() + at + 22, 2);
      return {tag, bits};
    }
    // Chunks are padded to an even length, but the size field leaves out the padding: a body of 5
    // bytes moves the position by 14.
    at += 8 + size + (size & 1);
  }
  // No "fmt " chunk was found; zeros match none of the expected formats.
  return {0, 0};
}

// Reads the frames from `from` up to but not including `to`, with the channels interleaved: 200
// stereo frames give 400 values. On failure the test is marked failed and an empty vector comes
// back, so callers should check the size before they index.
std::vector<float> samples(const fs::path& path, std::uint64_t from, std::uint64_t to) {
  auto source = ks_audio::sample_source::DecodedSource::open(path);
  EXPECT_TRUE(source) << source.error();
  if (!source) return {};
  auto block = source->read_frames(from, to);
  EXPECT_TRUE(block);
  return block ? *block : std::vector<float>{};
}

// Lets a table row name only the setting it changes and leave the rest of the processing at its
// defaults.
template <class F>
kestrun::dto::Processing processed(F change) {
  kestrun::dto::Processing p;
  change(p);
  return p;
}

// The length as decoded, not as catalogued; a file that cannot be opened counts as 0 frames.
std::uint64_t frames_of(const fs::path& path) {
  auto source = ks_audio::sample_source::DecodedSource::open(path);
  return source ? source->props().frames : 0;
}

// Sets up one library folder for the sources and a separate folder for the exports, so that
// files_in_out sees only what the exports leave behind. The catalogue connection of the base class
// and the application state work on the same folder, which lets a test change a row and have the
// next export use it.
class LibraryExport : public ks_index::testing::Catalogue {
 protected:
  void SetUp() override {
    Catalogue::SetUp();
    root = dir.path() / "lib";
    out = dir.path() / "out";
    fs::create_directories(root);
    fs::create_directories(out);
    library = add_library(root.string(), "Lib");
    state = AppState::open(dir.path(), false);
    ASSERT_TRUE(state->opened());
    set_folder(out.string());
  }

  void set_folder(std::optional<std::string> folder) {
    // Without a value the export folder is unset, which is a different failure from a folder that
    // does not exist.
    ASSERT_TRUE(state->settings().update([&](kestrun::settings::Settings& s) { s.export_folder = folder; }));
  }

  // A catalogued stereo ramp of 480 frames; `catalogued` is the length the catalogue holds and
  // `bit_depth` its bit depth (none: no audio properties catalogued).
  std::int64_t sound(std::string_view rel, std::uint64_t catalogued = 480, std::optional<int> bit_depth = 16,
                     std::uint16_t channels = 2) {
    // The file on disk is 480 frames at 16 bits whatever the arguments say. Only the catalogue row
    // follows `catalogued` and `bit_depth`, so a test can make the two disagree.
    const auto id = add_file(library, rel);
    write_ramp_wav(root / rel, 480, channels);
    if (bit_depth) {
      ks_index::testing::exec(
          conn(), "UPDATE files SET header_read = 1, duration_samples = " + std::to_string(catalogued) +
                      ", sample_rate = 48000, bit_depth = " + std::to_string(*bit_depth) +
                      ", channels = " + std::to_string(channels) + ", format = 'wav' WHERE id = " + std::to_string(id));
    }
    return id;
  }

  ExportRequest whole(std::int64_t id) {
    ExportRequest r;
    r.file_id = id;
    r.selection_start = 0;
    r.selection_end = 480;
    // At 48 kHz, 500 ms is 24000 frames, far more than the file has. Handles this long must simply
    // be cut at the ends of the file.
    r.handles.ms = 500;
    return r;
  }

  std::int64_t exports_counted() {
    // The count is written on the history thread; without this wait the query could run before the
    // last export was recorded.
    state->history().wait_idle();
    // A sum over no rows is NULL in SQL, and coalesce turns it into 0 for the tests that expect no
    // exports.
    auto st = conn().prepare("SELECT coalesce(sum(exports), 0) FROM stats_days");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step().value_or(false));
    return st->row().get<std::int64_t>(0).value_or(-1);
  }

  std::size_t files_in_out() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++n;
    return n;
  }

  fs::path root, out;
  std::int64_t library = 0;
  std::shared_ptr<AppState> state;
};

TEST_F(LibraryExport, NothingThatChangesTheAudioCopiesTheFileUntouched) {
  const auto id = sound("door.wav", 480);
  const auto longer = sound("long.wav", 500);  // the catalogue is off by 20 frames
  struct Case {
    std::string name;
    std::int64_t id;
    std::uint64_t start, end;
    std::optional<ks_core::channels::ChannelPick> channels;
    std::optional<kestrun::dto::EnvelopeSpec> envelope;
  };
  // The decoded length, 480, decides. A selection of 480 to 9000 is first cut to 480 to 480, which
  // is empty, and an empty selection stands for the whole file. A start of 700 lies past the end
  // and also gives the whole file.
  const Case cases[] = {
      {"whole file with handles set", id, 0, 480, {}, {}},
      {"end as catalogued snaps to the decoded length", longer, 0, 500, {}, {}},
      {"end beyond the file is cut", id, 0, 900, {}, {}},
      {"start at the cut end exports the whole file", id, 480, 9000, {}, {}},
      {"start past the end of the file", id, 700, 9000, {}, {}},
      {"an empty selection", id, 100, 100, {}, {}},
      {"a 0 ms envelope counts as none", id, 0, 480, {}, kestrun::dto::EnvelopeSpec{0, ks_spot::EnvelopeShape::sine}},
      {"channels listed backwards resolve in order", id, 0, 480, ks_core::channels::ChannelPick{{1, 0}, false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = whole(c.id);
    r.selection_start = c.start;
    r.selection_end = c.end;
    r.channels = c.channels;
    r.envelope = c.envelope;
    const auto got = export_files(*state, r);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->copied);
    const auto source = c.id == id ? root / "door.wav" : root / "long.wav";
    // Comparing whole files rather than samples proves that headers and other chunks were kept
    // too.
    EXPECT_EQ(ks_test::read_file(got->path), ks_test::read_file(source));
  }
  // Copies count as exports just as renders do, one for each row.
  EXPECT_EQ(exports_counted(), static_cast<std::int64_t>(std::size(cases)));
}

TEST_F(LibraryExport, AnMp3IsCopiedAsAnMp3) {
  if (!ks_test::has_tool("lame")) GTEST_SKIP() << "lame is not installed";
  write_ramp_wav(dir.path() / "src.wav", 4800, 2);
  ASSERT_TRUE(
      ks_test::run({"lame", "--quiet", "-b", "128", (dir.path() / "src.wav").string(), (root / "hit.mp3").string()}));
  const auto id = add_file(library, "hit.mp3");
  auto r = whole(id);
  // MP3 encoding adds padding, so the decoded length need not be the 4800 frames of the source.
  // Asking the decoder makes the selection cover the whole file.
  r.selection_end = frames_of(root / "hit.mp3");
  const auto got = export_files(*state, r);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->copied);
  EXPECT_EQ(fs::path(got->path).extension(), ".mp3");
  EXPECT_EQ(ks_test::read_file(got->path), ks_test::read_file(root / "hit.mp3"));
}

TEST_F(LibraryExport, AnythingThatChangesTheAudioRenders) {
  const auto id = sound("door.wav");
  struct Case {
    std::string name;
    std::optional<ks_core::channels::ChannelPick> channels;
    std::optional<kestrun::dto::EnvelopeSpec> envelope;
    kestrun::dto::Processing processing;
    std::uint16_t want_channels;
  };
  // Each row makes a single change, so a failure points to the one setting that was overlooked
  // when choosing between copy and render. Even a rate of 1.0000001 counts as a change; there is
  // no tolerance around 1.
  const Case cases[] = {
      {"a rate just off 1", {}, {}, processed([](auto& p) { p.rate = 1.0000001; }), 2},
      {"one channel of two", ks_core::channels::ChannelPick{{0}, false}, {}, {}, 1},
      {"an envelope", {}, kestrun::dto::EnvelopeSpec{10, ks_spot::EnvelopeShape::linear}, {}, 2},
      {"swapped sides", {}, {}, processed([](auto& p) { p.swap_lr = true; }), 2},
      {"normalised", {}, {}, processed([](auto& p) { p.normalize_dbfs = -1.0f; }), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = whole(id);
    // Without handles, and with the whole file selected, the row's own change is the only reason
    // left to render.
    r.handles.ms = 0;
    r.channels = c.channels;
    r.envelope = c.envelope;
    r.processing = c.processing;
    const auto got = export_files(*state, r);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->copied);
    EXPECT_EQ(fs::path(got->path).extension(), ".wav");
    auto rendered = ks_audio::sample_source::DecodedSource::open(got->path);
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_EQ(rendered->props().channels, c.want_channels);
  }
}

TEST_F(LibraryExport, AReversedExportIsTheSameStretchBackwards) {
  const auto id = sound("door.wav");
  auto r = whole(id);
  // Handles would widen the stretch, and the render would no longer be exactly the 200 frames
  // compared below.
  r.handles.ms = 0;
  r.selection_start = 100;
  r.selection_end = 300;
  r.processing.reverse = true;
  const auto got = export_files(*state, r);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(frames_of(got->path), 200u);
  const auto source = samples(root / "door.wav", 100, 300);
  const auto reversed = samples(got->path, 0, 200);
  ASSERT_EQ(reversed.size(), 400u);
  for (std::size_t f = 0; f < 200; ++f) {
    for (std::size_t c = 0; c < 2; ++c) {
      // Frame 0 of the export is frame 299 of the file, index 199 in the stretch read from 100.
      // Only the order of the frames is turned round; left and right stay in place, so the channel
      // index is the same on both sides.
      ASSERT_FLOAT_EQ(reversed[f * 2 + c], source[(199 - f) * 2 + c]) << "frame " << f << " channel " << c;
    }
  }
}

TEST_F(LibraryExport, BitDepthComesFromTheCatalogue) {
  struct Case {
    std::string rel;
    std::optional<int> bit_depth;
    std::uint16_t want_tag, want_bits;
  };
  // The files on disk are all 16-bit, so differing results can come only from the catalogue. A
  // missing depth gives 24-bit PCM, whereas a depth of 0 gives 32-bit float; the two must not be
  // treated alike.
  const Case cases[] = {
      {"plain.wav", 16, 1, 16},
      {"unknown.wav", std::nullopt, 1, 24},  // no audio properties catalogued
      {"compressed.wav", 0, 3, 32},          // float
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = whole(sound(c.rel, 480, c.bit_depth));
    // A changed rate forces a render. A copy would keep the source's own format and show nothing
    // about the chosen depth.
    r.processing.rate = 1.5;
    const auto got = export_files(*state, r);
    ASSERT_TRUE(got) << got.error();
    const auto [tag, bits] = wave_format(got->path);
    // WAVE_FORMAT_EXTENSIBLE carries the same bits; the plain tags are what the writer uses here.
    EXPECT_EQ(bits, c.want_bits);
    if (tag != 0xFFFE) {
      EXPECT_EQ(tag, c.want_tag);
    }
  }
}

TEST_F(LibraryExport, FrameHandlesNeedTheWorkstationsFrameRateUnlessAnEnvelopeIsOn) {
  const auto id = sound("door.wav");
  auto r = whole(id);
  r.selection_start = 100;
  r.selection_end = 200;
  r.handles.unit = kestrun::dto::HandleUnit::frames;
  r.handles.frames = 2;
  // Two frames have no length in samples until a frame rate is known, so the export is refused
  // instead of guessing one.
  const auto missing = export_files(*state, r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), wire("spot.noFrameRate"));

  auto with_envelope = r;
  // With an envelope the same request goes through although no frame rate is known yet.
  with_envelope.envelope = kestrun::dto::EnvelopeSpec{5, ks_spot::EnvelopeShape::sine};
  EXPECT_TRUE(export_files(*state, with_envelope));

  kestrun::dto::DawState daw;
  daw.link = kestrun::dto::DawLinkState::connected;
  daw.frame_rate = 25.0;
  // Puts the frame rate into the state directly, so no workstation has to be connected.
  state->remember_daw_state(daw);
  const auto connected = export_files(*state, r);
  ASSERT_TRUE(connected) << connected.error();
  // At 25 frames a second one frame lasts 48000 / 25 = 1920 samples, so the range of 100 to 200
  // would grow to -3740 to 4040 and is cut to 0 to 480.
  EXPECT_EQ(frames_of(connected->path), 480u);  // two frames of 1920 samples each side, cut to the file
  // The export with the envelope and the connected one; the refused request is not counted.
  EXPECT_EQ(exports_counted(), 2);
}

TEST_F(LibraryExport, EveryFailureAnswersItsCodeAndCountsNothing) {
  const auto id = sound("door.wav");
  // The third argument is the error recorded for the file. Nothing is written to disk under this
  // name, and the export answers with that recorded text.
  const auto broken = add_file(library, "broken.wav", "заголовок не читается");
  const auto garbage = add_file(library, "garbage.wav");
  const auto quad = sound("quad.wav", 480, 16, 4);
  ks_test::write_file(root / "garbage.wav", ks_test::text("not audio at all"));
  struct Case {
    std::string name;
    std::int64_t id;
    std::uint64_t start = 0, end = 480;
    std::optional<ks_core::channels::ChannelPick> channels;
    std::string want;
  };
  // The expected texts are complete, parameters included. The count in the four-channel row and
  // the frame numbers in the backwards row are therefore checked as well as the code.
  const Case cases[] = {
      {"unknown id", 9999, 0, 480, {}, wire("app.noFile")},
      {"loose file no longer open", -5, 0, 480, {}, wire("app.externalClosed")},
      {"file recorded with an error", broken, 0, 480, {}, "broken: заголовок не читается"},
      {"not decodable",
       garbage,
       0,
       480,
       {},
       ks_core::UiMessage("audio.unreadable").with("path", root / "garbage.wav").wire()},
      {"no channel enabled", id, 0, 480, ks_core::channels::ChannelPick{{}, false}, wire("channels.noneEnabled")},
      {"only channels beyond the file", id, 0, 480, ks_core::channels::ChannelPick{{5}, false},
       wire("channels.noneEnabled")},
      {"three channels of four", quad, 0, 480, ks_core::channels::ChannelPick{{0, 1, 2}, false},
       ks_core::UiMessage("channels.unsupportedCount").with("count", std::uint16_t{3}).wire()},
      {"a backwards selection",
       id,
       300,
       100,
       {},
       ks_core::UiMessage("spot.reversedSelection")
           .with("end", std::uint64_t{100})
           .with("start", std::uint64_t{300})
           .wire()},
  };
  // Started before the loop so that it catches the warning of the undecodable row, which is looked
  // for afterwards.
  ks_core::log::ScopedCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = whole(c.id);
    r.selection_start = c.start;
    r.selection_end = c.end;
    r.channels = c.channels;
    const auto got = export_files(*state, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_TRUE(log.sink().contains(ks_core::log::Level::warn, "kestrun::library", "звук для «в папку» не открылся"));

  // This removes a folder only when it is empty and throws otherwise, so it also depends on the
  // failed exports above having left nothing in it.
  fs::remove(out);
  const auto gone = export_files(*state, whole(id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ks_core::UiMessage("export.folderMissing").with("path", out.string()).wire());
  ks_test::write_file(out, ks_test::text("a file, not a folder"));
  // A plain file at the folder's path is answered in the same way as a missing folder.
  EXPECT_EQ(export_files(*state, whole(id)).error(), gone.error());
  set_folder(std::nullopt);
  EXPECT_EQ(export_files(*state, whole(id)).error(), wire("export.noFolder"));

  EXPECT_EQ(exports_counted(), 0);
}

// The bug: a failed export showed its coded text and logged the reason at DEBUG, below what the
// log file keeps, so the reason was nowhere. Tests run as root: a folder that refuses new files
// is the process folder of /proc, and a full disk is acted by the size limit of the process.
TEST_F(LibraryExport, AFailedExportLogsTheFolderTheFileAndTheReasonAtWarn) {
  const auto id = sound("door.wav");
  struct Case {
    std::string name;
    fs::path folder;
    bool full;
    std::string reason;  // part of the system's reason in the line
  };
  // The first row has an empty reason, which is found in any text, so it checks only that some
  // reason follows the path. The second expects the system's own wording for a file over the size
  // limit.
  const Case cases[] = {
      {"a folder that takes no files", fs::path("/proc/self"), false, ""},
      {"a full folder", out, true, std::make_error_code(std::errc::file_too_large).message()},
  };
  for (const auto& c : cases) {
    for (const bool copy : {true, false}) {
      SCOPED_TRACE(c.name + (copy ? ", a copy" : ", a render"));
      set_folder(c.folder.string());
      auto request = whole(id);
      // Normalising changes the audio and so sends the request down the render path; without it
      // the file is copied. Both paths have to report a failed write alike.
      if (!copy) request.processing.normalize_dbfs = -1.0f;
      ks_core::log::ScopedCapture log;
      rlimit old{};
      ::getrlimit(RLIMIT_FSIZE, &old);
      // The default action for this signal ends the process. When it is ignored, a write past the
      // limit fails with an error that the export can report.
      const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
      if (c.full) {
        rlimit small = old;
        // Only the soft limit is lowered, so it can be raised again afterwards. At 100 bytes even
        // the short source does not fit: its 480 stereo frames take 1920 bytes of samples alone.
        small.rlim_cur = 100;
        ::setrlimit(RLIMIT_FSIZE, &small);
      }
      const auto got = export_files(*state, request);
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, old_handler);
      ASSERT_FALSE(got);
      // Only the start of the text is compared, because the rest may carry parameters that differ
      // between the rows.
      EXPECT_TRUE(got.error().starts_with(wire("spot.io").substr(0, 20))) << got.error();
      bool found = false;
      for (const auto& r : log.sink().records()) {
        if (r.level != ks_core::log::Level::warn || r.message != "экспорт в папку не удался") continue;
        found = true;
        std::string folder, file, error;
        for (const auto& f : r.fields) {
          if (f.name == "folder") folder = f.value;
          if (f.name == "file") file = f.value;
          if (f.name == "error") error = f.value;
        }
        EXPECT_EQ(folder, c.folder.string());
        EXPECT_EQ(file, (root / "door.wav").string());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(": "), std::string::npos) << error;  // "{path}: {system's reason}"
      }
      EXPECT_TRUE(found);
    }
  }
  // The writes cut off by the size limit must not leave partial files behind. Only the real export
  // folder is checked here.
  EXPECT_EQ(files_in_out(), 0u);
}

TEST_F(LibraryExport, ExportsNeverOverwriteEachOther) {
  const auto id = sound("door.wav");
  auto render = whole(id);
  render.processing.rate = 2.0;
  const auto first = export_files(*state, render);
  const auto second = export_files(*state, render);
  ASSERT_TRUE(first && second);
  // The names are numbered from 001, and the second export moves on to the next free number
  // instead of replacing the first file.
  EXPECT_EQ(fs::path(first->path).filename(), "door_KS001.wav");
  EXPECT_EQ(fs::path(second->path).filename(), "door_KS002.wav");

  constexpr int kExports = 20;
  // Sized before the threads start, so each one writes its own slot and no lock is needed. An
  // empty slot afterwards would mean that an export never returned a result.
  std::vector<std::optional<std::expected<kestrun::dto::ExportResult, std::string>>> results(kExports);
  {
    // The threads join when this vector goes out of scope, so the inner block must end before the
    // results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kExports; ++i) {
      threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = export_files(*state, whole(id)); });
    }
  }
  std::vector<std::string> paths;
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    // An export may lose the race for a name and fail with an I/O error, which is accepted. Two
    // exports reporting the same path, or a damaged file, are not.
    if (*r) paths.push_back((*r)->path);
    else EXPECT_TRUE((*r).error().starts_with(ks_core::UiMessage("spot.io").wire().substr(0, 20))) << (*r).error();
  }
  ASSERT_FALSE(paths.empty());
  // unique finds only neighbouring duplicates, so the paths are sorted first; it returns the end
  // when there are none.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end()) << "two exports share a path";
  for (const auto& p : paths) EXPECT_EQ(ks_test::read_file(p), ks_test::read_file(root / "door.wav")) << p;
  // The two are the renders made before the threads started. Any other surplus would be a leftover
  // of an unfinished export.
  EXPECT_EQ(files_in_out(), paths.size() + 2);  // nothing left under a temporary name
}

TEST_F(LibraryExport, OnceTheExportsAreCancelledNothingIsWrittenOrCounted) {
  const auto id = sound("door.wav");
  // Called before any export has begun, so the cancellation has to hold for later requests too and
  // not just for those already running.
  state->exports().cancel_all();
  struct Case {
    std::string name;
    kestrun::dto::Processing processing;
  };
  // One row for each way of producing the file, since both the copy and the render have to respect
  // the cancellation.
  const Case cases[] = {
      {"an unchanged copy", {}},
      {"a render", processed([](auto& p) { p.swap_lr = true; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = whole(id);
    r.processing = c.processing;
    const auto got = export_files(*state, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), wire("app.internal"));
    EXPECT_EQ(files_in_out(), 0u);
  }
  // Refused exports must not stay registered as running.
  EXPECT_EQ(state->exports().running(), 0u);
  EXPECT_EQ(exports_counted(), 0);
}

}  // namespace
