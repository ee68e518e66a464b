// progress: how far long work has come, for a front end that shows it.
//
// A `Step` is one named stretch of work ("writing the document") counted
// in units, bytes wherever bytes are what is worked through. It reports
// {step, done, total} to the process-wide sink: once when it begins (done
// 0), then as it advances, at most one such event per `kInterval` across
// the process, and once when it finishes (done = total). The `done` a step
// reports never decreases and never passes its total.
//
// Without a sink (the default) nothing is reported and a step costs next to
// nothing. The front end installs the sink before the command runs and
// removes it afterwards. Steps may be advanced from any thread (the pool's
// workers); events reach the sink one at a time. Nothing here can fail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lom::progress {

struct Event {
  std::string_view step;
  uint64_t done = 0;
  uint64_t total = 0;
};

using Sink = std::function<void(const Event&)>;

// The shortest time between two events that are neither a step's first nor its last.
inline constexpr std::chrono::milliseconds kInterval{100};

// Installs the process-wide sink; an empty one turns reporting off.
void set_sink(Sink sink);
bool enabled();

class Step {
 public:
  // Begins a step of `total` units and reports it (done 0).
  Step(std::string name, uint64_t total);
  // Reports nothing: a step left unfinished was cut short by an error.
  ~Step() = default;
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  // Counts `units` more as done (capped at the total). Thread-safe.
  void add(uint64_t units);
  // Reports the step complete (done = total), once.
  void finish();
  uint64_t total() const { return total_; }

 private:
  void report(bool last);

  const std::string name_;
  const uint64_t total_;
  const bool on_;
  std::atomic<uint64_t> done_{0};
  uint64_t reported_ = 0;  // guarded by the sink's mutex
  bool finished_ = false;  // likewise
};

// `total` units shared out over `parts` parts: the share of part `i`, so
// that the shares of all parts add up to `total` exactly.
inline uint64_t share(uint64_t total, uint64_t parts, uint64_t i) {
  if (parts == 0) return 0;
  const auto at = [&](uint64_t k) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(total) * k / parts);
  };
  return at(i + 1) - at(i);
}

}  // namespace lom::progress
