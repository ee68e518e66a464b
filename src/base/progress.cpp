#include "base/progress.hpp"

#include <algorithm>
#include <mutex>

namespace lom::progress {

namespace {

using Clock = std::chrono::steady_clock;

struct Reporter {
  std::mutex mu;
  Sink sink;
  // When the next event in the middle of a step may go out (nanoseconds of
  // the steady clock): read without the mutex, so that most advances cost
  // one atomic add and one load.
  std::atomic<int64_t> next_due{0};
};

// Never destroyed: a worker may still hold a step while the process exits.
Reporter& reporter() {
  static Reporter* r = new Reporter;
  return *r;
}

std::atomic<bool> g_enabled{false};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

void set_sink(Sink sink) {
  Reporter& r = reporter();
  std::lock_guard lk(r.mu);
  r.sink = std::move(sink);
  r.next_due.store(0, std::memory_order_relaxed);
  g_enabled.store(static_cast<bool>(r.sink), std::memory_order_release);
}

bool enabled() { return g_enabled.load(std::memory_order_acquire); }

Step::Step(std::string name, uint64_t total) : name_(std::move(name)), total_(total), on_(enabled()) {
  if (!on_) return;
  Reporter& r = reporter();
  std::lock_guard lk(r.mu);
  if (r.sink) r.sink(Event{name_, 0, total_});
  r.next_due.store(now_ns() + std::chrono::nanoseconds(kInterval).count(), std::memory_order_relaxed);
}

void Step::add(uint64_t units) {
  if (!on_ || units == 0) return;
  done_.fetch_add(units, std::memory_order_relaxed);
  if (now_ns() < reporter().next_due.load(std::memory_order_relaxed)) return;
  report(false);
}

void Step::finish() {
  if (on_) report(true);
}

void Step::report(bool last) {
  Reporter& r = reporter();
  std::lock_guard lk(r.mu);
  if (finished_) return;
  // Read under the mutex: a value read before it could be older than one
  // another thread has reported meanwhile.
  const uint64_t done = last ? total_ : std::min(done_.load(std::memory_order_relaxed), total_);
  if (last) {
    finished_ = true;
    // A step of no work began complete: its first event was its last.
    if (total_ == 0) return;
  } else {
    const int64_t now = now_ns();
    if (done == reported_ || done == total_ || now < r.next_due.load(std::memory_order_relaxed)) return;
  }
  reported_ = done;
  if (r.sink) r.sink(Event{name_, done, total_});
  r.next_due.store(now_ns() + std::chrono::nanoseconds(kInterval).count(), std::memory_order_relaxed);
}

}  // namespace lom::progress
