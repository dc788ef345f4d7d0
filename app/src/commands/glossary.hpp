// commands/glossary.hpp: the glossary editor: "glossary_find", "glossary_set", "glossary_remove",
// "glossary_import", "glossary_export". A change is stored and applied by the catalogue under the
// command connection; the body then releases that connection and reloads the search
// connection's glossary, so the next search already uses the change. The two are never locked
// together, and the reload only waits for a running search, it never cancels one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ks_core/durable_file.hpp"

namespace kestrun::run {
class Bodies;
}

namespace kestrun::commands {

// The largest glossary file an import reads; anything bigger is refused unread.
inline constexpr std::uintmax_t kGlossaryFileLimit = std::uintmax_t{32} << 20;

// The whole of a glossary file as UTF-8 text. Anything but a regular file of at most
// kGlossaryFileLimit bytes holding valid UTF-8 answers io_text of `path`; a FIFO or a device is
// refused without waiting on it.
[[nodiscard]] std::expected<std::string, std::string> read_glossary_file(const std::filesystem::path& path);

// Writes `text` to a temporary file of a name of its own beside `path` (ks_core::durable_file:
// nothing already standing at such a name is followed or replaced), syncs it to the device,
// renames it over `path` and syncs the folder, so a file already there is replaced whole or not
// at all. A failed write answers io_text of the temporary path, a failed rename io_text of
// `path`; either way the temporary file is removed.
[[nodiscard]] std::expected<void, std::string> save_export(const std::filesystem::path& path, std::string_view text);
// The same through `calls` (tests record or fail them).
[[nodiscard]] std::expected<void, std::string> save_export(const std::filesystem::path& path, std::string_view text,
                                                           const ks_core::durable_file::Calls& calls);

void register_glossary_commands(run::Bodies& bodies);

}  // namespace kestrun::commands
