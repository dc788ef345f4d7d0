// Header reads per second per format over a folder of generated files, with the bytes taken
// from the system per file (from /proc/self/io, so TagLib's reads count too). The baseline reads
// each file whole, which is what a reader without seeks would cost at best. Thumbnails: a large
// JPEG and PNG made into 256 × 256 PNGs, and the scaler alone.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ks_core/testing/proc_stats.hpp"
#include "ks_media/covers.hpp"
#include "ks_media/meta.hpp"
#include "ks_media/testing/byte_builders.hpp"

// POSIX leaves the declaration of environ to the program; run() passes it on so that the tools
// inherit this environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ks_bench::Bytes;
using ks_bench::bytes_read_so_far;
// Only the first file of a format is generated; the other 99 are copies of it, so the files of one
// format have equal content.
constexpr int kFilesPerFormat = 100;

using ks_bench::be;
using ks_bench::chunk;
using ks_bench::le;
using ks_bench::text;
using ks_bench::operator+;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a caller copies or reads it.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a tool found through PATH and waits for it, so its output file is complete on return. A
// tool that is missing, is killed by a signal or exits with a non-zero status gives false. The
// arguments are taken by value because posix_spawnp wants mutable char pointers, and those point
// into these strings until the call returns.
bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Flag 1 is O_WRONLY. The tools' messages are dropped so that they don't mix with the
  // benchmark's report.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: pid means something only after a successful spawn, and status only after a
  // successful waitpid.
  return started && ::waitpid(pid, &status, 0) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A Broadcast WAV of two seconds, 48 kHz, 24-bit stereo, with bext, iXML, INFO, cue points and
// labels, and an ID3 chunk with a 30 KiB picture after the audio.
Bytes broadcast_wave() {
  // The fields of bext sit at fixed offsets, so zero padding places them: the description fills
  // bytes 0 to 255, the originator starts at 256, and the fixed part ends at 602.
  Bytes bext = text("Door slam, heavy wooden door");
  bext.resize(256, 0);
  bext = bext + text("Recordist");
  bext.resize(602, 0);
  // The fields must agree with each other: 2 channels of 3 bytes make a 6-byte frame, and 48000
  // frames a second make 288000 bytes. The data chunk below holds 576000 bytes, hence two seconds.
  const Bytes fmt = le(1, 2) + le(2, 2) + le(48000, 4) + le(288000, 4) + le(6, 2) + le(24, 2);
  const Bytes ixml = text(
      "<BWFXML><PROJECT>Film</PROJECT><SCENE>12</SCENE><TAKE>3</TAKE><NOTE>close</NOTE>"
      "<TAGS>door;wood;slam</TAGS></BWFXML>");
  const Bytes info = text("INFO") + chunk("ICMT", text("comment")) + chunk("IKEY", text("heavy; old"));
  Bytes cues = le(8, 4), labels = text("adtl");
  for (std::uint32_t i = 0; i < 8; ++i) {
    // A cue point is 24 bytes: id, position, the chunk it points into, two zero offsets and the
    // sample offset. The last one is at 7 * 9000 = 63000, inside the 96000 frames of audio.
    cues = cues + le(i, 4) + le(i * 9000, 4) + text("data") + le(0, 4) + le(0, 4) + le(i * 9000, 4);
    labels = labels + chunk("labl", le(i, 4) + text("marker ") + Bytes{static_cast<std::uint8_t>('0' + i), 0});
  }
  // Only the first bytes are those of a JPEG; the rest is filler. That is enough for finding and
  // copying a picture, but it can't be decoded.
  Bytes picture = Bytes{0xFF, 0xD8, 0xFF, 0xE0} + Bytes(30000, 7);
  const Bytes apic = Bytes{0} + text("image/jpeg") + Bytes{0, 3, 0} + picture;
  const Bytes frame = text("APIC") + be(static_cast<std::uint32_t>(apic.size()), 4) + Bytes{0, 0} + apic;
  const auto n = static_cast<std::uint32_t>(frame.size());
  // Version 2.3 writes the tag size with seven bits to a byte, while the frame size above is a
  // plain 32-bit number. Here the frame is 30028 bytes, written as 0, 1, 106, 76: 16384 + 106 *
  // 128 + 76.
  const Bytes id3 = text("ID3") + Bytes{3, 0, 0} +
                    Bytes{static_cast<std::uint8_t>((n >> 21) & 0x7F), static_cast<std::uint8_t>((n >> 14) & 0x7F),
                          static_cast<std::uint8_t>((n >> 7) & 0x7F), static_cast<std::uint8_t>(n & 0x7F)} +
                    frame;
  const Bytes chunks = chunk("fmt ", fmt) + chunk("bext", bext) + chunk("iXML", ixml) + chunk("LIST", info) +
                       chunk("cue ", cues) + chunk("LIST", labels) + chunk("data", Bytes(576000, 0)) +
                       chunk("id3 ", id3);
  // The RIFF size leaves out its own 8-byte header but counts the four letters of "WAVE", hence
  // the 4.
  return text("RIFF") + le(static_cast<std::uint32_t>(4 + chunks.size()), 4) + text("WAVE") + chunks;
}

// An AIFF of two seconds, 48 kHz, 16-bit stereo, with NAME, AUTH, ANNO and eight markers.
Bytes plain_aiff() {
  // The exponent 0x400E is 15 above the bias of 0x3FFF, so the top 16 bits of the mantissa,
  // 0xBB80, read directly as 48000.
  const Bytes rate = Bytes{0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0};  // 48000 as an 80-bit float
  const Bytes comm = be(2, 2) + be(96000, 4) + be(16, 2) + rate;
  // AIFF marker ids must be positive, so they start at 1. A name is a length byte and its letters,
  // together an even number of bytes: 3 and "m_0" take four and need no padding.
  Bytes mark = be(8, 2);
  for (std::uint32_t i = 0; i < 8; ++i)
    mark = mark + be(i + 1, 2) + be(i * 9000, 4) + Bytes{3} + text("m_") + Bytes{static_cast<std::uint8_t>('0' + i)};
  // SSND starts with an offset and a block size, both 0, and then holds 96000 frames of 4 bytes,
  // 384000 in all.
  const Bytes chunks = chunk("COMM", comm, true) + chunk("NAME", text("Door slam"), true) +
                       chunk("AUTH", text("Recordist"), true) + chunk("ANNO", text("heavy wooden door"), true) +
                       chunk("MARK", mark, true) + chunk("SSND", be(0, 4) + be(0, 4) + Bytes(384000, 0), true);
  return text("FORM") + be(static_cast<std::uint32_t>(4 + chunks.size()), 4) + text("AIFF") + chunks;
}

// The folder of generated files, one sub-folder per format; a format whose tool is missing has
// no files. Made once per process.
struct Library {
  // Stays empty until the folder exists, which tells the destructor whether there is anything to
  // remove.
  fs::path root;
  std::map<std::string, std::vector<fs::path>> files;
  Library() = default;
  // The object owns the folder on disk; a copy would remove it a second time, or while the other
  // still uses it.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// Builds the files on the first call and hands out the same map afterwards. A format is a key only
// if its first file could be made, so a format that is found has at least one file and front() is
// valid on it.
const std::map<std::string, std::vector<fs::path>>& library() {
  static Library made;
  // The initialiser of a static local runs once, so this lambda is the build step. It comes after
  // `made` because it fills that object, whose destructor removes the folder at exit.
  static const bool built = [](Library& lib) {
    auto& out = lib.files;
    // mkdtemp replaces the six X in place, so the pattern must be a writable string and afterwards
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "ks-meta-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return false;
    const fs::path root = lib.root = pattern;
    const Bytes wav = broadcast_wave(), aif = plain_aiff();
    const fs::path tone = root / "tone.wav", cover = root / "cover.jpg";
    // The encoders below all read this tone, so without sox just wav and aiff are made.
    const bool have_tone =
        run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", tone.string(), "synth", "2", "pinknoise"});
    if (have_tone)
      run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=300x300", "-frames:v", "1",
           cover.string()});
    // Calls `one` for the first path and copies the result to the rest, so an encoder runs once
    // per format instead of 100 times. If it fails, the return comes before out[format] is
    // touched, which leaves the format out of the map.
    const auto make = [&](const std::string& format, const std::function<bool(const fs::path&)>& one) {
      fs::create_directories(root / format);
      fs::path first;
      for (int i = 0; i < kFilesPerFormat; ++i) {
        const auto path = root / format / ("DOORWood_Slam " + std::to_string(i) + "." + format);
        if (i == 0) {
          if (!one(path)) return;
          first = path;
        } else {
          fs::copy_file(first, path);
        }
        out[format].push_back(path);
      }
    };
    // write_file returns nothing, so the comma operator supplies the true that `make` expects.
    make("wav", [&](const fs::path& p) { return write_file(p, wav), true; });
    make("aiff", [&](const fs::path& p) { return write_file(p, aif), true; });
    if (have_tone) {
      const std::string tags_title = "Door slam", tags_artist = "Recordist";
      make("flac", [&](const fs::path& p) {
        return run({"flac", "-s", "-f", "-T", "TITLE=" + tags_title, "-T", "KEYWORDS=door;wood",
                    "--picture=" + cover.string(), "-o", p.string(), tone.string()});
      });
      make("mp3", [&](const fs::path& p) {
        return run({"lame", "--quiet", "--tt", tags_title, "--ta", tags_artist, "--tv", "TXXX=KEYWORDS=door;wood",
                    "--ti", cover.string(), tone.string(), p.string()});
      });
      make("ogg", [&](const fs::path& p) {
        return run({"oggenc", "-Q", "-t", tags_title, "-a", tags_artist, "-c", "KEYWORDS=door;wood", "-o", p.string(),
                    tone.string()});
      });
      // The cover goes in as a video stream, copied without re-encoding and marked attached_pic,
      // which makes it cover art and not a film track.
      make("m4a", [&](const fs::path& p) {
        return run({"ffmpeg",
                    "-v",
                    "error",
                    "-y",
                    "-i",
                    tone.string(),
                    "-i",
                    cover.string(),
                    "-map",
                    "0:a",
                    "-map",
                    "1:v",
                    "-c:a",
                    "aac",
                    "-c:v",
                    "copy",
                    "-disposition:v",
                    "attached_pic",
                    "-metadata",
                    "title=" + tags_title,
                    p.string()});
      });
    }
    return true;
  }(made);
  (void)built;
  return made.files;
}

// Call it after the timed loop: it takes the closing byte count itself. `reads` counts file reads
// over all iterations, so 50 iterations over 100 files divide the bytes by 5000.
void report(benchmark::State& state, std::size_t files, std::uint64_t read_before, std::uint64_t reads) {
  state.SetItemsProcessed(static_cast<std::int64_t>(reads));
  state.counters["files"] = static_cast<double>(files);
  state.counters["bytes_read_per_file"] =
      benchmark::Counter(static_cast<double>(bytes_read_so_far() - read_before) / static_cast<double>(reads));
}

// Times one pass over the format's files per iteration, while items count single files, so items
// per second is files per second.
void BM_ReadHeader(benchmark::State& state, const std::string& format) {
  const auto it = library().find(format);
  if (it == library().end()) return state.SkipWithError(("no " + format + " files: tool missing").c_str());
  const auto& files = it->second;
  // One untimed read first, so that a file the reader rejects skips the benchmark with its message
  // instead of timing the error path.
  if (const auto facts = ks_index::meta::read(files.front()); facts.error)
    return state.SkipWithError(facts.error->c_str());
  // Taken after library() and the trial read, so that neither making the files nor that read
  // counts towards the bytes per file.
  const auto before = bytes_read_so_far();
  std::uint64_t reads = 0;
  for (auto _ : state) {
    for (const auto& path : files) benchmark::DoNotOptimize(ks_index::meta::read(path));
    reads += files.size();
  }
  report(state, files.size(), before, reads);
}

// The baseline: every byte of every file, the least a reader without seeks would read.
void BM_ReadWholeFile(benchmark::State& state, const std::string& format) {
  const auto it = library().find(format);
  if (it == library().end()) return state.SkipWithError(("no " + format + " files: tool missing").c_str());
  const auto& files = it->second;
  const auto before = bytes_read_so_far();
  std::uint64_t reads = 0;
  // One 64 KiB buffer serves all the files, which keeps its allocation out of the timed loop.
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      // The last block is usually short: read() then fails, yet gcount() still tells what arrived.
      // A file of 100000 bytes gives 65536, then 34464 with a failed read, then 0, which ends the
      // loop.
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        benchmark::DoNotOptimize(buffer.data());
    }
    reads += files.size();
  }
  report(state, files.size(), before, reads);
}

void BM_ReadPicture(benchmark::State& state, const std::string& format) {
  const auto it = library().find(format);
  if (it == library().end()) return state.SkipWithError(("no " + format + " files: tool missing").c_str());
  const auto& files = it->second;
  // Checked on the first file only, which is enough because the others are copies of it.
  if (!ks_index::meta::read_picture(files.front())) return state.SkipWithError("no picture found");
  const auto before = bytes_read_so_far();
  std::uint64_t reads = 0;
  for (auto _ : state) {
    for (const auto& path : files) benchmark::DoNotOptimize(ks_index::meta::read_picture(path));
    reads += files.size();
  }
  report(state, files.size(), before, reads);
}

// The format token does two jobs: it names the case, as in BM_ReadHeader/wav, and as a string it
// is the key looked up in library(). It must therefore match a name given to `make` there, or the
// case is skipped.
#define KS_FORMAT_BENCH(fn, format) BENCHMARK_CAPTURE(fn, format, std::string(#format))->Unit(benchmark::kMicrosecond)
KS_FORMAT_BENCH(BM_ReadHeader, wav);
KS_FORMAT_BENCH(BM_ReadWholeFile, wav);
KS_FORMAT_BENCH(BM_ReadHeader, aiff);
KS_FORMAT_BENCH(BM_ReadWholeFile, aiff);
KS_FORMAT_BENCH(BM_ReadHeader, flac);
KS_FORMAT_BENCH(BM_ReadWholeFile, flac);
KS_FORMAT_BENCH(BM_ReadHeader, mp3);
KS_FORMAT_BENCH(BM_ReadWholeFile, mp3);
KS_FORMAT_BENCH(BM_ReadHeader, ogg);
KS_FORMAT_BENCH(BM_ReadWholeFile, ogg);
KS_FORMAT_BENCH(BM_ReadHeader, m4a);
KS_FORMAT_BENCH(BM_ReadWholeFile, m4a);
KS_FORMAT_BENCH(BM_ReadPicture, wav);
KS_FORMAT_BENCH(BM_ReadPicture, mp3);

// ---- hostile WAVE headers -------------------------------------------------------------------------

// A WAVE with `cues` cue points, each named by a label, as a recorder marking every beat writes;
// 43,690 cues fill the 1 MiB the reader takes of a cue chunk. The labels come in reverse order,
// so a label search that starts from the front walks far for every cue.
Bytes cue_wave(std::uint32_t cues) {
  // Each cue takes 24 bytes after the 4-byte count: 43690 of them make 1048564 bytes, 12 short of
  // 1 MiB, so one more would pass it.
  Bytes cue = le(cues, 4), labels = text("adtl");
  for (std::uint32_t i = 0; i < cues; ++i)
    cue = cue + le(i, 4) + le(i, 4) + text("data") + le(0, 4) + le(0, 4) + le(i, 4);
  // The test compares before it decrements, so the unsigned index runs from cues - 1 down to 0 and
  // stops without wrapping.
  for (std::uint32_t i = cues; i-- > 0;)
    labels = labels + chunk("labl", le(i, 4) + text("m") + text(std::to_string(i)) + Bytes{0});
  // Mono 16-bit, so a frame is 2 bytes; the data chunk of 2 * cues bytes has one frame for each
  // cue position.
  const Bytes fmt = le(1, 2) + le(1, 2) + le(48000, 4) + le(96000, 4) + le(2, 2) + le(16, 2);
  const Bytes chunks =
      chunk("fmt ", fmt) + chunk("cue ", cue) + chunk("LIST", labels) + chunk("data", Bytes(2 * cues, 0));
  return text("RIFF") + le(static_cast<std::uint32_t>(4 + chunks.size()), 4) + text("WAVE") + chunks;
}

void BM_ReadWaveCues(benchmark::State& state) {
  const Bytes file = cue_wave(static_cast<std::uint32_t>(state.range(0)));
  {
    ks_index::pictures::MemoryReader reader(file);
    // Makes sure that the timing covers the full work: a reader that dropped cues would look fast.
    if (ks_index::meta::read_wave(reader).markers.size() != static_cast<std::size_t>(state.range(0)))
      return state.SkipWithError("markers lost");
  }
  for (auto _ : state) {
    ks_index::pictures::MemoryReader reader(file);
    benchmark::DoNotOptimize(ks_index::meta::read_wave(reader));
  }
  // Items are cues, not files. If the time grows in step with the cue count, the rate stays level
  // across the three sizes; a search that walks the labels for each cue would make it fall.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadWaveCues)->Arg(1000)->Arg(10000)->Arg(43690)->Unit(benchmark::kMillisecond);

// A recording never finalised: fmt, then a data chunk whose size field is still 0, then
// `MiB` of silence. Reports the bytes one header read takes from the file.
void BM_ReadUnfinalisedWave(benchmark::State& state) {
  // The process id keeps two runs at the same time from writing to one file.
  const fs::path path = fs::temp_directory_path() / ("ks-meta-bench-" + std::to_string(::getpid()) + "-open.wav");
  {
    // The block closes the stream before the timing starts, so the whole file is written out by
    // then. The RIFF size is left at 0 too, like that of the data chunk.
    const Bytes fmt = le(1, 2) + le(2, 2) + le(48000, 4) + le(192000, 4) + le(4, 2) + le(16, 2);
    const Bytes head = text("RIFF") + le(0, 4) + text("WAVE") + chunk("fmt ", fmt) + text("data") + le(0, 4);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    const std::vector<char> silence(1 << 20, 0);
    for (std::int64_t i = 0; i < state.range(0); ++i)
      out.write(silence.data(), static_cast<std::streamsize>(silence.size()));
  }
  // Counted from here, a reader that went through the silence would show about 64 MiB per file,
  // and one that stops at the header only a small figure.
  const auto before = bytes_read_so_far();
  std::uint64_t reads = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ks_index::meta::read(path));
    ++reads;
  }
  state.counters["bytes_read_per_file"] =
      benchmark::Counter(static_cast<double>(bytes_read_so_far() - before) / static_cast<double>(reads));
  fs::remove(path);
}
BENCHMARK(BM_ReadUnfinalisedWave)->Arg(64)->Unit(benchmark::kMillisecond);

// ---- thumbnails ---------------------------------------------------------------------------------

// A picture made by ffmpeg's test source; empty when ffmpeg is missing.
Bytes test_picture(const std::string& name, const std::string& size) {
  // The extension in `name` matters: ffmpeg picks the output format from it.
  const fs::path path = fs::temp_directory_path() / ("ks-meta-bench-" + std::to_string(::getpid()) + "-" + name);
  if (!run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size, "-frames:v", "1",
            path.string()}))
    return {};
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep the compiler from taking this line for a function declaration.
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(path);
  return bytes;
}

// Times the whole path from bytes in memory to a file on disk: decode, scale, encode, write and
// rename. Each iteration replaces the same target.
void BM_ThumbnailFromBytes(benchmark::State& state, const std::string& name, const std::string& size) {
  const Bytes picture = test_picture(name, size);
  if (picture.empty()) return state.SkipWithError("ffmpeg missing");
  const fs::path target = fs::temp_directory_path() / ("ks-meta-bench-" + std::to_string(::getpid()) + "-thumb.png");
  // A returned value is an error text and an empty one means success, so this untimed call skips
  // the benchmark on failure.
  if (auto error = ks_index::covers::thumbnail_from_bytes(picture, target)) return state.SkipWithError(error->c_str());
  for (auto _ : state) benchmark::DoNotOptimize(ks_index::covers::thumbnail_from_bytes(picture, target));
  fs::remove(target);
  state.SetItemsProcessed(state.iterations());
}
// The JPEG decoder can shrink while it decodes. For a box of 256 the thumbnail is 256 x 171, and a
// scale of 1/8 gives 375 x 250, which still covers it.
BENCHMARK_CAPTURE(BM_ThumbnailFromBytes, jpeg_3000x2000, std::string("a.jpg"), std::string("3000x2000"))
    ->Unit(benchmark::kMillisecond);
// The PNG decoder has no such shortcut: all 2000 rows are decoded and scaled, so the two cases are
// not a comparison of the formats alone.
BENCHMARK_CAPTURE(BM_ThumbnailFromBytes, png_2000x2000, std::string("a.png"), std::string("2000x2000"))
    ->Unit(benchmark::kMillisecond);

// The scaler alone on decoded pixels: megapixels per second.
void BM_AreaScale(benchmark::State& state) {
  const auto side = static_cast<std::uint32_t>(state.range(0));
  // Three bytes a pixel: the largest case, 8000 a side, holds 192 million bytes.
  ks_index::covers::Image image{side, side, ks_index::covers::ColorType::rgb8, Bytes(std::size_t{side} * side * 3)};
  // Gives neighbouring samples different values, so the picture is not one flat colour.
  for (std::size_t i = 0; i < image.samples.size(); ++i) image.samples[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(ks_index::covers::area_scale(image, 256, 256));
  // Items are source pixels, since the scaler visits each of them whatever the output size.
  state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_AreaScale)->Arg(512)->Arg(2048)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace
