/*
 * Runs the program's work on one lazily created TBB arena sized to three quarters of the usable
 * processors, plus detached SCHED_IDLE threads that take items from a shared queue of offers. All
 * pool state sits in one never-destroyed Cell; `pool` builds it on first use under double-checked
 * locking, and `idle_workers` calls it to learn how many idle threads started. `install` runs a
 * function on an arena worker and blocks until it finishes, rethrowing its exception.
 * `wait_while_running` uses the per-thread CPU clocks that idle workers publish by index to stop
 * waiting on one that is not being scheduled.
 */
#include "base/cpu.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <future>
#include <shared_mutex>
#include <thread>

#include <tbb/task_scheduler_observer.h>

namespace lom::cpu {

namespace {

// Set by the Namer observer for arena workers, and by `install` while it runs a function on the
// caller in a serial build.
thread_local bool t_on_pool = false;
thread_local bool t_on_idle = false;
thread_local uint8_t t_idle_index = 0;

// The processor-time clocks of the idle workers, by index: what tells
// whether one is running.
constexpr size_t kMaxIdleWorkers = 256;
// Indexed by the idle index handed out in `start_idle_workers`; that index is a uint8_t, and the
// count is capped at 256, so every index fits.
std::array<std::atomic<clockid_t>, kMaxIdleWorkers> g_idle_clocks{};

// Names worker threads and marks them as pool threads when they join the arena.
class Namer : public tbb::task_scheduler_observer {
 public:
  explicit Namer(tbb::task_arena& a) : tbb::task_scheduler_observer(a) { observe(true); }
  ~Namer() override { observe(false); }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    t_on_pool = true;
    int idx = tbb::this_task_arena::current_thread_index();
    std::string name = fmt::format("lom-worker-{}", idx < 0 ? 0 : idx);
    // Linux thread names hold at most 15 characters plus the terminator, so longer names are cut
    // rather than rejected.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  }
  void on_scheduler_exit(bool is_worker) override {
    if (is_worker) t_on_pool = false;
  }
};

// What the idle workers take their work from: offers, oldest first.
struct IdleQueue {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::shared_ptr<detail::Offer>> offers;
};

struct Cell {
  std::shared_mutex mu;
  int percent = 0;
  std::shared_ptr<tbb::task_arena> arena;
  std::unique_ptr<Namer> namer;
  std::optional<size_t> idle_limit;
  std::atomic<size_t> idle{0};
  IdleQueue queue;
};

// The pool lives until the process exits: the cell is never destroyed, so no
// static destructor races the worker threads (or their observer) at exit.
Cell& cell() {
  static Cell* c = new Cell;
  return *c;
}

size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

// An idle worker: runs the oldest offer's items until none is left, then
// the next offer's; sleeps while there is none.
void idle_loop(IdleQueue& q, uint8_t index) {
  t_on_idle = true;
  t_idle_index = index;
  clockid_t clock{};
  if (pthread_getcpuclockid(pthread_self(), &clock) == 0) g_idle_clocks[index].store(clock);
  for (;;) {
    std::shared_ptr<detail::Offer> o;
    {
      std::unique_lock lk(q.mu);
      q.wake.wait(lk, [&] { return !q.offers.empty(); });
      // The offer stays at the front while it is being run, so several idle workers can take items
      // from the same offer at once.
      o = q.offers.front();
    }
    if (!o->run_one()) {
      std::lock_guard lk(q.mu);
      // Another worker or `withdraw` may already have removed this offer, so it is popped only if
      // it is still the front one.
      if (!q.offers.empty() && q.offers.front() == o) q.offers.pop_front();
    }
  }
}

// Starts up to `count` idle workers; how many run. A thread whose class
// cannot be set to SCHED_IDLE is told to end before it takes any work.
size_t start_idle_workers(IdleQueue& q, size_t count) {
  size_t started = 0;
  count = std::min(count, kMaxIdleWorkers);
  for (size_t k = 0; k < count; ++k) {
    // The new thread blocks on this future before touching the queue, so it never runs work until
    // its scheduling class is known; a false value makes it return at once.
    auto go = std::make_shared<std::promise<bool>>();
    std::future<bool> may_run = go->get_future();
    std::thread t;
    try {
      t = std::thread([&q, may_run = std::move(may_run), index = static_cast<uint8_t>(started)]() mutable {
        if (!may_run.get()) return;
        idle_loop(q, index);
      });
    } catch (const std::system_error&) {
      // A failure to create a thread ends the loop; the workers started so far are kept and
      // counted.
      break;
    }
    sched_param param{};
    param.sched_priority = 0;
    const bool idle_class = pthread_setschedparam(t.native_handle(), SCHED_IDLE, &param) == 0;
    if (idle_class) {
      std::string name = fmt::format("lom-idle-{}", started);
      pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
      ++started;
    }
    go->set_value(idle_class);
    t.detach();
    // After one thread fails to get SCHED_IDLE, the rest would most likely fail too, so no more
    // are tried.
    if (!idle_class) break;
  }
  return started;
}

}  // namespace

size_t pool_size_for(size_t n) {
  // With 8 processors this gives 6 pool threads; with 1 it gives 0, which is raised to 1.
  size_t t = n * 75 / 100;
  return t == 0 ? 1 : t;
}

size_t idle_workers_for(size_t n, std::optional<size_t> limit) {
  // The idle workers use the processors the pool leaves over: 8 processors give 2, and 1 processor
  // gives 0 because the pool already takes it.
  const size_t spare = n > pool_size_for(n) ? n - pool_size_for(n) : 0;
  return limit ? std::min(spare, *limit) : spare;
}

void set_idle_limit(std::optional<size_t> limit) {
  Cell& c = cell();
  std::unique_lock lk(c.mu);
  // The limit only counts before the pool exists; once the arena is built, the number of idle
  // workers is fixed.
  if (!c.arena) c.idle_limit = limit;
}

namespace {

std::atomic<testing::IdleMode> g_idle_mode{testing::IdleMode::Normal};

}  // namespace

size_t idle_workers() {
  if (g_idle_mode.load(std::memory_order_relaxed) == testing::IdleMode::Off) return 0;
  Cell& c = cell();
  {
    std::shared_lock lk(c.mu);
    // Once the pool exists, its idle count is read under the shared lock; otherwise `pool()`
    // builds it, which also starts the idle workers.
    if (c.arena) return c.idle.load(std::memory_order_relaxed);
  }
  pool();
  return c.idle.load(std::memory_order_relaxed);
}

namespace testing {

void set_idle_mode(IdleMode mode) { g_idle_mode.store(mode); }
IdleMode idle_mode() { return g_idle_mode.load(std::memory_order_relaxed); }

}  // namespace testing

bool on_idle_worker() { return t_on_idle; }

namespace detail {

void offer(std::shared_ptr<Offer> o) {
  IdleQueue& q = cell().queue;
  {
    std::lock_guard lk(q.mu);
    q.offers.push_back(std::move(o));
  }
  // All sleepers are woken because every idle worker may take items from the same offer.
  q.wake.notify_all();
}

uint8_t idle_worker_index() { return t_idle_index; }

// Waits while `state` equals `running`, yielding between looks. Every 20 µs it compares how far
// the idle worker `who` advanced in processor time with the wall time that passed. If the worker
// got less than half, for example 8 µs of processor time in 20 µs, it is treated as starved and
// the wait ends. The wait also ends at once if that worker's clock cannot be read.
void wait_while_running(const std::atomic<uint8_t>& state, uint8_t running, uint8_t who) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLook = std::chrono::microseconds(20);
  const clockid_t clock = g_idle_clocks[who].load();
  auto cpu_now = [&]() -> int64_t {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return -1;
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  };
  int64_t cpu0 = cpu_now();
  auto wall0 = Clock::now();
  while (state.load(std::memory_order_acquire) == running) {
    if (cpu0 < 0) return;
    const auto wall1 = Clock::now();
    if (wall1 - wall0 < kLook) {
      std::this_thread::yield();
      continue;
    }
    const int64_t cpu1 = cpu_now();
    const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(wall1 - wall0).count();
    if (cpu1 < 0 || (cpu1 - cpu0) * 2 < wall) return;
    cpu0 = cpu1;
    wall0 = wall1;
  }
}

void withdraw(const Offer* o) {
  IdleQueue& q = cell().queue;
  std::lock_guard lk(q.mu);
  // Nothing happens if the offer is not queued, for example because an idle worker already popped
  // it after running out of items.
  auto it = std::find_if(q.offers.begin(), q.offers.end(), [&](const auto& x) { return x.get() == o; });
  if (it != q.offers.end()) q.offers.erase(it);
}

}  // namespace detail

std::shared_ptr<tbb::task_arena> pool() {
  Cell& c = cell();
  {
    std::shared_lock lk(c.mu);
    if (c.arena) return c.arena;
  }
  std::unique_lock lk(c.mu);
  // Checked again under the exclusive lock, so only one of several racing first callers builds the
  // arena.
  if (c.arena) return c.arena;
  const size_t n = processors();
  int threads = static_cast<int>(pool_size_for(n));
  // No slot is reserved for the caller: the command itself runs on a worker.
  auto arena = std::make_shared<tbb::task_arena>(threads, 0);
  arena->initialize();
  c.namer = std::make_unique<Namer>(*arena);
  // The idle workers are started once, together with the arena, using the limit set before this
  // point.
  c.idle.store(start_idle_workers(c.queue, idle_workers_for(n, c.idle_limit)), std::memory_order_relaxed);
  c.percent = 75;
  c.arena = arena;
  return arena;
}

bool on_pool_thread() { return t_on_pool; }

void install(std::function<void()> f) {
  auto arena = pool();
  if (on_pool_thread()) {
    // A function called from a pool thread runs inline: enqueuing it and then blocking on it from
    // a worker could wait forever on an arena whose threads are all busy.
    f();
    return;
  }
  if (kSerialPool) {
    struct OnPool {
      OnPool() { t_on_pool = true; }
      ~OnPool() { t_on_pool = false; }
    } on_pool;
    f();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  // `f` and `done` are captured by reference; they stay alive because `fut.get()` blocks until the
  // task has stored a value or an exception, and it rethrows that exception here.
  arena->enqueue([&f, &done] {
    try {
      f();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  fut.get();
}

}  // namespace lom::cpu
