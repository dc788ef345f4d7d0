// ks_index/scan/pack_covers.hpp: which pack cover each scanned file shows. A pack cover is a picture
// embedded in the file itself or the cover image of the nearest folder, from the file's own up to
// the library root, that has a usable one. Each distinct picture (by fingerprint) is one
// `pack_covers` row with one PNG thumbnail under "pack-covers" in the cache folder.
//
//   scan::CoverResolver resolver(root, index.cache_folder());
//   auto id = resolver.folder(index.connection(), "Pack/Sub");  // inside the batch's transaction
//   ...commit...
//   scan::finish_thumbs(index.connection(), resolver, report.changes);
//
// A resolver lives for one scan and is used on the scanning thread only; its maps are memos so
// that each folder is examined and each fingerprint looked up at most once per scan.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ks_index/catalogue/error.hpp"
#include "ks_index/scan/walk.hpp"
#include "ks_media/pictures.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace ks_index::scan {

// files.cover_state values.
inline constexpr std::int64_t kCoverUnresolved = 0;
inline constexpr std::int64_t kCoverEmbedded = 1;
inline constexpr std::int64_t kCoverFolder = 2;

// Chunk size of the cover pass over unchanged files: one transaction each.
inline constexpr std::size_t kCoverChunk = 1000;

// One thumbnail still to render. A picture the resolver queues carries no inline bytes, only its
// fingerprint and where it lies: the bytes are read again from `source` when the thumbnail is
// rendered (and must still have the fingerprint), so a scan never holds more picture bytes than
// the pictures being rendered at that moment.
struct PendingThumb {
  std::int64_t id = 0;  // pack cover id
  std::string fingerprint;
  std::filesystem::path thumb_path;
  pictures::EmbeddedPicture picture;
  std::filesystem::path source;  // the audio file of an embedded picture, else the folder image
  bool embedded = false;         // a picture of the audio file, not a folder image
};

// What the scanner hands over from unchanged files whose header was read.
struct CoverWork {
  struct Unresolved {
    std::int64_t file_id = 0;
    std::filesystem::path path;  // absolute
    std::string folder;
  };
  struct FolderDerived {
    std::string folder;
    std::int64_t file_id = 0;
    std::optional<std::int64_t> cover_id;
  };
  std::vector<Unresolved> unresolved;         // cover_state 0
  std::vector<FolderDerived> folder_derived;  // cover_state 2
};

class CoverResolver {
 public:
  // `library` is the scanned library: when given, a failed pack cover re-resolves only that
  // library's files and leaves other libraries' users of it unresolved for their own next scan
  // (this resolver does not know their folders). Without it every user is re-resolved here.
  CoverResolver(std::filesystem::path root, const std::filesystem::path& cache_folder,
                std::optional<std::int64_t> library = std::nullopt);

  // The pack cover of a picture embedded in the audio file `file_path`, whose catalogue folder
  // is `folder`; none when this picture's thumbnail already failed in this scan.
  [[nodiscard]] std::expected<std::optional<std::int64_t>, IndexError> embedded(
      ks_sqlite::Connection& conn, const pictures::EmbeddedPicture& picture, const std::filesystem::path& file_path,
      std::string_view folder);

  // The folders' images as the scan's walk saw them: a folder found there is not listed again.
  void use_images(FolderImages images) { images_ = std::move(images); }

  // The pack cover the folder rule gives to files of `folder` ("/"-separated, empty = root).
  [[nodiscard]] std::expected<std::optional<std::int64_t>, IndexError> folder(ks_sqlite::Connection& conn,
                                                                              std::string_view folder);

  // The pack cover of the folder image `image`, whose bytes gave `picture`.
  [[nodiscard]] std::expected<std::optional<std::int64_t>, IndexError> ensure(ks_sqlite::Connection& conn,
                                                                              const std::string& fingerprint,
                                                                              const std::string& label,
                                                                              const pictures::EmbeddedPicture& picture,
                                                                              const std::filesystem::path& image);

  // Queues a thumbnail; inline bytes of `picture` are kept only when given (the resolver's own
  // lookups give none).
  void queue(std::int64_t id, std::string fingerprint, std::filesystem::path thumb_path,
             pictures::EmbeddedPicture picture, std::filesystem::path source, bool embedded);

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
  [[nodiscard]] const std::filesystem::path& thumbs_dir() const noexcept { return thumbs_dir_; }
  [[nodiscard]] const std::vector<PendingThumb>& pending() const noexcept { return pending_; }

 private:
  friend std::expected<void, IndexError> finish_thumbs(ks_sqlite::Connection&, CoverResolver&, std::uint64_t&);

  [[nodiscard]] std::expected<std::optional<std::int64_t>, IndexError> lookup(ks_sqlite::Connection& conn,
                                                                              const std::string& fingerprint,
                                                                              const std::string& label, bool embedded,
                                                                              const pictures::EmbeddedPicture& picture,
                                                                              const std::filesystem::path& source);

  std::filesystem::path root_;
  std::filesystem::path thumbs_dir_;
  std::optional<std::int64_t> library_;
  std::vector<PendingThumb> pending_;
  std::unordered_map<std::string, std::optional<std::int64_t>> by_fingerprint_;
  std::unordered_map<std::string, std::optional<std::int64_t>> by_folder_;
  FolderImages images_;
};

// Renders every pending thumbnail in parallel and stores the results in one transaction per
// round; a pack cover whose thumbnail fails is deleted and its files move to the folder rule,
// which may queue more thumbnails, so rounds go on until nothing is pending. Rows changed are
// added to `changes`.
[[nodiscard]] std::expected<void, IndexError> finish_thumbs(ks_sqlite::Connection& conn, CoverResolver& resolver,
                                                            std::uint64_t& changes);

// Resolves the covers of unchanged files: the unresolved ones in chunks of 1000 (embedded
// picture first, else the folder rule), then the folder-derived ones against their folders'
// current answer. Rows changed are added to `changes`.
[[nodiscard]] std::expected<void, IndexError> read_covers(ks_sqlite::Connection& conn, const CoverWork& work,
                                                          std::uint64_t& changes, CoverResolver& resolver);

// "UPDATE files SET cover_id = ?2, cover_state = ?3 WHERE id = ?1"; returns the rows changed.
[[nodiscard]] std::expected<std::int64_t, IndexError> set_cover(ks_sqlite::Connection& conn, std::int64_t file_id,
                                                                std::optional<std::int64_t> cover_id,
                                                                std::int64_t cover_state);

// The name of a pack: the last non-empty piece of the folder, or for the root the root path's
// last component.
[[nodiscard]] std::string label_of(std::string_view folder, const std::filesystem::path& root);

}  // namespace ks_index::scan
