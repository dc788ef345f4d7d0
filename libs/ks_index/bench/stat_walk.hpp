// The floor of a walk for the benchmarks: every folder listed and every entry's status taken
// without following links, the packs (a root's folders) in parallel over the TBB pool as the
// scanner's walk spreads its folders; nothing kept.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace ks_index::bench {

// The regular files seen below the given folders.
[[nodiscard]] std::size_t parallel_stat_walk(const std::vector<std::filesystem::path>& packs);

}  // namespace ks_index::bench
