// cpu: the process-wide worker pool.
//
// One oneTBB arena, built on first use and kept for the life of the
// process, sized to 75% of the processors (at least one worker). Its
// threads are named "lom-worker-{index}". The command runs inside it
// (`install`); every parallel step below uses the same threads, nested
// steps included. No other module creates threads.
//
// Parallel maps keep input order; the first error recorded wins and the
// remaining items are skipped. Internal failures (exceptions) inside a
// parallel step propagate to the step that started it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "base/error.hpp"

namespace lom::cpu {

// Number of workers the pool is built with for `processors` available processors.
size_t pool_size_for(size_t processors);

// The shared pool (built on first call; later calls return the same arena).
std::shared_ptr<tbb::task_arena> pool();

// True when the calling thread is one of the pool's worker threads.
bool on_pool_thread();

// Runs `f` on the pool and waits for it; exceptions thrown by `f` are rethrown here.
void install(std::function<void()> f);

// Order-preserving parallel map over [0, n). `f(i)` returns Result<T>.
// The first error recorded is returned; later items are skipped once it is set.
template <class T, class F>
Result<std::vector<T>> par_map_n(size_t n, F&& f) {
  std::vector<std::optional<T>> slots(n);
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<LomError> first;
  auto body = [&](size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    Result<T> r = f(i);
    if (r) {
      slots[i].emplace(std::move(*r));
    } else {
      std::lock_guard lk(mu);
      if (!first) first.emplace(std::move(r.error()));
      failed.store(true, std::memory_order_relaxed);
    }
  };
  if (n == 1) {
    body(0);
  } else if (n > 1) {
    tbb::parallel_for(size_t{0}, n, body);
  }
  if (first) return std::unexpected(std::move(*first));
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// Parallel for-each over [0, n) with early stop on the first error.
template <class F>
Status par_for_n(size_t n, F&& f) {
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<LomError> first;
  auto body = [&](size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    Status r = f(i);
    if (!r) {
      std::lock_guard lk(mu);
      if (!first) first.emplace(std::move(r.error()));
      failed.store(true, std::memory_order_relaxed);
    }
  };
  if (n == 1) {
    body(0);
  } else if (n > 1) {
    tbb::parallel_for(size_t{0}, n, body);
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// Fork-join of two halves on the pool.
template <class A, class B>
void join(A&& a, B&& b) {
  tbb::parallel_invoke(std::forward<A>(a), std::forward<B>(b));
}

}  // namespace lom::cpu
