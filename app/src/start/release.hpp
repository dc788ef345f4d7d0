// start/release.hpp: the developer switches (KS_MOCK, KS_PERF). They act only in development builds; a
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

}  // namespace kestrun::release
