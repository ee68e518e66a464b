// Progress reporting: the reporter's guarantees (monotone, throttled, ending
// at the total, from many threads).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "base/cpu.hpp"
#include "base/progress.hpp"
#include "support/black_box.hpp"

using namespace lomtest;
using namespace std::chrono_literals;

namespace {

struct Seen {
  std::string step;
  uint64_t done = 0;
  uint64_t total = 0;
  std::chrono::steady_clock::time_point at;
};

// Installs a sink that records every event; removes it at the end.
class Recorder {
 public:
  Recorder() {
    lom::progress::set_sink([this](const lom::progress::Event& e) {
      std::lock_guard lk(mu_);
      seen_.push_back({std::string(e.step), e.done, e.total, std::chrono::steady_clock::now()});
    });
  }
  ~Recorder() { lom::progress::set_sink({}); }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST(ProgressReporter, ManyThreadsGiveMonotoneEventsEndingAtTheTotal) {
  Recorder rec;
  constexpr uint64_t kTotal = 10'000'019;
  constexpr uint64_t kParts = 100'003;
  {
    lom::progress::Step step("counting", kTotal);
    auto st = lom::cpu::par_for_n(kParts, [&](size_t i) -> lom::Status {
      step.add(lom::progress::share(kTotal, kParts, i));
      if (i % 20'000 == 0) std::this_thread::sleep_for(30ms);
      return {};
    });
    ASSERT_TRUE(st.has_value());
    step.add(5);  // past the total: capped
    step.finish();
    step.finish();  // once only
  }
  auto seen = rec.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().done, 0u);
  EXPECT_EQ(seen.back().done, kTotal);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].step, "counting");
    EXPECT_EQ(seen[i].total, kTotal);
    if (i > 0) EXPECT_LT(seen[i - 1].done, seen[i].done) << i;
  }
  // The shares of all parts add up to the total exactly.
  for (uint64_t parts : {1ull, 3ull, 7ull, 1000ull}) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < parts; ++i) sum += lom::progress::share(999, parts, i);
    EXPECT_EQ(sum, 999u) << parts;
  }
}

TEST(ProgressReporter, EventsInsideAStepAreTenASecondAtMost) {
  Recorder rec;
  {
    lom::progress::Step step("slow", 1000);
    for (int i = 0; i < 800; ++i) {
      step.add(1);
      if (i % 100 == 0) std::this_thread::sleep_for(60ms);
    }
    step.finish();
    // A step of nothing reports once; an unfinished one reports no end.
    lom::progress::Step empty("empty", 0);
    empty.finish();
    lom::progress::Step cut("cut short", 10);
    cut.add(3);
  }
  auto seen = rec.seen();
  // The slow step's events, then one of the empty step (its first is its
  // last), then those of the step cut short, which never reach its total.
  size_t slow = 0;
  while (slow < seen.size() && seen[slow].step == "slow") ++slow;
  ASSERT_GE(seen.size(), slow + 2);
  EXPECT_EQ(seen[slow - 1].done, 1000u);
  EXPECT_GE(slow, 4u) << "at least two events between the first and the last";
  for (size_t i = 1; i + 1 < slow; ++i) {
    EXPECT_GE(seen[i].at - seen[i - 1].at, lom::progress::kInterval) << i;
  }
  EXPECT_EQ(seen[slow].step, "empty");
  EXPECT_EQ(seen[slow].total, 0u);
  EXPECT_EQ(seen[slow + 1].step, "cut short");
  EXPECT_EQ(seen[slow + 1].done, 0u);
  for (size_t i = slow + 1; i < seen.size(); ++i) EXPECT_LT(seen[i].done, 10u);
  // Without a sink nothing is reported.
  lom::progress::set_sink({});
  lom::progress::Step quiet("quiet", 10);
  quiet.add(10);
  quiet.finish();
  EXPECT_EQ(rec.seen().size(), seen.size());
}

}  // namespace
