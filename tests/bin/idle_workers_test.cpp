// The idle workers of a running lom, seen from outside: how many it starts,
// in which scheduling class, and the settings that change that.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/cpu.hpp"
#include "objects/store_files.hpp"
#include "support/black_box.hpp"

using namespace lomtest;

namespace {

class IdleWorkersSetting : public BlackBox {
 protected:
  // The scheduling policy of each thread of process `pid` named "lom-idle-*".
  static std::vector<int> idle_threads(pid_t pid) {
    std::vector<int> out;
    for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with("lom-idle-")) out.push_back(::sched_getscheduler(std::stoi(t.path().filename().string())));
    }
    return out;
  }

  // A commit stopped as it saves the index, its idle threads looked at,
  // then let go on: their policies.
  std::vector<int> idle_threads_of_a_commit(Env with) {
    const fs::path pidfile = dir / "lom.pid";
    fs::remove(pidfile);
    with["LD_PRELOAD"] = LOM_STOP_SHIM;
    with["LOM_TEST_STOP_AT"] = "index.json";
    with["LOM_TEST_STOP_HOW"] = "pause";
    with["LOM_TEST_STOP_PIDFILE"] = pidfile.string();
    with["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    RunResult r;
    std::thread t([&] { r = run_on("art.kra", {"commit", "--message", "m", "--author", "p"}, dir.path(), with); });
    const pid_t pid = wait_for_stopped_process(pidfile);
    std::vector<int> seen;
    if (pid != 0) {
      seen = idle_threads(pid);
      ::kill(pid, SIGCONT);
    }
    t.join();
    EXPECT_NE(pid, 0) << "the commit never saved its index";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return seen;
  }
};

TEST_F(IdleWorkersSetting, EnvironmentFirstThenPerUserSettings) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const size_t processors = static_cast<size_t>(CPU_COUNT(&set));
  const size_t all = lom::cpu::idle_workers_for(processors, std::nullopt);
  const fs::path data_home = dir / "data";
  fs::create_directories(data_home / "lom");
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> settings;
    size_t want;
  } cases[] = {
      {"no setting: every processor the pool leaves", std::nullopt, std::nullopt, all},
      {"LOM_IDLE_WORKERS=0", "0", std::nullopt, 0},
      {"idleWorkers 0 in the settings", std::nullopt, R"({"idleWorkers": 0})", 0},
      {"the environment before the settings", "1", R"({"idleWorkers": 0})", std::min<size_t>(1, all)},
      {"an unusable idleWorkers is left out", std::nullopt, R"({"idleWorkers": "none"})", all},
  };
  ok({"init"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env with{{"XDG_DATA_HOME", data_home.string()}};
    if (c.env) with["LOM_IDLE_WORKERS"] = *c.env;
    fs::remove(data_home / "lom" / "storeRoot.json");
    if (c.settings) write_text(data_home / "lom" / "storeRoot.json", *c.settings);
    // A new version to commit each time.
    put(fixture_path((&c - cases) % 2 == 0 ? "demo/demo-v1.kra" : "demo/demo-v2.kra"));
    const auto policies = idle_threads_of_a_commit(with);
    EXPECT_EQ(policies.size(), c.want);
    for (int p : policies) EXPECT_EQ(p, SCHED_IDLE);
  }
  env["LOM_IDLE_WORKERS"] = "some";
  EXPECT_EQ(fail({"status"}), "bad LOM_IDLE_WORKERS (expected a whole number of idle workers, 0 for none): some");
}

TEST_F(IdleWorkersSetting, TheStoreIsTheSameWithAndWithoutIdleWorkers) {
  // Two versions of a Krita document committed by lom without idle workers
  // and with as many as it starts: the same objects and chains, byte for byte.
  auto stored = [](const Env& with) {
    TempDir d;
    const fs::path art = d / "art.kra";
    ok_output(run_on("art.kra", {"init"}, d.path(), with));
    for (const char* version : {"krita/krita-multilayer-v1.kra", "krita/krita-multilayer-v1-edited-in-krita.kra"}) {
      fs::copy_file(fixture_path(version), art, fs::copy_options::overwrite_existing);
      ok_output(run_on("art.kra", {"commit", "--message", "m", "--author", "p"}, d.path(), with));
    }
    std::map<std::string, std::string> out;
    const fs::path store = only_store(d.path());
    for (const char* sub : {lom::store_files::kObjects, lom::store_files::kChains}) {
      for (const auto& e : fs::recursive_directory_iterator(store / sub)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), store).string()] = read_text(e.path());
      }
    }
    return out;
  };
  const auto without = stored(Env{{"LOM_IDLE_WORKERS", "0"}});
  const auto with = stored(Env{});
  EXPECT_FALSE(without.empty());
  EXPECT_EQ(without.size(), with.size());
  EXPECT_TRUE(without == with);
}

}  // namespace
