#include "ks_index/scan/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "ks_core/log.hpp"
#include "ks_core/model.hpp"
#include "ks_core/text.hpp"
#include "ks_index/scan/parallel.hpp"
#include "ks_media/covers.hpp"

namespace ks_index::scan {
namespace {

namespace text = ks_core::text;

constexpr std::string_view kTarget = "ks_index::scan";

// Each folder task keeps at most this many folders open; deeper levels read their parents
// ahead and close them (see FolderWalk).
constexpr std::size_t kMaxOpenFolders = 10;
static_assert(kMaxOpenFolders >= 2, "the folder being read and the one being entered");
constexpr std::uint64_t kReportEvery = 256;
// A task adds its files to the shared counter this many at a time: one counter bumped by every
// thread for every file costs more than the walk's own work on it.
constexpr std::uint64_t kCountEvery = 32;
// The block one folder's entries are read into, as much as glibc's readdir reads at a time.
constexpr std::size_t kListingBytes = 32 * 1024;

// O_NOFOLLOW: a link swapped in after the listing is never entered. O_NONBLOCK: should a pipe
// take a folder's place, opening it cannot hang the task (O_DIRECTORY refuses it anyway).
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

using ks_core::text::ascii_lower;

bool ends_with_app(std::string_view name) noexcept {
  if (name.size() < 4) return false;
  const auto tail = name.substr(name.size() - 4);
  return tail[0] == '.' && ascii_lower(tail[1]) == 'a' && ascii_lower(tail[2]) == 'p' && ascii_lower(tail[3]) == 'p';
}

bool is_dot_or_dotdot(std::string_view name) noexcept { return name == "." || name == ".."; }

struct NameParts {
  std::string_view stem;  // valid UTF-8
  std::string_view ext;   // ASCII, as on disk
  bool ascii = false;     // the stem is ASCII, so NFC already
};

// The name rules of a sound file: an extension after a "." that is not the first character,
// valid UTF-8 and a sound format's; a valid UTF-8 stem (not empty, so not empty in NFC either).
// Looks at the bytes only, so it runs before the status call and allocates nothing.
std::optional<NameParts> sound_name(std::string_view name) noexcept {
  if (name.empty() || is_dot_or_dotdot(name)) return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const auto ext = name.substr(dot + 1);
  // Every sound format's extension is ASCII: one that is accepted is valid UTF-8 too.
  if (!ks_core::model::from_extension(ext)) return std::nullopt;
  const auto stem = name.substr(0, dot);
  const bool ascii = text::is_ascii(stem);
  if (!ascii && !text::is_valid_utf8(stem)) return std::nullopt;
  return NameParts{stem, ext, ascii};
}

// The stem as the found file's name: NFC.
std::string stem_text(const NameParts& parts) {
  return parts.ascii ? std::string(parts.stem) : text::to_nfc(parts.stem);
}

// A name the pack covers look at: a cover image's extension after a "." that is not the first
// character (".png" has no extension).
bool is_image_name(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return ks_index::covers::format_of_extension(name.substr(dot + 1)).has_value();
}

struct FileStat {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

FileStat file_stat(const struct stat& st) noexcept {
  return FileStat{st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
                  st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0};
}

// The status of a regular file in `dirfd`, judged by the entry itself: a link, pipe, device or
// socket gives nothing, so no such entry ever becomes a sound file that someone later opens.
std::optional<FileStat> regular_stat(int dirfd, const char* name) noexcept {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_stat(st);
}

std::optional<EntryKind> kind_of(int dirfd, const dirent64& d) noexcept {
  switch (d.d_type) {
    case DT_DIR: return EntryKind::folder;
    case DT_REG: return EntryKind::regular;
    case DT_LNK: return EntryKind::symlink;
    case DT_UNKNOWN: break;
    default: return EntryKind::other;
  }
  struct stat st {};
  if (::fstatat(dirfd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return EntryKind::folder;
  if (S_ISREG(st.st_mode)) return EntryKind::regular;
  if (S_ISLNK(st.st_mode)) return EntryKind::symlink;
  return EntryKind::other;
}

// The kind of a listed entry that is to be looked at, or nothing for "." and "..", entries
// whose status cannot be read and skipped ones.
std::optional<EntryKind> wanted_kind(int dirfd, const dirent64& d) noexcept {
  const std::string_view name = d.d_name;
  if (is_dot_or_dotdot(name) || (!name.empty() && name.front() == '.')) return std::nullopt;
  const auto kind = kind_of(dirfd, d);
  if (!kind || is_skipped(name, *kind)) return std::nullopt;
  return kind;
}

using Block = std::unique_ptr<char[]>;

// A folder's entries, read with getdents64 into a block that the walk lends and takes back:
// opendir would add a status call and a fresh 32 KiB allocation for every folder.
class Listing {
 public:
  Listing() = default;
  explicit Listing(Block block) noexcept : block_(std::move(block)) {}

  [[nodiscard]] bool active() const noexcept { return block_ != nullptr; }

  // The next entry of the folder open as `fd`; nullptr at the end of the listing or on a read
  // error (either way the listing is over).
  const dirent64* next(int fd) noexcept {
    for (;;) {
      while (pos_ >= end_) {
        if (over_) return nullptr;
        const auto n = ::getdents64(fd, block_.get(), kListingBytes);
        if (n <= 0) {
          over_ = true;
          return nullptr;
        }
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const auto* d = reinterpret_cast<const dirent64*>(block_.get() + pos_);
      pos_ += d->d_reclen;
      // An entry without an inode is a deleted one, which readdir skipped too.
      if (d->d_ino != 0) return d;
    }
  }

  // Ends the listing, giving its block back.
  Block release() noexcept {
    pos_ = end_ = 0;
    over_ = false;
    return std::move(block_);
  }

 private:
  Block block_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool over_ = false;
};

// A folder as the found files below it name it.
struct Place {
  std::string raw;     // bytes below the root, "/"-joined; "" for the root
  std::string text;    // the same, each component as lossy UTF-8 (not yet NFC)
  std::string folder;  // NFC of `text`: the `folder` of files found here
  bool ascii = true;   // `raw` is ASCII, so all three are the same bytes
};

Place child_place(const Place& parent, std::string_view name) {
  Place p;
  p.ascii = parent.ascii && text::is_ascii(name);
  const std::string name_text = p.ascii ? std::string(name) : text::from_lossy_utf8(name);
  if (parent.raw.empty()) {
    p.raw = name;
    p.text = name_text;
  } else {
    p.raw.reserve(parent.raw.size() + 1 + name.size());
    p.raw.append(parent.raw).append(1, '/').append(name);
    p.text.reserve(parent.text.size() + 1 + name_text.size());
    p.text.append(parent.text).append(1, '/').append(name_text);
  }
  p.folder = p.ascii ? p.text : text::to_nfc(p.text);
  return p;
}

// What the folder tasks share: the root (its open descriptor stays valid until all tasks have
// finished), the counter of files found inside folders and the progress receiver.
struct Shared {
  int root_fd = -1;
  std::string root_prefix;  // the root's bytes ending in "/"
  std::atomic<std::uint64_t> counter{0};
  ProgressSink& sink;
};

// A file's place in the sorted list: its key, its place in listing order, and the key's eight
// bytes that the sort is looking at.
struct SortKey {
  std::uint64_t word = 0;
  std::string_view rel;
  std::size_t index = 0;  // in listing order
};

// The eight bytes of `rel` from `depth` as a number that orders as the bytes do (unsigned,
// as std::string compares them), zeros past the end. A key holds no zero byte, so a key that is
// another's beginning sorts first.
std::uint64_t word_at(std::string_view rel, std::size_t depth) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    if (depth + 8 <= rel.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, rel.data() + depth, 8);
      return std::byteswap(w);
    }
  }
  unsigned char bytes[8] = {};
  if (depth < rel.size()) std::memcpy(bytes, rel.data() + depth, std::min<std::size_t>(8, rel.size() - depth));
  std::uint64_t w = 0;
  for (const unsigned char b : bytes) w = (w << 8) | b;
  return w;
}

// Sorts the keys by their bytes and equal keys by listing order: by their first eight bytes as
// numbers, then each run that shares them by the next eight, and so on. The folder names and word
// runs that a task's keys share are then read once per key, and most comparisons are between two
// numbers, not two strings. Runs wait on a list of their own, so the depth of the names never
// deepens the stack.
void sort_keys(std::vector<SortKey>& keys) {
  struct Run {
    std::size_t begin;
    std::size_t end;
    std::size_t depth;
  };
  std::vector<Run> runs{{0, keys.size(), 0}};
  while (!runs.empty()) {
    const Run run = runs.back();
    runs.pop_back();
    const auto first = keys.begin() + static_cast<std::ptrdiff_t>(run.begin);
    const auto last = keys.begin() + static_cast<std::ptrdiff_t>(run.end);
    bool same = true;
    for (auto it = first; it != last; ++it) {
      it->word = word_at(it->rel, run.depth);
      same = same && it->word == first->word;
    }
    // A run is in listing order, as the sort leaves equal words: eight bytes that all its keys
    // share (a folder's name) need no sort.
    if (!same) {
      std::sort(first, last, [](const SortKey& a, const SortKey& b) {
        return a.word != b.word ? a.word < b.word : a.index < b.index;
      });
    }
    // A run goes on to its next eight bytes while any of its keys does: one that ends exactly
    // here ("abcdefgh" beside "abcdefghi") then sorts first among them.
    for (std::size_t i = run.begin; i < run.end;) {
      bool goes_on = keys[i].rel.size() > run.depth + 8;
      std::size_t j = i + 1;
      for (; j < run.end && keys[j].word == keys[i].word; ++j) goes_on = goes_on || keys[j].rel.size() > run.depth + 8;
      if (j - i > 1 && goes_on) runs.push_back({i, j, run.depth + 8});
      i = j;
    }
  }
}

// One folder task's sound files, each kept as a few numbers and its bytes in one buffer while the
// task lists its folders. Once all are sorted by key, the found files are made in key order right
// into the joined list: the list's texts then lie in memory in the order the scanner reads and
// frees them, and the sort moves small records, not found files.
class TaskList {
 public:
  // A folder of the task, kept until the found files are made (the files point at it).
  const Place* add_place(Place place) {
    places_.push_back(std::make_unique<const Place>(std::move(place)));
    return places_.back().get();
  }

  // A sound file `name` (raw bytes, as listed) in the folder at `place`, with its name parts.
  void add(const Place* place, std::string_view name, const NameParts& parts, const FileStat& st) {
    Listed f{place, bytes_.size(), name.size(), 0, 0, 0, parts.ext.size(), st};
    bytes_.append(name);
    // The key is the NFC of the folder's text, "/", the stem and the extension. "/" and "." are
    // inert under NFC (they neither reorder nor compose with what stands beside them), so the
    // key is the folder's NFC and the stem's joined; the extension is ASCII, NFC already.
    f.key_at = bytes_.size();
    if (!place->folder.empty()) bytes_.append(place->folder).append(1, '/');
    const std::size_t stem_at = bytes_.size();
    if (parts.ascii) {
      bytes_.append(parts.stem);
    } else {
      bytes_.append(text::to_nfc(parts.stem));
    }
    f.stem_size = bytes_.size() - stem_at;
    bytes_.append(1, '.').append(parts.ext);
    f.key_size = bytes_.size() - f.key_at;
    listed_.push_back(f);
  }

  // Sorts the files by the bytes of their keys (unsigned, as std::string compares them: "a.wav"
  // before "a/y.wav"), equal keys in listing order.
  void sort() {
    std::vector<SortKey> keys;
    keys.reserve(listed_.size());
    for (std::size_t i = 0; i < listed_.size(); ++i) keys.push_back(SortKey{0, key_of(listed_[i]), i});
    sort_keys(keys);
    std::vector<Listed> sorted;
    sorted.reserve(listed_.size());
    for (const auto& key : keys) sorted.push_back(listed_[key.index]);
    listed_.swap(sorted);
  }

  // After sort(): the number of files, and the k-th file's key and found file. make() may run on
  // several threads at once; each text is made at its size in one allocation. `root_prefix`: the
  // root's bytes ending in "/".
  [[nodiscard]] std::size_t size() const noexcept { return listed_.size(); }
  [[nodiscard]] std::string_view key(std::size_t k) const noexcept { return key_of(listed_[k]); }
  [[nodiscard]] Found make(std::size_t k, std::string_view root_prefix) const {
    const Listed& f = listed_[k];
    const Place& place = *f.place;
    const auto name = std::string_view(bytes_).substr(f.name_at, f.name_size);
    const auto key = key_of(f);
    std::string path;
    path.reserve(root_prefix.size() + place.raw.size() + 1 + name.size());
    path.append(root_prefix);
    if (!place.raw.empty()) path.append(place.raw).append(1, '/');
    path.append(name);
    const auto stem_at = key.size() - f.ext_size - 1 - f.stem_size;
    return Found{std::move(path),
                 std::string(key),
                 place.folder,
                 std::string(key.substr(stem_at, f.stem_size)),
                 ascii_lower(key.substr(key.size() - f.ext_size)),
                 f.st.size,
                 f.st.mtime};
  }

 private:
  struct Listed {
    const Place* place;
    std::size_t name_at;  // the raw name in bytes_
    std::size_t name_size;
    std::size_t key_at;  // the key in bytes_: the folder, "/", the stem's NFC, ".", the extension
    std::size_t key_size;
    std::size_t stem_size;
    std::size_t ext_size;
    FileStat st;
  };

  [[nodiscard]] std::string_view key_of(const Listed& f) const noexcept {
    return std::string_view(bytes_).substr(f.key_at, f.key_size);
  }

  std::vector<std::unique_ptr<const Place>> places_;
  std::vector<Listed> listed_;  // in listing order, then in key order from sort()
  std::string bytes_;           // the names and keys of listed_
};

// Adds the file `name` listed in the folder open as `dirfd` (at `place`) to `out` when it is a
// sound file; false when it is not.
bool add_found(int dirfd, const Place* place, std::string_view name, TaskList& out) {
  const auto parts = sound_name(name);
  if (!parts) return false;
  // d_name is NUL-terminated, and `name` is always one.
  const auto st = regular_stat(dirfd, name.data());
  if (!st) return false;
  out.add(place, name, *parts, *st);
  return true;
}

// Walks one top-level folder depth first, in listing order, with at most kMaxOpenFolders open.
// When a deeper folder must be entered and the cap is reached, the oldest open folder is read
// to its end (its files taken, its sub-folders remembered) and closed; when the walk comes back
// to it and has a remembered sub-folder to enter, it is opened again from the root, one
// component at a time, so no path length limit applies.
class FolderWalk {
 public:
  // With `images`, the cover images of each folder listed to its end are kept there.
  FolderWalk(Shared& shared, TaskList& out, FolderImages* images) : shared_(shared), out_(out), images_(images) {}
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;
  ~FolderWalk() {
    for (auto& f : stack_) close(f);
  }

  void run(const std::string& top_name) {
    enter(top_name);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.listing.active()) {
        const dirent64* d = f.listing.next(f.fd);
        if (d == nullptr) {
          keep_images(f);
          close(f);
          continue;
        }
        const auto kind = wanted_kind(f.fd, *d);
        if (kind == EntryKind::folder) {
          enter(std::string(d->d_name));  // may grow the stack: `f` is not used after this
        } else if (kind == EntryKind::regular) {
          take_regular(f, d->d_name);
        }
        continue;
      }
      if (f.next < f.folders.size()) {
        enter(std::move(f.folders[f.next++]));
        continue;
      }
      close(f);
      stack_.pop_back();
    }
    add_to_counter();
  }

 private:
  struct Frame {
    const Place* place = nullptr;      // kept by the task's list
    int fd = -1;                       // while the listing is read, or the folder opened again after it
    Listing listing;                   // active while the listing is being read
    std::vector<std::string> folders;  // sub-folders read ahead before the listing was closed
    std::size_t next = 0;              // the next of `folders` to enter
    std::vector<std::string> images;   // cover images seen so far in the listing
  };

  void enter(std::string name) {
    if (!stack_.empty() && stack_.back().fd < 0 && !reopen(stack_.back())) {
      stack_.back().folders.clear();  // gone or no longer listable: its sub-folders too
      return;
    }
    while (open_ >= kMaxOpenFolders && drain_oldest()) {}
    const int parent_fd = stack_.empty() ? shared_.root_fd : stack_.back().fd;
    const Place* place =
        out_.add_place(stack_.empty() ? child_place(Place{}, name) : child_place(*stack_.back().place, name));
    stack_.reserve(stack_.size() + 1);  // the push below then cannot throw and leak the descriptor
    Block block = take_block();
    const int fd = ::openat(parent_fd, name.c_str(), kFolderFlags);
    if (fd < 0) {
      spare_.push_back(std::move(block));  // room for it: take_block took it from there or reserved it
      return;
    }
    ++open_;
    stack_.push_back(Frame{place, fd, Listing(std::move(block)), {}, 0, {}});
  }

  // A block for a listing: one given back by a closed folder, or a new one. Leaves room in
  // `spare_` to give it back without allocating.
  Block take_block() {
    if (!spare_.empty()) {
      Block b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    spare_.reserve(spare_.size() + stack_.size() + 1);
    return std::make_unique_for_overwrite<char[]>(kListingBytes);
  }

  // No name is both a sound file's and a cover image's, so a sound file is not looked at again.
  void take_regular(Frame& f, const char* name) {
    if (add_found(f.fd, f.place, name, out_)) {
      if (++pending_ == kCountEvery) add_to_counter();
    } else if (images_ != nullptr && is_image_name(name)) {
      f.images.emplace_back(name);
    }
  }

  // Adds the files not yet counted to the shared counter, reporting each multiple of
  // kReportEvery it passes. The tasks' additions cover the counts one after another without
  // overlap, so each multiple is reported once.
  void add_to_counter() {
    if (pending_ == 0) return;
    const auto before = shared_.counter.fetch_add(pending_, std::memory_order_relaxed);
    const auto after = before + pending_;
    pending_ = 0;
    for (auto n = (before / kReportEvery + 1) * kReportEvery; n <= after; n += kReportEvery)
      shared_.sink.report(Progress{ScanPhase::Walk, n, 0, std::nullopt});
  }

  // The listing of `f` has ended: its images are what the pack covers will choose from.
  void keep_images(Frame& f) {
    if (images_ == nullptr || f.place->raw != f.place->folder) return;
    (*images_)[f.place->folder] = std::move(f.images);
  }

  // Closes the lowest open folder below the top one, reading the rest of its listing first.
  // False when there is none (cannot happen while the top one is open and the cap is >= 2).
  bool drain_oldest() {
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      Frame& f = stack_[i];
      if (f.fd < 0) continue;
      if (f.listing.active()) {
        while (const dirent64* d = f.listing.next(f.fd)) {
          const auto kind = wanted_kind(f.fd, *d);
          if (kind == EntryKind::folder) {
            f.folders.emplace_back(d->d_name);
          } else if (kind == EntryKind::regular) {
            take_regular(f, d->d_name);
          }
        }
        keep_images(f);
      }
      close(f);
      return true;
    }
    return false;
  }

  // Opens a read-ahead folder again, component by component from the root. Only the top frame
  // is ever reopened, and then nothing below it is open, so this holds at most two descriptors.
  bool reopen(Frame& f) {
    int cur = shared_.root_fd;
    std::size_t pos = 0;
    while (true) {
      const std::string& raw = f.place->raw;
      const auto slash = raw.find('/', pos);
      const std::string part = raw.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      const int next = ::openat(cur, part.c_str(), kFolderFlags);
      if (cur != shared_.root_fd) ::close(cur);
      if (next < 0) return false;
      cur = next;
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    f.fd = cur;
    ++open_;
    return true;
  }

  // Closes the folder's descriptor and ends its listing; the block goes back to `spare_`, which
  // has room for it (take_block saw to that), so this cannot throw.
  void close(Frame& f) noexcept {
    if (f.listing.active()) spare_.push_back(f.listing.release());
    if (f.fd >= 0) {
      ::close(f.fd);
      --open_;
    }
    f.fd = -1;
  }

  Shared& shared_;
  TaskList& out_;
  FolderImages* images_;
  std::vector<Frame> stack_;
  std::vector<Block> spare_;   // blocks of listings that have ended, for the next folder
  std::size_t open_ = 0;       // frames with fd >= 0; always the top ones of the stack
  std::uint64_t pending_ = 0;  // files found and not yet added to the shared counter
};

// The root's descriptor, closed when the walk is over.
class RootFd {
 public:
  explicit RootFd(int fd) noexcept : fd_(fd) {}
  RootFd(const RootFd&) = delete;
  RootFd& operator=(const RootFd&) = delete;
  ~RootFd() { ::close(fd_); }

 private:
  int fd_;
};

// The lists, each sorted by rel_path, merged into one: the same as a stable sort of their
// concatenation (equal keys keep the order of the lists).
std::vector<Found> merge_sorted(const std::vector<TaskList>& lists, std::string_view root_prefix) {
  std::size_t total = 0;
  for (const auto& list : lists) total += list.size();
  std::vector<Found> result;
  result.reserve(total);
  struct Head {
    std::size_t list;
    std::size_t pos;
  };
  // A min-heap on (key, list index): std heaps keep the largest on top, hence "greater".
  const auto after = [&](const Head& a, const Head& b) {
    const int order = lists[a.list].key(a.pos).compare(lists[b.list].key(b.pos));
    return order != 0 ? order > 0 : a.list > b.list;
  };
  std::vector<Head> heap;
  for (std::size_t i = 0; i < lists.size(); ++i)
    if (lists[i].size() != 0) heap.push_back({i, 0});
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    Head& h = heap.back();
    result.push_back(lists[h.list].make(h.pos, root_prefix));
    if (++h.pos < lists[h.list].size()) {
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
  return result;
}

// The key of a top-level folder's files up to its first "/": every key of a folder task has it.
std::string_view top_prefix(std::string_view key) { return key.substr(0, key.find('/') + 1); }

// merge_sorted's list without the heap, when the folder tasks' keys cannot interleave: each
// task's keys all begin with its folder's name and "/", so lists of distinct prefixes cover
// disjoint ranges, and a root file's key (no "/") falls between ranges, never inside one. The
// pieces (each task's list, each root file) ordered by their first key are then the sorted list,
// made in place in parallel. Nothing when two tasks' folder names compose to the same text
// (their keys may interleave): the heap merge decides then.
std::expected<std::optional<std::vector<Found>>, IndexError> concatenate_disjoint(std::vector<TaskList>& lists,
                                                                                  std::string_view root_prefix) {
  struct Piece {
    std::size_t list;
    std::size_t pos;
    std::size_t count;
    bool task;  // a folder task's whole list, not a root file
  };
  std::vector<Piece> pieces;
  const std::size_t tasks = lists.empty() ? 0 : lists.size() - 1;  // the last list is the root's files
  for (std::size_t i = 0; i < tasks; ++i)
    if (lists[i].size() != 0) pieces.push_back({i, 0, lists[i].size(), true});
  if (!lists.empty())
    for (std::size_t j = 0; j < lists.back().size(); ++j) pieces.push_back({tasks, j, 1, false});
  const auto first = [&](const Piece& p) { return lists[p.list].key(p.pos); };
  std::ranges::stable_sort(pieces, [&](const Piece& a, const Piece& b) { return first(a) < first(b); });
  // Two tasks of one prefix would sort next to each other: nothing else starts with it.
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    if (pieces[k - 1].task && pieces[k].task && top_prefix(first(pieces[k - 1])) == top_prefix(first(pieces[k])))
      return std::optional<std::vector<Found>>();
  }
  std::vector<std::size_t> offsets(pieces.size());
  std::size_t total = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    offsets[k] = total;
    total += pieces[k].count;
  }
  std::vector<Found> result(total);
  const auto made = parallel::for_each(pieces.size(), [&](std::size_t k) {
    const auto& p = pieces[k];
    auto& list = lists[p.list];
    for (std::size_t i = 0; i < p.count; ++i) result[offsets[k] + i] = list.make(p.pos + i, root_prefix);
    if (p.task) list = TaskList{};  // freed here, in parallel, rather than all on the calling thread
  });
  if (!made) return std::unexpected(IndexError::task_failed(made.error()));
  return std::optional<std::vector<Found>>(std::move(result));
}

std::expected<std::vector<Found>, IndexError> walk_root(const std::filesystem::path& root, ProgressSink& sink,
                                                        FolderImages* images) {
  const std::string& root_bytes = root.native();
  if (root_bytes.empty() || root_bytes.find('\0') != std::string::npos) return {};
  // The root itself may be reached through a link; everything below it is judged as it is.
  const int fd = ::open(root_bytes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  const RootFd root_fd(fd);

  Shared shared{fd, root_bytes, {}, sink};
  if (shared.root_prefix.back() != '/') shared.root_prefix += '/';

  std::vector<std::string> folders;
  TaskList top_files;
  const Place* top = top_files.add_place(Place{});
  std::vector<std::string> top_images;
  Listing listing(std::make_unique_for_overwrite<char[]>(kListingBytes));
  while (const dirent64* d = listing.next(fd)) {
    const auto kind = wanted_kind(fd, *d);
    if (kind == EntryKind::folder) {
      folders.emplace_back(d->d_name);
    } else if (kind == EntryKind::regular) {
      // Files directly in the root do not move the shared counter.
      if (!add_found(fd, top, d->d_name, top_files) && images != nullptr && is_image_name(d->d_name))
        top_images.emplace_back(d->d_name);
    }
  }

  std::vector<TaskList> per_folder(folders.size());
  std::vector<FolderImages> per_folder_images(images != nullptr ? folders.size() : 0);
  // One task per top-level folder, so one large pack cannot hold up the others behind it.
  // A folder task that fails (out of memory, in practice) fails the listing: a folder listed in
  // part would make the scanner take the rest of its files for vanished.
  const auto listed = parallel::for_each(folders.size(), [&](std::size_t i) {
    FolderWalk(shared, per_folder[i], images != nullptr ? &per_folder_images[i] : nullptr).run(folders[i]);
    per_folder[i].sort();
  });
  if (!listed) return std::unexpected(IndexError::task_failed(listed.error()));

  if (images != nullptr) {
    (*images)[std::string()] = std::move(top_images);
    for (auto& task : per_folder_images) images->merge(task);
  }
  top_files.sort();
  per_folder.push_back(std::move(top_files));
  auto joined = concatenate_disjoint(per_folder, shared.root_prefix);
  if (!joined) return std::unexpected(std::move(joined.error()));
  if (*joined) return std::move(**joined);
  return merge_sorted(per_folder, shared.root_prefix);
}

}  // namespace

bool is_skipped(std::string_view name, EntryKind kind) noexcept {
  // Only ASCII bytes are looked at, so raw bytes and their lossy text answer alike.
  if (!name.empty() && name.front() == '.') return true;
  if (kind == EntryKind::folder) return ends_with_app(name);
  return kind == EntryKind::symlink;
}

std::optional<Found> to_found(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  const std::string file_name = path.filename().native();
  const auto parts = sound_name(file_name);
  if (!parts) return std::nullopt;

  auto it = path.begin();
  for (const auto& component : root) {
    if (component.empty()) continue;  // a trailing separator
    if (it == path.end() || it->native() != component.native()) return std::nullopt;
    ++it;
  }
  std::string rel;
  std::string folder_text;
  for (; it != path.end(); ++it) {
    if (it->empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += text::from_lossy_utf8(it->native());
  }
  if (rel.empty()) return std::nullopt;  // the root itself
  const auto last_slash = rel.rfind('/');
  if (last_slash != std::string::npos) folder_text = rel.substr(0, last_slash);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto fs = file_stat(st);

  Found f;
  f.path = path.native();
  f.rel_path = text::to_nfc(rel);
  f.folder = text::to_nfc(folder_text);
  f.name = stem_text(*parts);
  f.ext = ascii_lower(parts->ext);
  f.size = fs.size;
  f.mtime = fs.mtime;
  return f;
}

std::expected<std::vector<Found>, IndexError> walk_checked(const std::filesystem::path& root, ProgressSink& sink,
                                                           FolderImages* images) {
  std::expected<std::vector<Found>, IndexError> found;
  if (images != nullptr) images->clear();
  try {
    found = walk_root(root, sink, images);
    if (!found) return found;
    const auto n = static_cast<std::uint64_t>(found->size());
    sink.report(Progress{ScanPhase::Walk, n, n, std::nullopt});
  } catch (const std::exception& e) {
    return std::unexpected(IndexError::task_failed(e.what()));
  }
  return found;
}

std::vector<Found> walk(const std::filesystem::path& root, ProgressSink& sink) {
  auto found = walk_checked(root, sink);
  if (found) return std::move(*found);
  ks_core::log::warn(kTarget, "библиотека просмотрена не до конца",
                     {{"root", root}, {"error", found.error().display()}});
  return {};
}

}  // namespace ks_index::scan
