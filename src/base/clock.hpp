// clock: the time of day as the store writes it — UTC time stamps
// ("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", and the same with "-" for ":" in
// file names) and milliseconds since the epoch. A clock before the epoch
// counts as the epoch. No state; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace lom::clock {

std::string now_iso();
std::string now_iso_filesafe();
// The time stamp of `secs` seconds after the epoch (0 for a negative count).
std::string iso_of_unix(int64_t secs);
// Milliseconds and seconds since the epoch.
uint64_t now_ms();
uint64_t now_unix_secs();

}  // namespace lom::clock
