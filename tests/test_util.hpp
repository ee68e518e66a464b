// Shared helpers for tests: scratch folders, running the built `lom`, and
// reading its JSON output.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace lomtest {

namespace fs = std::filesystem;

// A fresh folder under the system temp dir, removed (with its content) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the built lom binary with `args` in folder `cwd`; `env` entries are
// added to (or replace) the environment.
RunResult run_lom(const std::vector<std::string>& args, const fs::path& cwd = {},
                  const std::map<std::string, std::string>& env = {});
// Runs any program (argv[0] is looked up in PATH).
RunResult run_cmd(const std::vector<std::string>& argv, const fs::path& cwd = {},
                  const std::map<std::string, std::string>& env = {});

// Parses one JSON document (the test fails on a parse error).
rapidjson::Document parse_json(const std::string& text);
// The "error" message of a failure document printed on stderr.
std::string error_of(const RunResult& r);

void write_text(const fs::path& p, const std::string& text);
std::string read_text(const fs::path& p);
// Copies a fixture from tests/fixtures to `dest`.
void copy_fixture(const std::string& name, const fs::path& dest);
fs::path fixture_path(const std::string& name);

}  // namespace lomtest
