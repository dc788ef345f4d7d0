#include "ks_spot/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ks_core/source_processing.hpp"
#include "ks_core/text.hpp"
#include "ks_spot/naming.hpp"
#include "ks_spot/no_replace.hpp"
#include "ks_spot/part_file.hpp"
#include "ks_spot/render.hpp"

namespace ks_spot::export_ {
namespace {

namespace fs = std::filesystem;
using ks_core::text::path_text;

// Where no session sets a cursor, the clip is put far enough in that the session start never
// cuts a head handle.
constexpr std::uint64_t kCursor = std::uint64_t{1} << 40;

bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

std::expected<void, SpotError> require_folder(const fs::path& folder) {
  std::error_code ec;
  if (has_nul(folder) || !fs::is_directory(folder, ec))
    return std::unexpected(SpotError::io(fmt::format("нет папки {}", path_text(folder))));
  return {};
}

// The extension of a file name: the text after its last dot, none for a name without one or
// with its only dot in front.
std::string extension_of(const fs::path& file) {
  const std::string name = path_text(file.filename());
  if (name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

SampleFormat format_for(std::uint16_t bit_depth) {
  if (bit_depth >= 1 && bit_depth <= 16) return SampleFormat::pcm16;
  if (bit_depth >= 17 && bit_depth <= 24) return SampleFormat::pcm24;
  return SampleFormat::float32;
}

std::string temporary_folder_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format(".ks-export-{}-{}", ::getpid(), nanos < 0 ? 0 : nanos);
}

// The temporary render folder inside the held export folder: removed when it goes out of scope
// if it is empty (a render removes its own files; nothing else's is ever removed with it).
struct TemporaryFolder {
  int parent;
  std::string name;
  ~TemporaryFolder() { (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR); }
};

struct FreePath {
  fs::path path;
  std::uint32_t number = 0;
};

// next_free_with_ext, numbers above `after` only.
std::expected<FreePath, SpotError> first_free(const fs::path& folder, std::string_view name, std::string_view ext,
                                              std::uint32_t after) {
  const std::string stem = naming::sanitize_stem(name);
  while (ext.starts_with('.')) ext.remove_prefix(1);
  const std::string extension = ext.empty() ? std::string("wav") : ks_core::text::ascii_lower(ext);
  const std::uint32_t highest = std::max(naming::highest_index_any_extension(folder, stem), after);
  for (std::uint64_t n = std::uint64_t{highest} + 1; n <= naming::kLastIndex; ++n) {
    auto final_path = folder / naming::final_name(stem, static_cast<std::uint32_t>(n), extension);
    if (!naming::name_taken(final_path) && !naming::name_taken(naming::part_path(final_path)))
      return FreePath{std::move(final_path), static_cast<std::uint32_t>(n)};
  }
  return std::unexpected(SpotError::io(
      fmt::format("в папке {} уже есть «{}» под номером {}", path_text(folder), stem, naming::kLastIndex)));
}

std::error_code last_error() { return {errno, std::system_category()}; }

// Copies what is left of `in` (`size` bytes as its status gave them) to `out`: in the kernel
// where the file system allows, else by plain reads and writes from where that stopped. Some file
// systems answer the kernel copy with 0 before the end, so only a read tells the end; a source
// that ends short of `size` (cut while it was copied) is an error, never a short copy.
std::error_code copy_bytes(int in, int out, ::off_t size) {
  ::off_t done = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return last_error();
    break;
  }
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return done < size ? std::make_error_code(std::errc::io_error) : std::error_code{};
    done += n;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      written += w;
    }
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the source as playback does: a FIFO or a device under its name opens at once instead of
// waiting for a writer, and is refused by its descriptor (not_supported) before anything is read.
// A link is followed, as playback follows it: libraries often hold linked sounds, and the file
// read is the user's own catalogued sound, not a name in a folder others write.
std::error_code open_source(const fs::path& source, Fd& in, struct stat& st) {
  if (has_nul(source)) return std::make_error_code(std::errc::invalid_argument);
  in.fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in.fd < 0) return last_error();
  if (::fstat(in.fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::not_supported);
  const int flags = ::fcntl(in.fd, F_GETFL);
  if (flags < 0 || ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  return {};
}

SpotError io_at(const fs::path& path, const std::error_code& ec) {
  return SpotError::io(fmt::format("{}: {}", path_text(path), ec.message()));
}

}  // namespace

std::expected<fs::path, SpotError> next_free_with_ext(const fs::path& folder, std::string_view name,
                                                      std::string_view ext) {
  auto free = first_free(folder, name, ext, 0);
  if (!free) return std::unexpected(free.error());
  return std::move(free->path);
}

std::expected<void, SpotError> claim(const fs::path& from, const fs::path& to) {
  if (auto moved = no_replace::move_durably(from, to); !moved)
    return std::unexpected(SpotError::io(fmt::format("{}: {}", path_text(to), moved.error().message())));
  return {};
}

std::expected<fs::path, SpotError> copy_to(const fs::path& source, const fs::path& folder) {
  if (auto ok = require_folder(folder); !ok) return std::unexpected(ok.error());
  std::string name = path_text(source.filename());
  if (name.empty()) name = "sound";
  const std::string ext = extension_of(source);
  const auto source_error = [&](const std::error_code& ec) {
    return std::unexpected(SpotError::io(fmt::format("{}: {}", path_text(source), ec.message())));
  };

  // The source first: a missing one creates nothing.
  Fd in;
  struct stat st{};
  if (const auto ec = open_source(source, in, st)) return source_error(ec);

  auto dir = part_file::Folder::open_chosen(folder);
  if (!dir) return std::unexpected(SpotError::io(fmt::format("{}: {}", path_text(folder), dir.error().message())));
  // The copy is made in a file created for it alone; a name taken meanwhile moves on to the next.
  std::optional<part_file::PartFile> part;
  fs::path final_path;
  for (std::uint32_t after = 0; !part;) {
    auto free = first_free(folder, name, ext, after);
    if (!free) return std::unexpected(free.error());
    auto made = part_file::PartFile::create(*dir, naming::part_path(free->path).filename().native(), 0600);
    if (!made && made.error() != std::errc::file_exists) return source_error(made.error());
    if (made) part.emplace(std::move(*made)), final_path = std::move(free->path);
    else after = free->number;
  }
  std::error_code ec = copy_bytes(in.fd, part->fd(), st.st_size);
  if (!ec && ::fchmod(part->fd(), st.st_mode & 0777) != 0) ec = last_error();
  if (const auto closed = part->close(); !ec) ec = closed;
  if (ec) {
    part->unlink_if_ours(*dir, part->name());
    return source_error(ec);
  }
  const std::string final_name = final_path.filename().native();
  if (auto claimed = part->claim(*dir, final_name); !claimed) {
    if (!part->is_named(*dir, final_name)) part->unlink_if_ours(*dir, part->name());
    return std::unexpected(SpotError::io(fmt::format("{}: {}", path_text(final_path), claimed.error().message())));
  }
  return final_path;
}

std::expected<fs::path, SpotError> render_to(const ks_core::SampleSource& source, std::string_view stem,
                                             std::uint16_t bit_depth, const ExportRender& request,
                                             const fs::path& folder) {
  if (auto ok = require_folder(folder); !ok) return std::unexpected(ok.error());
  const ks_core::SourceProps props = source.props();
  const std::uint32_t file_rate = ks_core::processing::varispeed_rate(props.sample_rate, request.speed);

  const bool enveloped = request.envelope && request.envelope->len > 0;
  PlanInput input;
  input.file_rate = file_rate;
  input.session_rate = props.sample_rate;
  input.sel_start = request.sel_start;
  input.sel_end = request.sel_end;
  input.file_len = props.frames;
  input.anchor = Anchor::start;
  input.sync_point = request.sel_start;
  input.cursor = kCursor;
  input.head = enveloped ? HandleLength::ms(0) : request.head;
  input.tail = enveloped ? HandleLength::ms(0) : request.tail;
  input.frame_rate = request.frame_rate;
  input.edge_len = 0;
  input.edge_placement = FadePlacement::plus;
  const auto planned = plan::plan(input);
  if (!planned) return std::unexpected(planned.error());

  RenderOptions options;
  options.name = std::string(stem);
  options.normalize = request.normalize;
  options.envelope = request.envelope;
  options.bake_fades = false;
  options.format = format_for(bit_depth);

  auto dir = part_file::Folder::open_chosen(folder);
  if (!dir) return std::unexpected(io_at(folder, dir.error()));
  const TemporaryFolder temp{dir->fd(), temporary_folder_name()};
  if (::mkdirat(dir->fd(), temp.name.c_str(), 0777) != 0) return std::unexpected(io_at(folder / temp.name, last_error()));

  const ks_core::processing::RetimedSource retimed(source, file_rate);
  const auto rendered = render::render(retimed, *planned, dir->path() / temp.name, options);
  if (!rendered) return std::unexpected(rendered.error());
  // The temporary folder lies in a folder others may write: it is held by descriptor from here
  // on, and only the render itself, by device and inode, is ever moved out of it or removed.
  const Fd inside{::openat(dir->fd(), temp.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  const std::string rendered_name = rendered->path.filename().native();
  if (inside.fd < 0) return std::unexpected(io_at(rendered->path, last_error()));
  auto final_path = next_free_with_ext(folder, stem, "wav");
  if (!final_path) {
    (void)ks_core::durable_file::unlink_if(inside.fd, rendered_name.c_str(), rendered->id);
    return std::unexpected(final_path.error());
  }
  const std::string final_name = final_path->filename().native();
  auto moved = no_replace::move_durably(inside.fd, rendered_name, dir->fd(), final_name, rendered->id);
  if (!moved) {
    (void)ks_core::durable_file::unlink_if(inside.fd, rendered_name.c_str(), rendered->id);
    return std::unexpected(io_at(folder / final_name, moved.error()));
  }
  return folder / final_name;
}

}  // namespace ks_spot::export_
