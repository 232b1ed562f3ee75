#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace bucketdesk::testing {

// Sets the time zone (TZ) of this process, and of the processes it starts, while alive;
// then puts back the one before.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* before = std::getenv("TZ")) previous = before;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (previous) ::setenv("TZ", previous->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> previous;
};

// POSIX zones nine hours east and ten hours west of UTC, and UTC: a deadline made from
// local time is off by hours in the first two even on a machine that runs in UTC.
inline constexpr const char* kTestZones[] = {"UTC0", "EAST-9", "WEST10"};

}  // namespace bucketdesk::testing
