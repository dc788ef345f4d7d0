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

// "{dev} {ino} {hex path}" per line.
struct Recorded {
  fs::path path;
  durable::FileId id;
};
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

void Journal::write_locked() {
  std::string text;
  for (const auto& e : entries_) text += fmt::format("{} {} {}\n", e.id.dev, e.id.ino, hex(e.path.native()));
  if (auto written = durable::replace(file_, text, 0600); !written)
    ks_core::log::warn(kTarget, "журнал недописанных файлов не записан",
                       {{"path", written.error().path}, {"error", written.error().error.message()}});
}

void Journal::add(const fs::path& path, durable::FileId id) {
  const std::lock_guard lock(mutex_);
  entries_.push_back({path, id});
  write_locked();
}

void Journal::remove(durable::FileId id) {
  const std::lock_guard lock(mutex_);
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
  if (entries_.size() != before) write_locked();
}

std::size_t Journal::sweep() {
  const std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  for (const auto& r : read_file(file_)) {
    if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == r.id; })) continue;
    const fs::path folder = r.path.has_parent_path() ? r.path.parent_path() : fs::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    if (durable::unlink_if(dir, r.path.filename().c_str(), r.id)) {
      ++removed;
      ks_core::log::info(kTarget, "убран недописанный файл прошлого запуска", {{"path", r.path}});
    }
    ::close(dir);
  }
  write_locked();
  return removed;
}

Journal* install(Journal* journal) noexcept { return g_journal.exchange(journal); }

Journal* installed() noexcept { return g_journal.load(); }

}  // namespace ks_spot::part_journal
