// Resolving a catalogued file to its path (Index::file, then Index::absolute_path), as every
// preview, sketch and play does before it opens the sound, in a library of 1,000 and of 100,000
// files: the time should not grow with the library. The catalogue is written once per size into
// a temporary folder, removed at exit; the sound looked up exists, so no other spelling of its
// path is searched for.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "ks_index/catalogue/db.hpp"

namespace {

namespace fs = std::filesystem;
using ks_index::db::Index;

const fs::path* g_base = nullptr;  // kept past static destruction for atexit

const fs::path& base() {
  if (g_base == nullptr) {
    g_base = new fs::path(fs::temp_directory_path() / ("ks-path-bench-" + std::to_string(::getpid())));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*g_base, ec);
    });
  }
  return *g_base;
}

// One library of `files` sounds; the id of one in the middle.
struct Library {
  std::unique_ptr<Index> index;
  std::int64_t middle = 0;
  std::string error;
};

// Writes the library's rows; an error text when that failed.
std::string fill(Index& index, const fs::path& root, std::int64_t files, std::int64_t& middle) {
  auto& db = index.connection();
  if (!db.exec("INSERT INTO libraries (id, name, root_path, added_at) VALUES (1, 'Lib', '" + root.string() + "', 100)"))
    return "no library row";
  if (!db.exec("BEGIN")) return "no transaction";
  auto insert = db.prepare(
      "INSERT INTO files (library_id, rel_path, folder, name, ext, size, mtime, header_read, duration_samples, "
      "sample_rate, bit_depth, channels, format) VALUES (1, ?1, 'Pack', ?2, 'wav', 10, 20, 1, 48000, 48000, 24, 2, "
      "'wav')");
  if (!insert) return "no insert";
  for (std::int64_t i = 0; i < files; ++i) {
    const std::string name = "Door Wood Glass Break Take " + std::to_string(i);
    if (!insert->bind_all("Pack/" + name + ".wav", name) || !insert->execute()) return "no file row";
    if (i == files / 2) middle = db.last_insert_rowid();
  }
  if (!db.exec("COMMIT")) return "no commit";
  std::ofstream(root / "Pack" / ("Door Wood Glass Break Take " + std::to_string(files / 2) + ".wav")) << "RIFF";
  return {};
}

Library& library(std::int64_t files) {
  static std::map<std::int64_t, Library> made;
  if (auto found = made.find(files); found != made.end()) return found->second;
  Library& out = made[files];
  const fs::path data = base() / std::to_string(files) / "data";
  const fs::path root = base() / std::to_string(files) / "Lib";
  fs::create_directories(data);
  fs::create_directories(root / "Pack");
  auto index = Index::open(data);
  if (!index) {
    out.error = index.error().display();
    return out;
  }
  out.error = fill(*index, root, files, out.middle);
  if (out.error.empty()) out.index = std::make_unique<Index>(std::move(*index));
  return out;
}

void BM_FilePath(benchmark::State& st) {
  auto& lib = library(st.range(0));
  if (!lib.error.empty()) return st.SkipWithError(lib.error.c_str());
  for (auto _ : st) {
    auto file = lib.index->file(lib.middle);
    if (!file || !*file) return st.SkipWithError("the file is not found");
    auto path = lib.index->absolute_path(**file);
    if (!path) return st.SkipWithError("no path");
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_FilePath)->ArgName("files")->Arg(1000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
