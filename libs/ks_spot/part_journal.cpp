#include "ks_spot/part_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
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

// "{dev} {ino} {hex path}" per line.
using Recorded = Journal::Entry;
std::vector<Recorded> read_file(const fs::path& file) {
  std::vector<Recorded> out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const auto a = line.find(' ');
    const auto b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    Recorded r;
    auto path = unhex(std::string_view(line).substr(b + 1));
    if (!number(std::string_view(line).substr(0, a), r.id.dev) ||
        !number(std::string_view(line).substr(a + 1, b - a - 1), r.id.ino) || !path || path->empty())
      continue;
    r.path = std::move(*path);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Journal::Journal(fs::path file) : file_(std::move(file)) {}

Journal::~Journal() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Journal::open_lock_locked() {
  if (lock_tried_) return;
  lock_tried_ = true;
  fs::path lock = file_;
  lock += ".lock";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (lock_fd_ >= 0 && lock_byte(lock_fd_, F_RDLCK, kAliveByte, true)) return;
  // Recording goes on without the lock, as a lone copy of the program needs none.
  ks_core::log::warn(kTarget, "журнал недописанных файлов без блокировки",
                     {{"path", lock}, {"error", std::error_code(errno, std::generic_category()).message()}});
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

void Journal::write_locked(const std::vector<Entry>& list) {
  std::string text;
  for (const auto& e : list) text += fmt::format("{} {} {}\n", e.id.dev, e.id.ino, hex(e.path.native()));
  if (auto written = durable::replace(file_, text, 0600); !written)
    ks_core::log::warn(kTarget, "журнал недописанных файлов не записан",
                       {{"path", written.error().path}, {"error", written.error().error.message()}});
}

void Journal::add(const fs::path& path, durable::FileId id) {
  const std::lock_guard lock(mutex_);
  open_lock_locked();
  entries_.push_back({path, id});
  const Writing writing(lock_fd_);
  auto list = read_file(file_);
  std::erase_if(list, [&](const Entry& e) { return e.id == id; });  // an inode reused since
  list.push_back({path, id});
  write_locked(list);
}

void Journal::remove(durable::FileId id) {
  const std::lock_guard lock(mutex_);
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
  if (entries_.size() == before) return;
  open_lock_locked();
  const Writing writing(lock_fd_);
  auto list = read_file(file_);
  std::erase_if(list, [&](const Entry& e) { return e.id == id; });
  write_locked(list);
}

std::size_t Journal::sweep() {
  const std::lock_guard lock(mutex_);
  open_lock_locked();
  if (lock_fd_ >= 0 && !lock_byte(lock_fd_, F_WRLCK, kAliveByte, false)) {
    ks_core::log::info(kTarget, "журнал недописанных файлов ведёт другая копия программы", {{"path", file_}});
    return 0;
  }
  std::size_t removed = 0;
  std::vector<Entry> kept;
  {
    const Writing writing(lock_fd_);
    for (auto& r : read_file(file_)) {
      const auto ours = [&](const Entry& e) { return e.id == r.id; };
      if (std::any_of(entries_.begin(), entries_.end(), ours)) continue;  // written back below
      const fs::path folder = r.path.has_parent_path() ? r.path.parent_path() : fs::path(".");
      const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) {
        kept.push_back({std::move(r.path), r.id});
        continue;
      }
      const std::string name = r.path.filename().native();
      if (durable::regular_file_at(dir, name.c_str()) == r.id) {
        if (::unlinkat(dir, name.c_str(), 0) == 0) {
          ++removed;
          ks_core::log::info(kTarget, "убран недописанный файл прошлого запуска", {{"path", r.path}});
        } else {
          ks_core::log::warn(kTarget, "недописанный файл прошлого запуска не удалён",
                             {{"path", r.path}, {"error", std::error_code(errno, std::generic_category()).message()}});
          kept.push_back({std::move(r.path), r.id});
        }
      }
      ::close(dir);
    }
    kept.insert(kept.end(), entries_.begin(), entries_.end());
    write_locked(kept);
  }
  if (lock_fd_ >= 0) (void)lock_byte(lock_fd_, F_RDLCK, kAliveByte, false);
  return removed;
}

Journal* install(Journal* journal) noexcept { return g_journal.exchange(journal); }

Journal* installed() noexcept { return g_journal.load(); }

}  // namespace ks_spot::part_journal
