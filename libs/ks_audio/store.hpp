// ks_audio/store.hpp: the sketch store, "sketches.db" in the derived-data cache folder, so that a
// click on a stored sketch draws at once: one indexed read, no decoding. A row is valid only
// while the file's size and modification time equal those stored with it. The preview service
// owns the one store; the application reaches it through the service for its maintenance
// (moving to stable keys, re-keying a renamed volume, rescans, gentle cache clearing).
//
// Two connections to the file, each behind its own mutex, never both held: reads (get, has,
// key_scheme) go to the reader, every write to the writer. With WAL a read never waits for a
// write, not even for a long retain_paths with its compaction. Every operation may be called
// from any thread. Only open() reports an error: every other failure gives the operation's
// empty result, and a failed write logs a warning (target "ks_audio::store", field "error").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_audio/cache.hpp"
#include "ks_audio/sketch.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_audio::store {

inline constexpr std::string_view kFileName = "sketches.db";
inline constexpr std::size_t kAdoptBatch = 2000;  // pairs per transaction of adopt_stable_keys
inline constexpr std::string_view kLogTarget = "ks_audio::store";

// Exactly the statement the table is created with (its layout included), run on every open.
inline constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS sketches (\n"
    "                path_hash INTEGER PRIMARY KEY,\n"
    "                size      INTEGER NOT NULL,\n"
    "                mtime     INTEGER NOT NULL,\n"
    "                data      BLOB    NOT NULL\n"
    "            );";

// (old key text, new key text).
using KeyPair = std::pair<std::string, std::string>;

// The row key of a file: FNV-1a 64 of its stable identity (the path as lossy UTF-8 through
// identity::identity), the same value as cache::Key::of(path).hash.
[[nodiscard]] std::uint64_t path_hash(const std::filesystem::path& path);

// Folds the write-ahead log into the file, rebuilds it at its smallest and empties the log again.
[[nodiscard]] std::expected<void, ks_sqlite::Error> compact(ks_sqlite::Connection& conn);

// Moves each row keyed by the hash of an old text to the hash of its new text, in one
// transaction; a row already under the new hash is replaced. Pairs whose texts hash alike are
// skipped. Returns the rows moved; on error nothing of the call stays. The caller holds the
// connection for the whole call.
[[nodiscard]] std::expected<std::uint64_t, ks_sqlite::Error> rekey_in(ks_sqlite::Connection& conn,
                                                                      std::span<const KeyPair> pairs);

// Seams for tests, run on the calling thread of the operation.
struct TestHooks {
  // After each batch of adopt_stable_keys, with the writer released: the batch's pair count.
  std::function<void(std::size_t pairs)> after_adopt_batch;
  // In retain_paths and clear, with the writer held, just before compaction.
  std::function<void()> before_compact;
};

class SketchStore {
 public:
  // Creates the parent folders when missing, opens the writer (page_size 1024, WAL, synchronous
  // NORMAL, busy_timeout 5000, then the table) and the reader (busy_timeout 5000). A file that
  // another process holds is waited for up to 5 s by either connection.
  [[nodiscard]] static std::expected<SketchStore, ks_sqlite::Error> open(const std::filesystem::path& path);

  SketchStore(SketchStore&&) noexcept;
  SketchStore& operator=(SketchStore&&) noexcept;
  ~SketchStore();

  // The stored sketch whose row matches the key's hash, size and time; none for no row, a stale
  // row (left in place), a blob that no longer decodes (left in place) or any error.
  [[nodiscard]] std::optional<sketch::Sketch> get(const cache::Key& key) const;
  // Whether such a row exists; false on any error.
  [[nodiscard]] bool has(const cache::Key& key) const;
  // Stores or replaces the whole row of the file (size, time and blob).
  void put(const cache::Key& key, const sketch::Sketch& sketch) const;

  // Deletes the sketches of these files in one transaction; the rows deleted (0 on failure).
  // Never compacts.
  [[nodiscard]] std::uint64_t remove_paths(std::span<const std::filesystem::path> paths) const;
  // Deletes every sketch but those of these files (an empty list deletes all); the rows deleted
  // (0 on failure). When it deleted something it compacts the file, still holding the writer.
  [[nodiscard]] std::uint64_t retain_paths(std::span<const std::filesystem::path> paths) const;

  // The key scheme of the rows (the file's user_version): 0 for old key texts, 1 for stable
  // identities; 0 on error.
  [[nodiscard]] std::int64_t key_scheme() const;
  // Moves a scheme-0 store to stable keys in batches of at most kAdoptBatch pairs, one
  // transaction each, releasing the writer between batches so other writers get in; then writes
  // scheme 1 (an empty list too). A scheme-1 store is left alone (0). A failed batch stops the
  // move without writing the scheme, so the next start tries again; the result is the rows moved.
  [[nodiscard]] std::uint64_t adopt_stable_keys(std::span<const KeyPair> pairs) const;
  // rekey_in over the whole list under the writer; 0 on failure.
  [[nodiscard]] std::uint64_t rekey(std::span<const KeyPair> pairs) const;
  // Deletes every sketch (0 when that fails) and compacts in any case; the rows deleted.
  [[nodiscard]] std::uint64_t clear() const;

  // An integer PRAGMA as one of the store's own connections sees it, for diagnostics and tests;
  // none on error.
  [[nodiscard]] std::optional<std::int64_t> writer_pragma(std::string_view name) const;
  [[nodiscard]] std::optional<std::int64_t> reader_pragma(std::string_view name) const;

  void set_test_hooks(TestHooks hooks);  // not while other operations run

 private:
  struct State;
  explicit SketchStore(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace ks_audio::store
