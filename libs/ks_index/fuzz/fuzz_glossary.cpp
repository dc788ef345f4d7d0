// Arbitrary bytes as a glossary file, imported into a catalogue in a temporary folder whose files
// carry Russian and English words, so the recomputed full-text rows are matched by the stems of
// what was imported. The import never fails, and every row it leaves in glossary_user reads back
// as a valid pair under its own key: nothing stored can break a later change. Each import with a
// valid line rebuilds the whole glossary, so expect tens of runs a second, not thousands.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ks_glossary/pair.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/text/fts.hpp"
#include "ks_index/text/glossary.hpp"

namespace {

using ks_index::db::Index;

void must(bool ok) {
  if (!ok) std::abort();
}

Index& catalogue() {
  static Index* const index = [] {
    const auto folder = std::filesystem::temp_directory_path() / ("ks-fuzz-glossary-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto opened = Index::open(folder);
    must(opened.has_value());
    auto* out = new Index(std::move(*opened));  // lives for the whole run
    auto& conn = out->connection();
    must(conn.exec("INSERT INTO libraries (id, name, root_path, added_at) VALUES (1, 'Lib', '/lib', 1);"
                   "INSERT INTO files (library_id, rel_path, folder, name, ext, size, mtime, description) VALUES "
                   "(1, 'a/шаги.wav', 'a', 'шаги', 'wav', 10, 20, 'Шаг по гравию, хлопок двери'),"
                   "(1, 'a/door.wav', 'a', 'door', 'wav', 10, 20, 'door slam pop')")
             .has_value());
    must(ks_index::fts::rebuild(conn, out->glossary()).has_value());
    return out;
  }();
  return *index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Index& index = catalogue();
  auto& conn = index.connection();
  // Each input starts from no user pairs; the handle's glossary is rebuilt by the import itself.
  must(conn.exec("DELETE FROM glossary_user").has_value());
  const auto report = index.import_glossary(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!report) std::abort();

  auto rows = conn.prepare("SELECT key, ru, en FROM glossary_user");
  must(rows.has_value());
  while (true) {
    const auto more = rows->step();
    must(more.has_value());
    if (!*more) break;
    const auto key = rows->row().get<std::string>(0);
    const auto ru = rows->row().get<std::string>(1);
    const auto en = rows->row().get<std::string>(2);
    must(key && ru && en);
    const auto pair = ks_glossary::Pair::parse(*ru, *en);
    if (!pair || pair->key() != *key) std::abort();
  }
  return 0;
}
