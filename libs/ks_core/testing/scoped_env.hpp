// ks_core/testing/scoped_env.hpp: a process global (an environment variable, the time zone, the
// umask) changed for one test and restored when the object goes, also when an ASSERT_* ends the
// test early: the rest of its shard runs in the same process.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <optional>
#include <string>

namespace ks_core::testing {

// `value` nullptr clears the variable.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// TZ, with the C library's zone read again on the way in and out.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : env_("TZ", tz) { ::tzset(); }

 private:
  struct Reread {
    ~Reread() { ::tzset(); }
  };
  Reread reread_;  // destroyed after env_: reads the restored zone
  ScopedEnv env_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(::mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  ::mode_t old_;
};

}  // namespace ks_core::testing
