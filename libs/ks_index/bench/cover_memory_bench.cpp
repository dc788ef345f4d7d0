// Memory of a scan whose files each embed a distinct large cover: KS_COVER_BENCH_FILES MP3 files
// (300 by default), each an ID3v2.3 tag with a front-cover JPEG of about 2 MiB (a small picture
// followed by filler, so decoding stays cheap and the bytes held are what shows) and a few silent
// MPEG frames, in one pack folder. BM_ScanDistinctCovers scans them into an empty catalogue once.
// Counters: phase_peak_MiB (VmHWM during the scan, after resetting it through
// /proc/self/clear_refs; -1 when the reset is refused), phase_growth_MiB (that peak less the
// resident size at the start), covers (pack covers stored, to show every picture was taken).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "ks_core/testing/proc_stats.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/scan/progress.hpp"
#include "ks_index/scan/scan.hpp"
#include "ks_media/testing/byte_builders.hpp"

namespace {

namespace fs = std::filesystem;
using ks_bench::Bytes;
using ks_bench::text;
using ks_bench::operator+;

constexpr std::size_t kDefaultFiles = 300;
constexpr std::size_t kPictureBytes = 2 * 1024 * 1024;

std::size_t file_count() {
  if (const char* n = std::getenv("KS_COVER_BENCH_FILES")) {
    const long v = std::strtol(n, nullptr, 10);
    if (v > 0) return static_cast<std::size_t>(v);
  }
  return kDefaultFiles;
}

Bytes small_jpeg() {
  constexpr int kSide = 64;
  std::vector<unsigned char> pixels(kSide * kSide * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  tjhandle h = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(h, pixels.data(), kSide, 0, kSide, TJPF_RGB, &jpeg, &size, TJSAMP_420, 85, 0);
  Bytes out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(h);
  return out;
}

Bytes synchsafe(std::uint32_t v) {
  return {static_cast<std::uint8_t>((v >> 21) & 0x7F), static_cast<std::uint8_t>((v >> 14) & 0x7F),
          static_cast<std::uint8_t>((v >> 7) & 0x7F), static_cast<std::uint8_t>(v & 0x7F)};
}

// The picture of file `n`: the JPEG, then filler whose last bytes carry `n`, so that every
// picture has its own fingerprint.
Bytes picture(const Bytes& jpeg, std::size_t n) {
  Bytes out = jpeg;
  out.resize(kPictureBytes, 0);
  for (int i = 0; i < 8; ++i)
    out[out.size() - 1 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

Bytes mp3_with_cover(const Bytes& cover) {
  const Bytes apic = Bytes{0} + text("image/jpeg") + Bytes{0} + Bytes{3} + Bytes{0} + cover;
  const Bytes frame = text("APIC") + ks_bench::be(static_cast<std::uint32_t>(apic.size()), 4) + Bytes{0, 0} + apic;
  Bytes out = text("ID3") + Bytes{3, 0, 0} + synchsafe(static_cast<std::uint32_t>(frame.size())) + frame;
  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, mono, no padding: 417 bytes a frame.
  Bytes mpeg_frame = {0xFF, 0xFB, 0x90, 0xC4};
  mpeg_frame.resize(417, 0);
  for (int i = 0; i < 20; ++i) out = out + mpeg_frame;
  return out;
}

struct Tree {
  fs::path dir;
  ~Tree() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

class NullSink final : public ks_index::scan::ProgressSink {
 public:
  void report(ks_index::scan::Progress) override {}
};

void BM_ScanDistinctCovers(benchmark::State& state) {
  Tree tree;
  char pattern[] = "/tmp/ks-cover-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  tree.dir = pattern;
  const auto root = tree.dir / "Lib";
  fs::create_directories(root / "Pack");
  const Bytes jpeg = small_jpeg();
  const std::size_t files = file_count();
  for (std::size_t n = 0; n < files; ++n) {
    const Bytes bytes = mp3_with_cover(picture(jpeg, n));
    std::ofstream out(root / "Pack" / ("cover" + std::to_string(n) + ".mp3"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      state.SkipWithError("cannot write the tree");
      return;
    }
  }
  auto index = ks_index::db::Index::open(tree.dir / "data");
  if (!index) {
    state.SkipWithError(index.error().display().c_str());
    return;
  }
  NullSink sink;
  std::int64_t covers = 0;
  for (auto _ : state) {
    const bool reset = ks_bench::reset_peak_rss();
    const double start_kib = ks_bench::status_kib("VmRSS:");
    const auto report = index->scan_library(root, ks_index::scan::ScanOptions{}, sink);
    const double peak_kib = ks_bench::status_kib("VmHWM:");
    if (!report) {
      state.SkipWithError(report.error().display().c_str());
      return;
    }
    const bool known = reset && peak_kib >= 0 && start_kib >= 0;
    state.counters["phase_peak_MiB"] = known ? peak_kib / 1024.0 : -1;
    state.counters["phase_growth_MiB"] = known ? (peak_kib - start_kib) / 1024.0 : -1;
  }
  auto st = index->connection().prepare("SELECT count(*) FROM pack_covers WHERE thumb_path IS NOT NULL");
  if (st && st->step().value_or(false)) covers = st->row().get<std::int64_t>(0).value_or(0);
  state.counters["covers"] = static_cast<double>(covers);
  state.counters["files"] = static_cast<double>(files);
}

}  // namespace

BENCHMARK(BM_ScanDistinctCovers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
