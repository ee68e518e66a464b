// The worker pool: its size, its threads' names, its order-keeping map, and
// the idle workers and the work they do ahead.
#include <gtest/gtest.h>
#include <pthread.h>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpu.hpp"
#include "base/error.hpp"
#include "base/try.hpp"

using namespace lom;

namespace {

TEST(Pool, SizedToThreeQuartersAndNamedWorkers) {
  for (auto [n, want] : std::vector<std::pair<size_t, size_t>>{{1, 1}, {2, 1}, {4, 3}, {8, 6}, {12, 9}, {16, 12}}) {
    EXPECT_EQ(cpu::pool_size_for(n), want) << n;
  }
  std::shared_ptr<tbb::task_arena> a, b;
  std::thread t1([&] { a = cpu::pool(); }), t2([&] { b = cpu::pool(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_FALSE(cpu::on_pool_thread());
  std::string name;
  bool on_pool = false;
  cpu::install([&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    on_pool = cpu::on_pool_thread();
  });
  // Built with ThreadSanitizer, the pool's steps run on the calling thread.
  if (!cpu::kSerialPool) EXPECT_TRUE(name.starts_with("lom-worker-")) << name;
  EXPECT_TRUE(on_pool);
}

TEST(Pool, ParallelMapKeepsOrderAndReportsAnError) {
  Result<std::vector<int>> r;
  cpu::install([&] { r = cpu::par_map_n<int>(1000, [](size_t i) -> Result<int> { return static_cast<int>(i * 2); }); });
  ASSERT_TRUE(r);
  for (size_t i = 0; i < r->size(); ++i) ASSERT_EQ((*r)[i], static_cast<int>(i * 2));
  cpu::install([&] {
    r = cpu::par_map_n<int>(1000, [](size_t i) -> Result<int> {
      if (i == 500) return std::unexpected(LomError::nothing_to_commit());
      return 1;
    });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NothingToCommit);
}

// The scheduling policy of every thread of this process whose name starts with `prefix`.
std::vector<int> policies_of_threads(const std::string& prefix) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) out.push_back(::sched_getscheduler(std::stoi(e->d_name)));
  }
  ::closedir(d);
  return out;
}

size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
}

// Waits (bounded) until `done` holds; false when it never did.
template <class Done>
bool eventually(Done&& done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Runs the test body with the idle mode set, and back to normal after.
struct IdleMode {
  explicit IdleMode(cpu::testing::IdleMode m) { cpu::testing::set_idle_mode(m); }
  ~IdleMode() { cpu::testing::set_idle_mode(cpu::testing::IdleMode::Normal); }
};

}  // namespace

TEST(IdleWorkers, AsManyAsTheProcessorsThePoolLeavesUpToTheLimit) {
  struct C {
    size_t processors;
    std::optional<size_t> limit;
    size_t want;
  };
  for (const C& c : std::vector<C>{{1, {}, 0}, {2, {}, 1}, {3, {}, 1}, {4, {}, 1}, {8, {}, 2}, {16, {}, 4},
                                   {8, 0, 0}, {8, 1, 1}, {2, 5, 1}}) {
    EXPECT_EQ(cpu::idle_workers_for(c.processors, c.limit), c.want) << c.processors << " limit " << c.limit.value_or(99);
    EXPECT_LE(cpu::pool_size_for(c.processors) + cpu::idle_workers_for(c.processors, c.limit),
              std::max<size_t>(c.processors, 1));
  }
  // This process set no limit: the pool started them all, each in the idle class.
  const size_t want = cpu::idle_workers_for(processors(), std::nullopt);
  EXPECT_EQ(cpu::idle_workers(), want);
  const auto policies = policies_of_threads("lom-idle-");
  EXPECT_EQ(policies.size(), want);
  for (int p : policies) EXPECT_EQ(p, SCHED_IDLE);
  for (int p : policies_of_threads("lom-worker-")) EXPECT_EQ(p, SCHED_OTHER);
}

TEST(IdleWorkers, ResultsComeInOrderWhoeverComputesThem) {
  // Every result is f(i), whether the idle workers made it (Only), the
  // taker did (Off), or either (Normal); nested parallel steps on an idle
  // worker run there, one item at a time.
  for (auto mode : {cpu::testing::IdleMode::Normal, cpu::testing::IdleMode::Off, cpu::testing::IdleMode::Only}) {
    if (mode == cpu::testing::IdleMode::Only && cpu::idle_workers() == 0) continue;
    IdleMode set(mode);
    // Counted through a shared_ptr: an idle worker may still run an item
    // after the taker has computed it and moved on.
    struct Counts {
      std::atomic<size_t> on_idle{0}, runs{0};
    };
    auto counts = std::make_shared<Counts>();
    std::vector<Result<std::vector<uint64_t>>> got;
    cpu::install([&] {
      for (int round = 0; round < 3; ++round) {
        cpu::Ahead<Result<uint64_t>> ahead(200, [counts](size_t i) -> Result<uint64_t> {
          counts->runs.fetch_add(1);
          if (cpu::on_idle_worker()) counts->on_idle.fetch_add(1);
          LOM_TRY_ASSIGN(auto parts, cpu::par_map_n<uint64_t>(4, [&](size_t k) -> Result<uint64_t> { return i * 4 + k; }));
          return parts[0] + parts[1] + parts[2] + parts[3];
        });
        got.push_back(ahead.take_map<uint64_t>([](size_t, Result<uint64_t> r) { return r; }));
      }
    });
    for (const auto& r : got) {
      ASSERT_TRUE(r);
      ASSERT_EQ(r->size(), 200u);
      for (uint64_t i = 0; i < 200; ++i) ASSERT_EQ((*r)[i], 16 * i + 6);
    }
    if (mode == cpu::testing::IdleMode::Off) EXPECT_EQ(counts->on_idle.load(), 0u);
    if (mode == cpu::testing::IdleMode::Only) {
      EXPECT_EQ(counts->on_idle.load(), 600u);
      EXPECT_EQ(counts->runs.load(), 600u);
    }
  }
}

TEST(IdleWorkers, AnItemWhoseIdleWorkerDoesNotRunIsComputedAgain) {
  if (cpu::idle_workers() == 0) GTEST_SKIP() << "no idle workers on this machine";
  // An idle worker holds item 0, not running (as when other programs keep
  // every processor), until the taker has its results: had the taker waited
  // for it, the worker would have run out of its 60 s.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, started = false, finished = false, timed_out = false;
  std::vector<uint64_t> got;
  {
    cpu::Ahead<uint64_t> ahead(8, [&](size_t i) -> uint64_t {
      if (cpu::on_idle_worker() && i == 0) {
        std::unique_lock lk(mu);
        started = true;
        cv.notify_all();
        timed_out = !cv.wait_for(lk, std::chrono::seconds(60), [&] { return released; });
        finished = true;
      }
      return i + 100;
    });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return started; })) << "no idle worker ran";
    }
    got = ahead.take_all();
  }
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_EQ(got.size(), 8u);
  for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(got[i], i + 100);
  // The worker lets go of item 0 once released; then an error thrown on an
  // idle worker is met again by the taker.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return finished;
  }));
  std::atomic<bool> thrown_on_idle{false};
  cpu::Ahead<int> failing(1, [&](size_t) -> int {
    if (cpu::on_idle_worker()) thrown_on_idle = true;
    throw std::runtime_error("item failed");
  });
  ASSERT_TRUE(eventually([&] { return thrown_on_idle.load(); })) << "no idle worker ran";
  EXPECT_THROW(failing.take(0), std::runtime_error);
  std::lock_guard lk(mu);
  EXPECT_FALSE(timed_out);
}
