// A synthetic catalogue for the search benchmarks: libraries of sound effects with names,
// descriptions, folders, UCS categories, technical properties, tags and stars drawn from a fixed
// seed, so that every run searches the same rows. About 15% of the files are described in
// Russian. The full-text table is built the way the catalogue builds it (with the built-in
// glossary's translations in the stems column), and the index vocabulary is refreshed.
//
// Generating 500,000 files takes a while, so the data folder is kept next to the benchmark
// binary (inside the build folder) and reused by later runs; a half-written one is never reused.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace ks_index::bench {

// The data folder holding "library.db" with `files` sound files; generated on first use.
// Returns an empty path (with the reason in `error`) when it cannot be made.
[[nodiscard]] std::filesystem::path synthetic_catalogue(std::size_t files, std::string& error);

}  // namespace ks_index::bench
