// Switches the process's time zone for one test and restores it afterwards.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "support/test_env.h"

namespace kivo::test {

class TzGuard {
 public:
  explicit TzGuard(const std::string& tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ~TzGuard() {
    env_.reset();
    ::tzset();
  }
  TzGuard(const TzGuard&) = delete;
  TzGuard& operator=(const TzGuard&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace kivo::test
