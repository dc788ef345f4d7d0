#include "ks_spot/part_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "ks_core/log.hpp"

namespace ks_spot::part_journal {
namespace {

namespace fs = std::filesystem;
namespace durable = ks_core::durable_file;

constexpr std::string_view kTarget = "ks_spot::part_journal";

std::atomic<Journal*> g_journal{nullptr};

// Paths may hold any byte but NUL, a newline too: written as hex.
std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (ec != std::errc{} || end != text.data() + i + 2 || value == 0) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

template <typename T>
bool number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Byte 0 of the lock file: shared by every running journal, taken alone by a sweep. Byte 1:
// exclusive around a read, merge and write of the journal file. Open-file-description locks, so
// that two journals of one process (the tests' two "runs") exclude each other as two processes do.
constexpr ::off_t kAliveByte = 0, kWritingByte = 1;

bool lock_byte(int fd, short type, ::off_t byte, bool wait) {
  struct ::flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0)
    if (errno != EINTR || !wait) return false;
  return true;
}

// The exclusive lock for one change; no lock when the lock file would not open.
struct Writing {
  int fd;
  explicit Writing(int lock_fd) : fd(lock_fd) {
    if (fd >= 0 && !lock_byte(fd, F_WRLCK, kWritingByte, true)) fd = -1;
  }
  ~Writing() {
    if (fd >= 0) (void)lock_byte(fd, F_UNLCK, kWritingByte, false);
  }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
};

// "{dev} {ino} {hex path}" per line. Nothing when the file is there but will not read: writing
// back over it would lose every record in it.
using Recorded = Journal::Entry;
std::optional<std::vector<Recorded>> read_file(const fs::path& file) {
  std::vector<Recorded> out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ::ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto a = line.find(' ');
    const auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    Recorded r;
    auto path = unhex(line.substr(b + 1));
    if (!number(line.substr(0, a), r.id.dev) || !number(line.substr(a + 1, b - a - 1), r.id.ino) || !path ||
        path->empty())
      continue;
    r.path = std::move(*path);
    out.push_back(std::move(r));
  }
  return out;
}

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// read_file, saying at WARN when the file would not read.
std::optional<std::vector<Recorded>> read_or_warn(const fs::path& file) {
  auto recorded = read_file(file);
  if (!recorded)
    ks_core::log::warn(kTarget, "журнал недописанных файлов не прочитан", {{"path", file}, {"error", errno_text()}});
  return recorded;
}

bool holds(const std::vector<Recorded>& list, durable::FileId id) {
  return std::any_of(list.begin(), list.end(), [&](const Recorded& e) { return e.id == id; });
}

}  // namespace

Journal::Journal(fs::path file) : file_(std::move(file)) {
  // This copy is known to be running from the start on, recording or not: another copy's start
  // leaves the shared folders alone meanwhile.
  const std::lock_guard lock(mutex_);
  open_lock_locked();
}

Journal::~Journal() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Journal::open_lock_locked() {
  if (lock_fd_ >= 0) return;
  fs::path lock = file_;
  lock += ".lock";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  // A sweep holds the lock alone only while it reads the journal, so this wait is short.
  if (lock_fd_ >= 0 && lock_byte(lock_fd_, F_RDLCK, kAliveByte, true)) return;
  // Recording goes on without the lock, and it is tried again at the next change.
  if (!lock_warned_)
    ks_core::log::warn(kTarget, "журнал недописанных файлов без блокировки", {{"path", lock}, {"error", errno_text()}});
  lock_warned_ = true;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

void Journal::write_merged_locked(const std::vector<Entry>& recorded, std::span<const Entry> also) {
  std::vector<Entry> list;
  for (const auto& e : recorded)
    if (!holds(entries_, e.id) && !holds(list, e.id)) list.push_back(e);
  for (const auto& e : also)
    if (!holds(entries_, e.id) && !holds(list, e.id)) list.push_back(e);
  list.insert(list.end(), entries_.begin(), entries_.end());
  std::string text;
  for (const auto& e : list) text += fmt::format("{} {} {}\n", e.id.dev, e.id.ino, hex(e.path.native()));
  if (auto written = durable::replace(file_, text, 0600); !written)
    ks_core::log::warn(kTarget, "журнал недописанных файлов не записан",
                       {{"path", written.error().path}, {"error", written.error().error.message()}});
}

void Journal::change_locked(std::optional<durable::FileId> dropped) {
  open_lock_locked();
  const Writing writing(lock_fd_);
  auto recorded = read_or_warn(file_);
  if (!recorded) return;
  if (dropped) std::erase_if(*recorded, [&](const Entry& e) { return e.id == *dropped; });
  write_merged_locked(*recorded, {});
}

void Journal::add(const fs::path& path, durable::FileId id) {
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });  // an inode reused since
  entries_.push_back({path, id});
  change_locked(std::nullopt);
}

void Journal::remove(durable::FileId id) {
  const std::lock_guard lock(mutex_);
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
  if (entries_.size() == before) return;
  change_locked(id);
}

std::optional<std::size_t> Journal::sweep() {
  const std::lock_guard lock(mutex_);
  open_lock_locked();
  // Without the lock nothing tells whether another copy runs: nothing is removed.
  if (lock_fd_ < 0) return std::nullopt;
  if (!lock_byte(lock_fd_, F_WRLCK, kAliveByte, false)) {
    ks_core::log::info(kTarget, "журнал недописанных файлов ведёт другая копия программы", {{"path", file_}});
    return std::nullopt;
  }
  // The records of the copies that ended are read while this one runs alone; then the lock is
  // shared again at once (a copy starting meanwhile waits only for the read), and the removal,
  // which may wait on a slow mount, holds no lock.
  std::optional<std::vector<Entry>> left;
  {
    struct Shared {
      int fd;
      ~Shared() { (void)lock_byte(fd, F_RDLCK, kAliveByte, false); }
    } const shared{lock_fd_};
    const Writing writing(lock_fd_);
    left = read_or_warn(file_);
  }
  if (!left) return 0;
  std::erase_if(*left, [&](const Entry& e) { return holds(entries_, e.id); });

  std::size_t removed = 0;
  std::vector<Entry> kept;
  for (auto& r : *left) {
    const fs::path folder = r.path.has_parent_path() ? r.path.parent_path() : fs::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {  // a drive not mounted: for a later start
      kept.push_back(r);
      continue;
    }
    const std::string name = r.path.filename().native();
    struct ::stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) kept.push_back(r);  // not known to be gone
    } else if (S_ISREG(st.st_mode) && durable::id_of(st) == r.id) {
      if (::unlinkat(dir, name.c_str(), 0) == 0) {
        ++removed;
        ks_core::log::info(kTarget, "убран недописанный файл прошлого запуска", {{"path", r.path}});
      } else {
        ks_core::log::warn(kTarget, "недописанный файл прошлого запуска не удалён",
                           {{"path", r.path}, {"error", errno_text()}});
        kept.push_back(r);
      }
    }
    ::close(dir);
  }

  // Written back: what other copies recorded meanwhile, what is kept, and this copy's own.
  const Writing writing(lock_fd_);
  auto now = read_or_warn(file_);
  if (!now) return removed;
  std::erase_if(*now, [&](const Entry& e) {
    return std::any_of(left->begin(), left->end(), [&](const Entry& l) { return l.id == e.id && l.path == e.path; });
  });
  write_merged_locked(*now, kept);
  return removed;
}

Journal* install(Journal* journal) noexcept { return g_journal.exchange(journal); }

Journal* installed() noexcept { return g_journal.load(); }

}  // namespace ks_spot::part_journal
