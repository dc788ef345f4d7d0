// scoped_env.hpp: the app tests' names for ks_core's scoped process globals (an environment
// variable, the time zone, the umask), restored when the object goes.
#pragma once

#include "ks_core/testing/scoped_env.hpp"

namespace kestrun::testing {

using ks_core::testing::ScopedEnv;
using ks_core::testing::ScopedTimeZone;
using ks_core::testing::ScopedUmask;

}  // namespace kestrun::testing
