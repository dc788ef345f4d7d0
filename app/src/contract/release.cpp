/*
 * Decides whether a developer variable counts and which backend a page was packed for, and logs
 * how the two sides pair up. The shorter env_switch only adds the compiled-in kBuildKind, so the
 * rule for either kind of build sits in the longer one.
 */
#include "contract/release.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "ks_core/log.hpp"
#include "ks_core/text.hpp"

namespace kestrun::release {

bool env_switch(BuildKind build, std::string_view name, std::initializer_list<std::string_view> accepted) {
  const char* value = std::getenv(std::string(name).c_str());
  // The null test must come first: an unset variable yields a null pointer, from which no
  // string_view may be built.
  const bool asked = value != nullptr && ks_core::text::is_valid_utf8(value) &&
                     std::find(accepted.begin(), accepted.end(), std::string_view(value)) != accepted.end();
  if (build == BuildKind::development) return asked;
  if (asked)
    ks_core::log::warn("kestrun::release", "переменная разработчика в релизной сборке не действует",
                       {{"variable", name}});
  return false;
}

bool env_switch(std::string_view name, std::initializer_list<std::string_view> accepted) {
  return env_switch(kBuildKind, name, accepted);
}

std::string_view page_backend(std::string_view index_html) {
  constexpr std::string_view mark = "name=\"ks-backend\" content=\"";
  const auto at = index_html.find(mark);
  if (at == std::string_view::npos) return "unknown";
  const auto value = index_html.substr(at + mark.size());
  // The closing quote is part of the match, so a value such as "simple" gives "unknown" and not
  // "sim".
  if (value.starts_with("sim\"")) return "sim";
  if (value.starts_with("native\"")) return "native";
  return "unknown";
}

void log_backends(std::string_view page, bool native_mock) {
  const std::string_view native = native_mock ? "mock" : "live";
  ks_core::log::info("kestrun::release", "бэкенды страницы и программы", {{"page", page}, {"native", native}});
  if (page == "sim")
    ks_core::log::warn("kestrun::release", "страница собрана для другого бэкенда", {{"page", page}, {"native", native}});
}

}  // namespace kestrun::release
