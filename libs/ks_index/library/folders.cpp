/*
 * Builds the folder tree's flat list in two steps: SQL counts the files per stored folder text,
 * and roll_up spreads each count over that folder and its ancestors. The query alone would miss a
 * folder that holds only subfolders, which is why the nodes come from the path prefixes and not
 * from the rows. Libraries are not told apart in the result: the same folder path in two of them
 * becomes one node with the summed count.
 */
#include "ks_index/library/folders.hpp"

#include <algorithm>
#include <map>

#include "ks_core/numeric.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/statement.hpp"

namespace ks_index::folders {

void write(ks_core::json::Writer& w, const FolderNode& node) {
  w.begin_object();
  w.key("path").string(node.path);
  w.key("name").string(node.name);
  w.key("depth").integer(node.depth);
  w.key("fileCount").integer(node.file_count);
  w.end_object();
}

std::vector<FolderNode> roll_up(std::span<const std::pair<std::string, std::uint64_t>> rows) {
  std::map<std::string, std::uint64_t> totals;
  for (const auto& [folder, count] : rows) {
    std::string prefix;
    std::size_t start = 0;
    // For "Drums//Kick" with count 3, "Drums" and then "Drums/Kick" each gain 3, and the empty
    // piece between the slashes is skipped. The last piece sets start to size + 1, which ends the
    // loop.
    while (start <= folder.size()) {
      std::size_t end = folder.find('/', start);
      if (end == std::string::npos) end = folder.size();
      if (end > start) {
        if (!prefix.empty()) prefix += '/';
        prefix.append(folder, start, end - start);
        auto& total = totals[prefix];
        // The sum stops at the maximum instead of wrapping round to a small count.
        total = total > UINT64_MAX - count ? UINT64_MAX : total + count;
      }
      start = end + 1;
    }
  }
  struct Keyed {
    std::string key;
    FolderNode node;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(totals.size());
  for (auto& [path, count] : totals) {
    const auto slash = path.rfind('/');
    FolderNode node;
    node.name = slash == std::string::npos ? path : path.substr(slash + 1);
    node.depth = static_cast<std::uint64_t>(std::count(path.begin(), path.end(), '/'));
    node.file_count = count;
    node.path = path;
    keyed.push_back(Keyed{ks_core::text::search_key(path), std::move(node)});
  }
  // Paths are unique map keys, so comparing them after equal search keys leaves no ties.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (const int c = a.key.compare(b.key); c != 0) return c < 0;
    return a.node.path.compare(b.node.path) < 0;
  });
  std::vector<FolderNode> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.node));
  return out;
}

}  // namespace ks_index::folders

namespace ks_index::db {

std::expected<std::vector<folders::FolderNode>, IndexError> Index::folders(
    std::span<const ks_core::model::LibraryId> libraries) {
  // Files lying directly in a library root have an empty folder and belong to no node.
  std::string sql = "SELECT folder, COUNT(*) FROM files WHERE folder <> ''";
  // An empty list means no filter, so all libraries are counted. Three ids give "(?, ?, ?)", and
  // the values are bound below in the same order.
  if (!libraries.empty()) {
    sql += " AND library_id IN (";
    for (std::size_t i = 0; i < libraries.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
  }
  sql += " GROUP BY folder";
  auto stmt = statement::checked(conn_.prepare(sql));
  if (!stmt) return std::unexpected(stmt.error());
  // As many values as libraries: bound one by one.
  for (std::size_t i = 0; i < libraries.size(); ++i)
    if (auto b = statement::checked(stmt->bind(static_cast<int>(i + 1), libraries[i])); !b)
      return std::unexpected(b.error());
  using Count = std::pair<std::string, std::uint64_t>;
  const auto counts =
      statement::rows<Count>(*stmt, [](const ks_sqlite::Row& row) -> std::expected<Count, ks_sqlite::Error> {
        auto folder = row.get<std::string>(0);
        if (!folder) return std::unexpected(folder.error());
        const auto count = row.get<std::int64_t>(1);
        if (!count) return std::unexpected(count.error());
        return Count(std::move(*folder), ks_core::saturating_cast<std::uint64_t>(*count));
      });
  if (!counts) return std::unexpected(counts.error());
  return folders::roll_up(*counts);
}

}  // namespace ks_index::db
