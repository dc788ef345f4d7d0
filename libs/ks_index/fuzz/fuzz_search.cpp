// Arbitrary bytes as the search box text, searched on a small catalogue in a temporary folder by
// both roads of search_sorted (the full-text ranking and the general statement). Whatever the text,
// the search may refuse it as invalid but never fails in the database, and no full-text expression
// carries a NUL byte.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ks_core/filter.hpp"
#include "ks_core/query.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/text/fts.hpp"

namespace {

using ks_index::IndexError;
using ks_index::db::Index;
using ks_index::search::SortBy;
using ks_index::search::SortDir;

void must(bool ok) {
  if (!ok) std::abort();
}

// Russian and English names and descriptions, so that words expand through the glossary and the
// vocabulary, a user pair, and one broken file, which adds a condition to every search.
Index& catalogue() {
  static Index* const index = [] {
    const auto folder = std::filesystem::temp_directory_path() / ("ks-fuzz-search-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto opened = Index::open(folder);
    must(opened.has_value());
    auto* out = new Index(std::move(*opened));  // lives for the whole run
    auto& conn = out->connection();
    must(conn.exec("INSERT INTO libraries (id, name, root_path, added_at) VALUES (1, 'Лес и Door FX', '/lib', 1)")
             .has_value());
    struct Row {
      std::string_view rel_path, folder, name, description, error;
    };
    const Row rows[] = {
        {"Doors/Door_Slam_01.wav", "Doors", "Door_Slam_01", "heavy wooden door slam", ""},
        {"Шаги/шаги_по_снегу.wav", "Шаги", "шаги_по_снегу", "Шаги по снегу, медленно", ""},
        {"Rain/rain \"heavy\".wav", "Rain", "rain \"heavy\"", "дождь по крыше & rain on roof", ""},
        {"Misc/swoosh-02.wav", "Misc", "swoosh-02", "свуш, быстрый пролёт", ""},
        {"Misc/broken.wav", "Misc", "broken", "", "не читается"},
    };
    auto insert = conn.prepare(
        "INSERT INTO files (library_id, rel_path, folder, name, ext, size, mtime, description, error) "
        "VALUES (1, ?1, ?2, ?3, 'wav', 10, 20, ?4, NULLIF(?5, ''))");
    must(insert.has_value());
    for (const auto& r : rows) {
      insert->reset();
      must(insert->bind_all(r.rel_path, r.folder, r.name, r.description, r.error).has_value());
      must(insert->execute().has_value());
    }
    must(out->set_glossary_pair(ks_glossary::Pair{{"свуш"}, {"swoosh", "whoosh"}}, std::nullopt).has_value());
    must(ks_index::fts::rebuild(conn, out->glossary()).has_value());
    return out;
  }();
  return *index;
}

bool has_nul(const std::optional<std::string>& expression) {
  return expression && expression->find('\0') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Index& index = catalogue();
  ks_core::filter::FilterSet filter;
  filter.query.assign(reinterpret_cast<const char*>(data), size);
  for (const auto sort : {SortBy::relevance, SortBy::name}) {
    const auto page = index.search_sorted(filter, sort, SortDir::asc, 50, 0);
    if (!page && page.error().kind != IndexError::Kind::invalid) std::abort();
  }
  // The expressions themselves, also for a text the search refuses as too long.
  const auto ex = index.fts_expressions(ks_core::query::parse(filter.query));
  if (has_nul(ex.positive) || has_nul(ex.negative)) std::abort();
  return 0;
}
