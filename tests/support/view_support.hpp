// Shared set-up for the black-box tests of the reading commands (log,
// layers, export, diff): a scratch folder with art.kra, running lom on it,
// and the document generator from the shared tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace lomtest {

// kragen.py from $LOM_SHARED/tools (default: ../shared beside the project).
inline fs::path kragen_path() {
  const char* shared = std::getenv("LOM_SHARED");
  fs::path base = shared ? fs::path(shared) : fs::path(LOM_SOURCE_DIR) / ".." / "shared";
  return base / "tools" / "kragen.py";
}

class ViewTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path doc = dir / "art.kra";

  RunResult lom(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--repo", "art.kra"});
    return run_lom(args, dir.path());
  }
  std::string ok(std::vector<std::string> args) {
    auto r = lom(std::move(args));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  rapidjson::Document json(std::vector<std::string> args) { return parse_json(ok(std::move(args))); }
  std::string fail(std::vector<std::string> args) {
    auto r = lom(std::move(args));
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(r.out.empty());
    return error_of(r);
  }
  void put(const fs::path& version) { fs::copy_file(version, doc, fs::copy_options::overwrite_existing); }
  std::string commit(const std::string& message) {
    auto d = json({"commit", "--message", message, "--author", "painter"});
    return d["id"].GetString();
  }
  fs::path store() {
    for (const auto& e : fs::directory_iterator(dir / ".lom")) return e.path();
    return {};
  }

  // Runs kragen.py (a missing tool fails the test). Returns its JSON report.
  rapidjson::Document kragen(std::vector<std::string> args) {
    if (!fs::exists(kragen_path())) {
      ADD_FAILURE() << "kragen.py not found at " << kragen_path();
      return parse_json("{}");
    }
    args.insert(args.begin(), {"python3", kragen_path().string()});
    auto r = run_cmd(args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return parse_json(r.out);
  }
  // True when two documents hold the same content (the comparison tool of the Krita proof).
  bool same_content(const fs::path& a, const fs::path& b) {
    auto r = run_cmd({"python3", std::string(LOM_SOURCE_DIR) + "/tests/tools/kra_compare.py", a.string(), b.string()});
    EXPECT_NE(r.exit_code, 2) << r.out << r.err;
    return r.exit_code == 0;
  }
  // Every file of the store with its size and modification time.
  std::set<std::string> store_state() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir / ".lom")) {
      if (!e.is_regular_file()) continue;
      auto t = fs::last_write_time(e.path()).time_since_epoch().count();
      out.insert(e.path().string() + " " + std::to_string(e.file_size()) + " " + std::to_string(t));
    }
    return out;
  }
};

}  // namespace lomtest
