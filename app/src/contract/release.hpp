// contract/release.hpp: the developer switches (KS_MOCK, KS_PERF). They act only in development builds; a
// release build never turns one on, and says so in the log when the environment asks for it.
#pragma once

#include <initializer_list>
#include <string_view>

namespace kestrun::release {

enum class BuildKind { development, release };

#ifdef KS_RELEASE
inline constexpr BuildKind kBuildKind = BuildKind::release;
#else
inline constexpr BuildKind kBuildKind = BuildKind::development;
#endif

// Whether the variable `name` is set to one of `accepted` exactly (case and spaces count; text
// that is not UTF-8 matches nothing). In a release build always false, and a match logs WARN
// "переменная разработчика в релизной сборке не действует" with `variable` = the name.
//   env_switch("KS_MOCK", {"1", "true"})
[[nodiscard]] bool env_switch(std::string_view name, std::initializer_list<std::string_view> accepted);
// The same for a given kind of build.
[[nodiscard]] bool env_switch(BuildKind build, std::string_view name, std::initializer_list<std::string_view> accepted);

// The backend the packed page was built for, read from the mark its build puts into index.html:
// "native" (the page talks to the application whatever KS_MOCK says), "sim" (a page packed by an
// older build with KS_MOCK on, which talked to its own simulated backend in the window), or
// "unknown" for a page without the mark (always a static text).
[[nodiscard]] std::string_view page_backend(std::string_view index_html);
// Logs INFO "бэкенды страницы и программы" with `page` and `native` ("mock" or "live"); WARN
// "страница собрана для другого бэкенда" as well when the page is a simulated one, which only a
// stale page build gives: the native side, mock or live, is never the one it talks to.
void log_backends(std::string_view page, bool native_mock);

}  // namespace kestrun::release
