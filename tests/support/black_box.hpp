// Running the built `lom` on a document, black-box: one command line, its
// exit status and its JSON document, and the fixture the black-box tests
// share (a scratch folder holding art.kra).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace lomtest {

using Env = std::map<std::string, std::string>;

// Runs `lom <command> --repo <repo> <options...>` (args is the command and
// its options) in folder `cwd`, with `env` added to the environment.
RunResult run_on(const std::string& repo, std::vector<std::string> args, const fs::path& cwd, const Env& env = {});

// The output of a run that had to succeed; the test fails, naming `who` and
// showing stderr, when it did not.
std::string ok_output(const RunResult& r, const std::string& who = {});
// The parsed output of a run that had to succeed (an empty object when it
// did not, so that one failure is reported once).
rapidjson::Document ok_json(const RunResult& r, const std::string& who = {});
// The error message of a run that had to fail with the error document.
std::string failure(const RunResult& r);

// The status letters of a "status" document's changes, in order ("UM"); "?"
// when the document has no list of changes.
std::string change_letters(const rapidjson::Document& status);
// True when two documents hold the same content (tests/tools/kra_compare.py,
// the comparison of the Krita proof); a failure of the tool fails the test.
bool same_content(const fs::path& a, const fs::path& b);
// The one store under `folder`/.lom.
fs::path only_store(const fs::path& folder);
// kragen.py from $LOM_SHARED/tools (default: ../shared beside the project).
fs::path kragen_path();

// A scratch folder with the document art.kra, and lom run on it from there.
template <class Base = ::testing::Test>
class BlackBoxOf : public Base {
 protected:
  TempDir dir;
  fs::path doc = dir / "art.kra";
  Env env;  // added to the environment of every run

  RunResult lom(std::vector<std::string> args) { return run_on("art.kra", std::move(args), dir.path(), env); }
  // A command that must succeed: its output.
  std::string ok(std::vector<std::string> args) { return ok_output(lom(std::move(args))); }
  rapidjson::Document json(std::vector<std::string> args) { return ok_json(lom(std::move(args))); }
  // A command that must fail: its error message.
  std::string fail(std::vector<std::string> args) { return failure(lom(std::move(args))); }

  // Puts a version in place by copying it over the document.
  void put(const fs::path& version) { fs::copy_file(version, doc, fs::copy_options::overwrite_existing); }
  // Puts a fixture in place the way an application saves: whole file, then rename.
  void save(const std::string& fixture) {
    copy_fixture(fixture, dir / "art.kra.saving");
    fs::rename(dir / "art.kra.saving", doc);
  }
  // Records the document; returns the new commit's id ("" when it failed).
  std::string commit(const std::string& message, const std::string& author = "painter") {
    auto d = json({"commit", "--message", message, "--author", author});
    return d.HasMember("id") ? d["id"].GetString() : "";
  }
  // The status letters of the document's changes.
  std::string changes() { return change_letters(json({"status"})); }
  // True when the document holds the same content as `version`.
  bool holds(const fs::path& version) { return same_content(version, doc); }
  fs::path store() { return only_store(dir.path()); }

  // Runs kragen.py in the scratch folder (a missing tool fails the test).
  // Returns its JSON report.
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
  // Every file of the stores with its size and modification time.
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

using BlackBox = BlackBoxOf<>;

}  // namespace lomtest
