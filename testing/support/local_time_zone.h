#pragma once

// The process's local time zone set to `zone` for the life of the object (TZ), put back after.
// Tests of names made from the local time, across a change of the clocks.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace scanlume::testsupport {

class LocalTimeZone {
 public:
  explicit LocalTimeZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) was_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalTimeZone() {
    if (was_)
      ::setenv("TZ", was_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  LocalTimeZone(const LocalTimeZone&) = delete;
  LocalTimeZone& operator=(const LocalTimeZone&) = delete;

 private:
  std::optional<std::string> was_;
};

}  // namespace scanlume::testsupport
