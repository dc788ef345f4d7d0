// ks_index/pack_covers.cpp: pack covers of scanned files and their thumbnails.
#include "ks_index/scan/pack_covers.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "ks_index/library/libraries.hpp"
#include "ks_index/scan/parallel.hpp"
#include "ks_media/covers.hpp"
#include "ks_media/meta.hpp"
#include "ks_sqlite/query.hpp"

namespace ks_index::scan {
namespace {

constexpr std::string_view kTarget = "ks_index::scan";

// A row of (id, T): the stored cover of a fingerprint, a file of a pack cover with its folder.
template <class T>
std::expected<std::pair<std::int64_t, T>, ks_sqlite::Error> id_and(const ks_sqlite::Row& row) {
  ks_sqlite::Columns c(row);
  auto id = c.next<std::int64_t>();
  if (!id) return std::unexpected(id.error());
  auto value = c.next<T>();
  if (!value) return std::unexpected(value.error());
  return std::pair<std::int64_t, T>(*id, std::move(*value));
}

std::string path_text(const std::filesystem::path& p) {
  return ks_core::text::to_nfc(ks_core::text::from_lossy_utf8(p.native()));
}

// The whole file, when it is small enough to be a picture we take.
// A folder image's bytes, read as a library cover is: a regular file within the picture limit,
// opened without blocking (a FIFO swapped in after the walk must not hang the scan).
std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  auto bytes = covers::read_picture_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The picture with its fingerprint and place but without inline bytes.
pictures::EmbeddedPicture without_bytes(const pictures::EmbeddedPicture& picture) {
  pictures::EmbeddedPicture out;
  out.fingerprint = picture.fingerprint;
  if (const auto* in_file = std::get_if<pictures::InFile>(&picture.source)) out.source = *in_file;
  return out;
}

// The bytes of a queued picture. Without inline bytes they are read again from the file that
// carries them, which must still hold the picture of that fingerprint.
std::expected<std::vector<std::uint8_t>, std::string> picture_bytes(const PendingThumb& job) {
  const auto* held = std::get_if<std::vector<std::uint8_t>>(&job.picture.source);
  if (held == nullptr || !held->empty()) return job.picture.load(job.source);
  std::optional<pictures::EmbeddedPicture> again;
  if (job.embedded) {
    again = meta::read_picture(job.source);
  } else if (const auto bytes = read_whole(job.source)) {
    again = pictures::EmbeddedPicture::inline_bytes(*bytes);
  }
  if (!again || again->fingerprint != job.fingerprint) {
    return std::unexpected("обложка изменилась после чтения: " + path_text(job.source));
  }
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&again->source)) return std::move(*bytes);
  return again->load(job.source);
}

std::string parent_of(std::string_view folder) {
  const auto slash = folder.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(folder.substr(0, slash));
}

}  // namespace

std::string label_of(std::string_view folder, const std::filesystem::path& root) {
  std::string_view rest = folder;
  while (!rest.empty()) {
    const auto slash = rest.rfind('/');
    const auto piece = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (!piece.empty()) return std::string(piece);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
  }
  auto name = root.filename();
  if (name.empty()) name = root.parent_path().filename();  // a root given with a trailing "/"
  return path_text(name);
}

std::expected<std::int64_t, IndexError> set_cover(ks_sqlite::Connection& conn, std::int64_t file_id,
                                                  std::optional<std::int64_t> cover_id, std::int64_t cover_state) {
  return statement::execute(conn, "UPDATE files SET cover_id = ?2, cover_state = ?3 WHERE id = ?1", file_id, cover_id,
                            cover_state);
}

CoverResolver::CoverResolver(std::filesystem::path root, const std::filesystem::path& cache_folder,
                             std::optional<std::int64_t> library)
    : root_(std::move(root)), thumbs_dir_(cache_folder / "pack-covers"), library_(library) {}

void CoverResolver::queue(std::int64_t id, std::string fingerprint, std::filesystem::path thumb_path,
                          pictures::EmbeddedPicture picture, std::filesystem::path source, bool embedded) {
  pending_.push_back(
      PendingThumb{id, std::move(fingerprint), std::move(thumb_path), std::move(picture), std::move(source), embedded});
}

std::expected<std::optional<std::int64_t>, IndexError> CoverResolver::lookup(ks_sqlite::Connection& conn,
                                                                             const std::string& fingerprint,
                                                                             const std::string& label, bool embedded,
                                                                             const pictures::EmbeddedPicture& picture,
                                                                             const std::filesystem::path& source) {
  if (const auto known = by_fingerprint_.find(fingerprint); known != by_fingerprint_.end()) return known->second;

  using Stored = std::pair<std::int64_t, std::optional<std::string>>;  // id, thumbnail path
  auto stored = statement::one<Stored>(conn, "SELECT id, thumb_path FROM pack_covers WHERE fingerprint = ?1",
                                       id_and<std::optional<std::string>>, fingerprint);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::optional<std::int64_t> id;
  std::optional<std::string> stored_thumb;
  if (*stored) {
    id = (*stored)->first;
    stored_thumb = std::move((*stored)->second);
  }
  auto thumb_path = thumbs_dir_ / (fingerprint + ".png");
  if (id) {
    // A stored thumbnail is taken as it is, even when its file has gone from the cache.
    if (!stored_thumb) queue(*id, fingerprint, std::move(thumb_path), without_bytes(picture), source, embedded);
  } else {
    if (auto r = statement::execute(conn,
                                    "INSERT INTO pack_covers (fingerprint, label, embedded, thumb_path)\n"
                                    "  VALUES (?1, ?2, ?3, NULL)",
                                    fingerprint, label, std::int64_t{embedded ? 1 : 0});
        !r)
      return std::unexpected(std::move(r.error()));
    id = conn.last_insert_rowid();
    queue(*id, fingerprint, std::move(thumb_path), without_bytes(picture), source, embedded);
  }
  by_fingerprint_.emplace(fingerprint, id);
  return id;
}

std::expected<std::optional<std::int64_t>, IndexError> CoverResolver::embedded(ks_sqlite::Connection& conn,
                                                                               const pictures::EmbeddedPicture& picture,
                                                                               const std::filesystem::path& file_path,
                                                                               std::string_view folder) {
  return lookup(conn, picture.fingerprint, label_of(folder, root_), true, picture, file_path);
}

std::expected<std::optional<std::int64_t>, IndexError> CoverResolver::ensure(ks_sqlite::Connection& conn,
                                                                             const std::string& fingerprint,
                                                                             const std::string& label,
                                                                             const pictures::EmbeddedPicture& picture,
                                                                             const std::filesystem::path& image) {
  return lookup(conn, fingerprint, label, false, picture, image);
}

std::expected<std::optional<std::int64_t>, IndexError> CoverResolver::folder(ks_sqlite::Connection& conn,
                                                                             std::string_view folder) {
  // Iterative walk up the folders, so a deep tree cannot exhaust the stack; every folder passed
  // on the way is remembered with the answer found above it.
  std::vector<std::string> passed;
  std::string current(folder);
  std::optional<std::int64_t> answer;
  while (true) {
    if (const auto known = by_folder_.find(current); known != by_folder_.end()) {
      answer = known->second;
      break;
    }
    std::optional<std::int64_t> found;
    // A stored folder text is not trusted to stay inside the root (the catalogue is a file users
    // copy between machines): one that would leave it has no image of its own.
    auto joined =
        current.empty() ? std::optional<std::filesystem::path>(root_) : library::join_relative(root_, current);
    std::optional<std::filesystem::path> image;
    if (const auto listed = joined ? images_.find(current) : images_.end(); listed != images_.end()) {
      // The walk listed this folder already.
      if (auto name = covers::choose_image(listed->second)) image = *joined / *name;
    } else if (joined) {
      auto dir = std::move(*joined);
      // Folder texts are NFC; on disk the name may be spelled decomposed.
      if (std::error_code ec; !std::filesystem::exists(dir, ec)) {
        if (auto real = library::on_disk(dir.native())) dir = std::move(*real);
      }
      image = covers::detect(dir);
    }
    if (image) {
      if (const auto bytes = read_whole(*image)) {
        if (auto picture = pictures::EmbeddedPicture::inline_bytes(*bytes)) {
          auto id = ensure(conn, picture->fingerprint, label_of(current, root_), *picture, *image);
          if (!id) return std::unexpected(std::move(id.error()));
          found = *id;
        }
      }
    }
    if (found || current.empty()) {
      by_folder_.emplace(current, found);
      answer = found;
      break;
    }
    passed.push_back(current);
    current = parent_of(current);
  }
  for (auto& f : passed) by_folder_.emplace(std::move(f), answer);
  return answer;
}

std::expected<void, IndexError> finish_thumbs(ks_sqlite::Connection& conn, CoverResolver& resolver,
                                              std::uint64_t& changes) {
  while (!resolver.pending_.empty()) {
    auto round = std::exchange(resolver.pending_, {});
    std::vector<std::optional<std::string>> errors(round.size());
    const auto rendered = parallel::for_each(round.size(), [&](std::size_t i) {
      const auto& job = round[i];
      auto bytes = picture_bytes(job);
      if (!bytes) {
        errors[i] = std::move(bytes.error());
      } else {
        errors[i] = covers::thumbnail_from_bytes(*bytes, job.thumb_path);
      }
      if (errors[i]) {
        ks_core::log::debug(kTarget, "обложка не читается", {{"error", *errors[i]}, {"fingerprint", job.fingerprint}});
      }
    });
    if (!rendered) return std::unexpected(IndexError::task_failed(rendered.error()));

    auto tx = statement::checked(ks_sqlite::Transaction::write(conn));
    if (!tx) return std::unexpected(tx.error());
    for (std::size_t i = 0; i < round.size(); ++i) {
      const auto& job = round[i];
      if (!errors[i]) {
        if (auto r = statement::execute(conn, "UPDATE pack_covers SET thumb_path = ?2 WHERE id = ?1", job.id,
                                        ks_core::text::from_lossy_utf8(job.thumb_path.native()));
            !r) {
          return std::unexpected(std::move(r.error()));
        }
        continue;
      }
      resolver.by_fingerprint_[job.fingerprint] = std::nullopt;
      std::erase_if(resolver.by_folder_, [&](const auto& entry) { return entry.second == job.id; });
      // Pack covers are shared between libraries, but this resolver only knows its own
      // library's folders: files of other libraries are left unresolved for their next scan.
      const auto users = statement::rows<std::pair<std::int64_t, std::string>>(
          conn, "SELECT id, folder FROM files WHERE cover_id = ?1 AND (?2 IS NULL OR library_id = ?2)",
          id_and<std::string>, job.id, resolver.library_);
      if (!users) return std::unexpected(users.error());
      for (const auto& [file_id, folder] : *users) {
        auto cover = resolver.folder(conn, folder);
        if (!cover) return std::unexpected(std::move(cover.error()));
        auto n = set_cover(conn, file_id, *cover, kCoverFolder);
        if (!n) return std::unexpected(std::move(n.error()));
        changes += static_cast<std::uint64_t>(*n);
      }
      if (resolver.library_) {
        const auto n = statement::execute(
            conn, "UPDATE files SET cover_id = NULL, cover_state = ?2 WHERE cover_id = ?1", job.id, kCoverUnresolved);
        if (!n) return std::unexpected(n.error());
        changes += static_cast<std::uint64_t>(*n);
      }
      if (auto r = statement::execute(conn, "DELETE FROM pack_covers WHERE id = ?1", job.id); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    if (auto c = statement::checked(tx->commit()); !c) return c;
  }
  return {};
}

std::expected<void, IndexError> read_covers(ks_sqlite::Connection& conn, const CoverWork& work, std::uint64_t& changes,
                                            CoverResolver& resolver) {
  const auto& files = work.unresolved;
  for (std::size_t start = 0; start < files.size(); start += kCoverChunk) {
    const auto count = std::min(kCoverChunk, files.size() - start);
    std::vector<std::optional<pictures::EmbeddedPicture>> found(count);
    // Only the keys stay: the thumbnail reads the bytes again, so a chunk of files with distinct
    // large covers does not hold them all.
    const auto read = parallel::for_each(count, [&](std::size_t i) {
      found[i] = meta::read_picture(files[start + i].path);
      if (found[i]) found[i] = without_bytes(*found[i]);
    });
    if (!read) return std::unexpected(IndexError::task_failed(read.error()));
    auto tx = statement::checked(ks_sqlite::Transaction::write(conn));
    if (!tx) return std::unexpected(tx.error());
    for (std::size_t i = 0; i < count; ++i) {
      const auto& file = files[start + i];
      if (found[i]) {
        auto id = resolver.embedded(conn, *found[i], file.path, file.folder);
        if (!id) return std::unexpected(std::move(id.error()));
        if (*id) {
          auto n = set_cover(conn, file.file_id, *id, kCoverEmbedded);
          if (!n) return std::unexpected(std::move(n.error()));
          changes += static_cast<std::uint64_t>(*n);
          continue;
        }
      }
      auto cover = resolver.folder(conn, file.folder);
      if (!cover) return std::unexpected(std::move(cover.error()));
      auto n = set_cover(conn, file.file_id, *cover, kCoverFolder);
      if (!n) return std::unexpected(std::move(n.error()));
      changes += static_cast<std::uint64_t>(*n);
    }
    if (auto c = statement::checked(tx->commit()); !c) return c;
    if (auto f = finish_thumbs(conn, resolver, changes); !f) return f;
  }

  if (!work.folder_derived.empty()) {
    auto tx = statement::checked(ks_sqlite::Transaction::write(conn));
    if (!tx) return std::unexpected(tx.error());
    // Files come in walk order, a folder's files together: its answer is asked for once.
    const std::string* last_folder = nullptr;
    std::optional<std::int64_t> last_cover;
    for (const auto& file : work.folder_derived) {
      if (last_folder == nullptr || *last_folder != file.folder) {
        auto cover = resolver.folder(conn, file.folder);
        if (!cover) return std::unexpected(std::move(cover.error()));
        last_folder = &file.folder;
        last_cover = *cover;
      }
      const auto& cover = last_cover;
      if (cover == file.cover_id) continue;
      const auto n = statement::execute(conn, "UPDATE files SET cover_id = ?2 WHERE id = ?1", file.file_id, cover);
      if (!n) return std::unexpected(n.error());
      changes += static_cast<std::uint64_t>(*n);
    }
    if (auto c = statement::checked(tx->commit()); !c) return c;
    if (auto f = finish_thumbs(conn, resolver, changes); !f) return f;
  }
  return {};
}

}  // namespace ks_index::scan
