// ks_index/library/folders.hpp: the folder tree beside the search: every folder that holds catalogued
// files, directly or below, with its file count. Index::folders (catalogue/db.hpp) builds it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ks_core/json_write.hpp"

namespace ks_index::folders {

struct FolderNode {
  std::string path;              // relative to the library root, folder names joined with "/"
  std::string name;              // the last folder name of path
  std::uint64_t depth = 0;       // the number of "/" in path: 0 at the top level
  std::uint64_t file_count = 0;  // files in this folder and in every folder below it
  friend bool operator==(const FolderNode&, const FolderNode&) = default;
};

// {"path":…,"name":…,"depth":…,"fileCount":…}
void write(ks_core::json::Writer& w, const FolderNode& node);

// The flat list from (folder text, file count) rows: each count added to the folder and all its
// ancestors (empty pieces between "/" ignored; the same path from several rows is one node),
// ordered by the search key of the path, equal keys by the path's bytes. The page indents by
// depth; a folder's children follow it only when no sibling sorts between them.
[[nodiscard]] std::vector<FolderNode> roll_up(std::span<const std::pair<std::string, std::uint64_t>> rows);

}  // namespace ks_index::folders
