/*
 * Runs the built lom on a repository and turns each run into test checks: run_on slots the
 * repository option after the command, and the checkers report bad exit codes, stray output or
 * failed tools as test failures.
 */
#include "support/black_box.hpp"

#include <cstdlib>

namespace lomtest {

RunResult run_on(const std::string& repo, std::vector<std::string> args, const fs::path& cwd, const Env& env) {
  // The option goes after the command word, so {"status"} becomes {"status", "--repo", repo}; an
  // empty list gets the option alone.
  args.insert(args.begin() + (args.empty() ? 0 : 1), {"--repo", repo});
  return run_lom(args, cwd, env);
}

std::string ok_output(const RunResult& r, const std::string& who) {
  EXPECT_EQ(r.exit_code, 0) << (who.empty() ? "" : who + ": ") << r.err;
  return r.out;
}

rapidjson::Document ok_json(const RunResult& r, const std::string& who) {
  ok_output(r, who);
  return parse_json(r.exit_code == 0 ? r.out : "{}");
}

std::string failure(const RunResult& r) {
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(r.out.empty());
  return error_of(r);
}

std::string change_letters(const rapidjson::Document& status) {
  if (!status.IsObject() || !status.HasMember("changes") || !status["changes"].IsArray()) return "?";
  std::string s;
  for (const auto& c : status["changes"].GetArray()) s += std::string(c["status"].GetString());
  return s;
}

bool same_content(const fs::path& a, const fs::path& b) {
  auto r = run_cmd({"python3", std::string(LOM_SOURCE_DIR) + "/tests/tools/kra_compare.py", a.string(), b.string()});
  // Exit 0 means the same content and 2 a failure of the tool; any other code counts as different
  // content without failing the test.
  EXPECT_NE(r.exit_code, 2) << r.out << r.err;
  return r.exit_code == 0;
}

fs::path only_store(const fs::path& folder) {
  // Returns the first entry of the .lom folder, or an empty path when that folder is empty; a
  // missing .lom folder makes the iterator throw.
  for (const auto& e : fs::directory_iterator(folder / ".lom")) return e.path();
  return {};
}

fs::path kragen_path() {
  const char* shared = std::getenv("LOM_SHARED");
  fs::path base = shared ? fs::path(shared) : fs::path(LOM_SOURCE_DIR) / ".." / "shared";
  return base / "tools" / "kragen.py";
}

}  // namespace lomtest
