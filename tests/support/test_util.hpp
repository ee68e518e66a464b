// Shared helpers for tests: scratch folders, running a program or the built
// `lom` with a given command line, reading JSON, fixtures and test data
// (support/black_box.hpp runs lom on a document for the black-box tests).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <spng.h>

#include "objects/hash.hpp"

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
// The process id written into `pid_file` once that process is stopped
// (state T: it stopped itself at a test's stop point); 0 when none is after
// a minute.
int wait_for_stopped_process(const fs::path& pid_file);
rapidjson::Document parse_json(const std::string& text);
// The "error" message of a failure document printed on stderr (which holds
// the message and its "kind", nothing else).
std::string error_of(const RunResult& r);
// The "kind" of a failure document printed on stderr.
std::string kind_of(const RunResult& r);

void write_text(const fs::path& p, const std::string& text);
std::string read_text(const fs::path& p);
// Copies a fixture from tests/fixtures to `dest`.
void copy_fixture(const std::string& name, const fs::path& dest);
fs::path fixture_path(const std::string& name);

// Deterministic pseudo-random bytes.
lom::Bytes random_bytes(size_t n, uint64_t seed);
// Deterministic data that compresses and diffs like documents do: words,
// binary runs and repeated bytes.
lom::Bytes document_like(size_t n, uint64_t seed);
// A copy of `data` with a replacement, insertion or deletion about every `every` bytes.
lom::Bytes scatter_edits(lom::ByteView data, size_t every, uint64_t seed);
void write_bytes(const fs::path& p, lom::ByteView bytes);
lom::Bytes read_bytes(const fs::path& p);

// The file an spng encoder context (made with SPNG_ENCODE_TO_BUFFER) has
// finished encoding, copied out (an empty buffer when there is none).
lom::Bytes encoded_png(spng_ctx* ctx);

// Creates the store of document `dir/doc_name` (in the folder that
// store_dir_for gives) holding the minimal set of files a store needs to
// open, with the given deltaChainMax. Returns the document path.
fs::path make_store(const fs::path& dir, uint64_t delta_chain_max, const std::string& doc_name = "a.kra");

}  // namespace lomtest
