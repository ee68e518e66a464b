/*
 * Reads the system clock as whole seconds or milliseconds since the epoch, clamping a reading
 * before the epoch to zero, and turns a second count into a UTC time stamp by splitting it into
 * whole days and seconds of the day, then converting the day count to a civil date.
 */
#include "base/clock.hpp"

#include <chrono>

#include <fmt/format.h>

namespace lom::clock {

uint64_t now_unix_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string iso_of_unix(int64_t secs) {
  if (secs < 0) secs = 0;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  // civil_from_days: eras of 146097 days, March-based months.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, sod / 3600, (sod % 3600) / 60, sod % 60);
}

std::string now_iso() { return iso_of_unix(static_cast<int64_t>(now_unix_secs())); }

std::string now_iso_filesafe() {
  std::string s = now_iso();
  for (char& c : s) {
    if (c == ':') c = '-';
  }
  return s;
}

}  // namespace lom::clock
