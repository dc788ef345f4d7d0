#include "ks_spot/export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "ks_core/source_processing.hpp"
#include "ks_core/text.hpp"
#include "ks_spot/naming.hpp"
#include "ks_spot/no_replace.hpp"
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

fs::path temporary_folder(const fs::path& folder) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return folder / fmt::format(".ks-export-{}-{}", ::getpid(), nanos < 0 ? 0 : nanos);
}

// Removes the folder and what it holds when it goes out of scope; errors are ignored.
struct RemoveAll {
  fs::path path;
  ~RemoveAll() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::expected<fs::path, SpotError> next_free_with_ext(const fs::path& folder, std::string_view name,
                                                      std::string_view ext) {
  const std::string stem = naming::sanitize_stem(name);
  while (ext.starts_with('.')) ext.remove_prefix(1);
  const std::string extension = ext.empty() ? std::string("wav") : ks_core::text::ascii_lower(ext);
  const std::uint32_t highest = naming::highest_index_any_extension(folder, stem);
  for (std::uint64_t n = std::uint64_t{highest} + 1; n <= naming::kLastIndex; ++n) {
    auto final_path = folder / naming::final_name(stem, static_cast<std::uint32_t>(n), extension);
    if (!naming::name_taken(final_path) && !naming::name_taken(naming::part_path(final_path))) return final_path;
  }
  return std::unexpected(SpotError::io(
      fmt::format("в папке {} уже есть «{}» под номером {}", path_text(folder), stem, naming::kLastIndex)));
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
  auto final_path = next_free_with_ext(folder, name, extension_of(source));
  if (!final_path) return std::unexpected(final_path.error());

  const fs::path temp = naming::part_path(*final_path);
  std::error_code ec;
  if (has_nul(source)) ec = std::make_error_code(std::errc::invalid_argument);
  else fs::copy_file(source, temp, fs::copy_options::none, ec);
  if (ec) {
    // A twin that appeared meanwhile is someone else's render; only a copy of ours is removed.
    if (ec != std::errc::file_exists) {
      std::error_code ignored;
      fs::remove(temp, ignored);
    }
    return std::unexpected(SpotError::io(fmt::format("{}: {}", path_text(source), ec.message())));
  }
  if (auto claimed = claim(temp, *final_path); !claimed) {
    fs::remove(temp, ec);
    return std::unexpected(claimed.error());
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

  const fs::path temp = temporary_folder(folder);
  if (::mkdir(temp.c_str(), 0777) != 0) {
    const std::error_code ec(errno, std::system_category());
    return std::unexpected(SpotError::io(fmt::format("{}: {}", path_text(temp), ec.message())));
  }
  const RemoveAll cleanup{temp};

  const ks_core::processing::RetimedSource retimed(source, file_rate);
  const auto rendered = render::render(retimed, *planned, temp, options);
  if (!rendered) return std::unexpected(rendered.error());
  auto final_path = next_free_with_ext(folder, stem, "wav");
  if (!final_path) return std::unexpected(final_path.error());
  if (auto claimed = claim(rendered->path, *final_path); !claimed) return std::unexpected(claimed.error());
  return final_path;
}

}  // namespace ks_spot::export_
