#include "base/cpu.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <fmt/format.h>
#include <future>
#include <shared_mutex>

#include <tbb/task_scheduler_observer.h>

namespace lom::cpu {

namespace {

thread_local bool t_on_pool = false;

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
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  }
  void on_scheduler_exit(bool is_worker) override {
    if (is_worker) t_on_pool = false;
  }
};

struct Cell {
  std::shared_mutex mu;
  int percent = 0;
  std::shared_ptr<tbb::task_arena> arena;
  std::unique_ptr<Namer> namer;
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

}  // namespace

size_t pool_size_for(size_t n) {
  size_t t = n * 75 / 100;
  return t == 0 ? 1 : t;
}

std::shared_ptr<tbb::task_arena> pool() {
  Cell& c = cell();
  {
    std::shared_lock lk(c.mu);
    if (c.arena) return c.arena;
  }
  std::unique_lock lk(c.mu);
  if (c.arena) return c.arena;
  int threads = static_cast<int>(pool_size_for(processors()));
  // No slot is reserved for the caller: the command itself runs on a worker.
  auto arena = std::make_shared<tbb::task_arena>(threads, 0);
  arena->initialize();
  c.namer = std::make_unique<Namer>(*arena);
  c.percent = 75;
  c.arena = arena;
  return arena;
}

bool on_pool_thread() { return t_on_pool; }

void install(std::function<void()> f) {
  auto arena = pool();
  if (on_pool_thread()) {
    f();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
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
