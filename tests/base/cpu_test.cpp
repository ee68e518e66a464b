// The worker pool: its size, its threads' names, and its order-keeping map.
#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpu.hpp"
#include "base/error.hpp"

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
  EXPECT_TRUE(name.starts_with("lom-worker-")) << name;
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

}  // namespace
