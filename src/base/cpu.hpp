// cpu: the process-wide worker pool and its idle workers.
//
// One oneTBB arena, built on first use and kept for the life of the
// process, sized to 75% of the processors (at least one worker). Its
// threads are named "lom-worker-{index}". The command runs inside it
// (`install`); every parallel step below uses the same threads, nested
// steps included. No other module creates threads.
//
// Beside the arena, up to as many idle workers as there are processors the
// arena leaves free ("lom-idle-{index}"), each in Linux's idle scheduling
// class (SCHED_IDLE): the kernel runs them only while no other thread of
// any program wants the processor, so they take no time from a painting
// program. None start where the class cannot be set or the limit is 0.
// They only work ahead (`Ahead`): nothing ever waits for one, since an
// item an idle worker has not finished is computed by the thread that
// needs it. Parallel steps started on an idle worker run one item at a
// time there.
//
// Parallel maps keep input order; the first error recorded wins and the
// remaining items are skipped. Internal failures (exceptions) inside a
// parallel step propagate to the step that started it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "base/error.hpp"

namespace lom::cpu {

// Built with ThreadSanitizer, `install` and the parallel steps run on the
// calling thread: the system's oneTBB is not instrumented, so the sanitizer
// could not see the order its threads keep. The idle workers stay threads.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kSerialPool = true;
#else
inline constexpr bool kSerialPool = false;
#endif

// Number of workers the pool is built with for `processors` available processors.
size_t pool_size_for(size_t processors);
// Number of idle workers started beside them: the processors the pool leaves
// free, at most `limit` when one is set.
size_t idle_workers_for(size_t processors, std::optional<size_t> limit);
// The most idle workers the pool starts (none set: as many as
// `idle_workers_for` allows). Read when the pool is built; later calls
// change nothing. The front end sets it from the settings.
void set_idle_limit(std::optional<size_t> limit);
// Idle workers running (builds the pool).
size_t idle_workers();
// True on an idle worker's thread.
bool on_idle_worker();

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
  if (n == 1 || kSerialPool || on_idle_worker()) {
    for (size_t i = 0; i < n; ++i) body(i);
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
  if (n == 1 || kSerialPool || on_idle_worker()) {
    for (size_t i = 0; i < n; ++i) body(i);
  } else if (n > 1) {
    tbb::parallel_for(size_t{0}, n, body);
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// Fork-join of two halves on the pool.
template <class A, class B>
void join(A&& a, B&& b) {
  if (kSerialPool || on_idle_worker()) {
    a();
    b();
    return;
  }
  tbb::parallel_invoke(std::forward<A>(a), std::forward<B>(b));
}

namespace testing {

// For tests of the work done ahead: Off leaves the idle workers out, as if
// none ran (`idle_workers` gives 0); Only makes `Ahead::take` wait for them
// to finish every item, so that every result comes from an idle worker.
enum class IdleMode { Normal, Off, Only };
void set_idle_mode(IdleMode mode);
IdleMode idle_mode();

}  // namespace testing

namespace detail {

// Items handed to the idle workers.
class Offer {
 public:
  virtual ~Offer() = default;
  // Runs one item no thread has started yet; false when none is left.
  virtual bool run_one() = 0;
};

// Queues `o` for the idle workers, behind the offers already queued.
void offer(std::shared_ptr<Offer> o);
// Takes `o` off the queue; an item already running goes on to its end.
void withdraw(const Offer* o);
// The index of the idle worker calling (only on one).
uint8_t idle_worker_index();
// Returns once `state` is no longer `running`, or as soon as idle worker
// `who`, which runs that item, is found not to be running on a processor
// (it got less than half of the last few microseconds): an item an idle
// worker is working on is waited for only while it is being worked on.
void wait_while_running(const std::atomic<uint8_t>& state, uint8_t running, uint8_t who);

}  // namespace detail

// n independent items of work offered to the idle workers, which compute
// them in order from the first while the caller goes on with other work;
// `take` then gives each item's result, computed by an idle worker or, when
// none has, right there by the calling thread. An item an idle worker is
// still on is waited for only while that worker runs (another processor is
// free for it); once it does not, the item is computed again here.
// Either way the result is f(i), so f must give the same result whoever
// runs it, and must read only what it owns (captured by value or through a
// shared_ptr): an idle worker may still be running an item after `take`
// has returned it and the caller has moved on. Without idle workers
// nothing is offered and `take` computes every item.
// `take` and `take_all` are for the thread that made the offer, or for
// the pool threads working for it; each item is taken once.
template <class T>
class Ahead {
 public:
  Ahead() = default;
  template <class F>
  Ahead(size_t n, F&& f) : state_(std::make_shared<State>(n, std::forward<F>(f))) {
    if (n > 0 && idle_workers() > 0) {
      detail::offer(state_);
      offered_ = true;
    }
  }
  Ahead(Ahead&&) noexcept = default;
  Ahead& operator=(Ahead&& other) noexcept {
    if (this != &other) {
      withdraw();
      state_ = std::move(other.state_);
      offered_ = std::exchange(other.offered_, false);
    }
    return *this;
  }
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  ~Ahead() { withdraw(); }

  size_t size() const { return state_ ? state_->n : 0; }

  // Item i's result.
  T take(size_t i) {
    State& s = *state_;
    uint8_t st = s.state[i].load(std::memory_order_acquire);
    if (st == kRunning) {
      detail::wait_while_running(s.state[i], kRunning, s.who[i].load(std::memory_order_relaxed));
      st = s.state[i].load(std::memory_order_acquire);
    }
    if (offered_ && testing::idle_mode() == testing::IdleMode::Only) {
      while (st != kDone) {
        // Asleep, so that the idle worker gets this processor.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        st = s.state[i].load(std::memory_order_acquire);
      }
    }
    for (;;) {
      if (st == kDone) {
        T v = std::move(*s.value[i]);
        s.value[i].reset();
        s.state[i].store(kTaken, std::memory_order_relaxed);
        return v;
      }
      if (s.state[i].compare_exchange_weak(st, kTaken, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return s.f(i);
      }
    }
  }

  // Every item's result, in order; those not done yet are computed on the
  // pool, from the last item back (the idle workers go from the first).
  std::vector<T> take_all() {
    const size_t n = size();
    std::vector<std::optional<T>> got(n);
    backward(n, [&](size_t i) { got[i].emplace(take(i)); });
    std::vector<T> out;
    out.reserve(n);
    for (auto& v : got) out.push_back(std::move(*v));
    return out;
  }

  // Every item's result passed on through g(i, result) -> Result<R>, on
  // the pool as `take_all` takes them; the outcomes in order, or the error
  // of the first item that failed (as a map in order would report it).
  template <class R, class G>
  Result<std::vector<R>> take_map(G&& g) {
    const size_t n = size();
    std::vector<std::optional<Result<R>>> got(n);
    backward(n, [&](size_t i) { got[i].emplace(g(i, take(i))); });
    std::vector<R> out;
    out.reserve(n);
    for (auto& v : got) {
      if (!*v) return std::unexpected(std::move(v->error()));
      out.push_back(std::move(**v));
    }
    return out;
  }

 private:
  enum : uint8_t { kFree, kRunning, kDone, kTaken };

  struct State final : detail::Offer {
    template <class F>
    State(size_t count, F&& fn)
        : f(std::forward<F>(fn)),
          n(count),
          state(new std::atomic<uint8_t>[count]),
          who(new std::atomic<uint8_t>[count]),
          value(new std::optional<T>[count]) {
      for (size_t i = 0; i < n; ++i) {
        state[i].store(kFree, std::memory_order_relaxed);
        who[i].store(0, std::memory_order_relaxed);
      }
    }
    bool run_one() override {
      for (;;) {
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return false;
        uint8_t st = kFree;
        who[i].store(detail::idle_worker_index(), std::memory_order_relaxed);
        if (!state[i].compare_exchange_strong(st, kRunning, std::memory_order_acq_rel)) continue;
        try {
          value[i].emplace(f(i));
        } catch (...) {
          // Given back: the thread that takes it meets the failure itself.
          st = kRunning;
          state[i].compare_exchange_strong(st, kFree, std::memory_order_acq_rel);
          return true;
        }
        st = kRunning;
        if (!state[i].compare_exchange_strong(st, kDone, std::memory_order_acq_rel)) value[i].reset();
        return true;
      }
    }
    void stop() { next.store(n, std::memory_order_relaxed); }

    std::function<T(size_t)> f;
    const size_t n;
    std::unique_ptr<std::atomic<uint8_t>[]> state;
    std::unique_ptr<std::atomic<uint8_t>[]> who;  // the idle worker an item is kRunning on
    // Written by an idle worker while the item is kRunning, read by the
    // taker once it is kDone.
    std::unique_ptr<std::optional<T>[]> value;
    std::atomic<size_t> next{0};
  };

  // body(i) for every i from n - 1 down to 0, on the pool when called there;
  // the offer is then withdrawn.
  template <class Body>
  void backward(size_t n, Body&& body) {
    auto from_last = [&](size_t j) { body(n - 1 - j); };
    if (n <= 1 || kSerialPool || on_idle_worker() || !on_pool_thread()) {
      for (size_t j = 0; j < n; ++j) from_last(j);
    } else {
      tbb::parallel_for(size_t{0}, n, from_last);
    }
    withdraw();
  }

  void withdraw() {
    if (!state_ || !offered_) return;
    state_->stop();
    detail::withdraw(state_.get());
    offered_ = false;
  }

  std::shared_ptr<State> state_;
  bool offered_ = false;
};

}  // namespace lom::cpu
