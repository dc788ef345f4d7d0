// Arbitrary bytes as settings.json, loaded the way the program loads it at start. Whatever the
// bytes, loading either fails with the one coded message, or gives settings that are already
// sanitised and that read back from their own text unchanged.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "ks_core/json.hpp"
#include "settings/settings.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun::settings::Settings;

void must(bool ok) {
  if (!ok) std::abort();
}

// One data folder for the whole run, removed at exit.
struct DataDir {
  fs::path path;
  DataDir() {
    std::string pattern = (fs::temp_directory_path() / "ks-fuzz-settings-XXXXXX").native();
    must(::mkdtemp(pattern.data()) != nullptr);
    path = pattern;
  }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const DataDir dir;
  {
    std::ofstream out(dir.path / "settings.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    must(out.good());
  }
  const auto got = Settings::load_migrated(dir.path);
  if (!got) {
    must(got.error().starts_with(R"({"code":"app.settingsUnreadable","params":{"path":")"));
    return 0;
  }
  const Settings& s = got->first;
  must(s.sanitized() == s);
  for (const bool pretty : {false, true}) {
    const auto doc = ks_core::json::parse(s.to_json(pretty));
    must(doc.has_value());
    const auto back = Settings::from_json(*doc);
    must(back.has_value() && *back == s);
  }
  return 0;
}
