/*
 * Test helpers built on POSIX process spawning and the standard filesystem library. run_cmd starts
 * a program with pipes on stdout and stderr and collects both plus its exit status, and run_lom
 * puts the built binary in front of the arguments. The JSON helpers read the failure document lom
 * prints on stderr. The byte generators are seeded Mersenne Twister engines, so one seed always
 * gives the same data. make_store and wait_for_stopped_process set up or watch state on disk that
 * the black-box tests drive.
 */
#include "support/test_util.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "repo/repo.hpp"

extern char** environ;

namespace lomtest {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    // The name joins a random number and the process id; create_directory returns false when the
    // name already exists, so the loop tries another.
    path_ = fs::temp_directory_path() / ("lomtest-" + std::to_string(rd()) + std::to_string(::getpid()));
    std::error_code ec;
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may drop permissions).
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Adds owner read, write and execute to every entry so remove_all can enter and delete folders
    // a test locked; the error_code overloads keep the destructor from throwing.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

RunResult run_cmd(const std::vector<std::string>& argv, const fs::path& cwd,
                  const std::map<std::string, std::string>& env) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe descriptors out of the child; only the dup2 copies on 1 and
  // 2 survive exec, because dup2 clears the flag.
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  std::map<std::string, std::string> envmap;
  // The child's environment is the current one with `env` entries added or replacing, written out
  // in key order.
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    if (eq != std::string::npos) envmap[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const auto& [k, v] : env) envmap[k] = v;
  std::vector<std::string> env_strs;
  for (const auto& [k, v] : envmap) env_strs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strs) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Copied because the spawn call takes non-const char pointers.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // Stdin is /dev/null, so a child that reads input gets end-of-file at once instead of waiting.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  // On a spawn failure the result keeps exit_code -1 and empty output.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ADD_FAILURE() << "cannot run " << argv[0];
    return r;
  }
  // Both pipes are polled together, so a child that fills one pipe while the test reads the other
  // cannot block them both.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // Zero is end-of-file and a negative count an error; either closes that pipe and stops
      // watching it.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gets 128 plus the signal number, so SIGKILL (9) gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

RunResult run_lom(const std::vector<std::string>& args, const fs::path& cwd,
                  const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{LOM_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_cmd(argv, cwd, env);
}

rapidjson::Document parse_json(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  EXPECT_FALSE(d.HasParseError()) << "not JSON: " << text;
  return d;
}

std::string error_of(const RunResult& r) {
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  auto d = parse_json(r.err);
  if (!d.IsObject() || !d.HasMember("error") || !d["error"].IsString()) {
    ADD_FAILURE() << "no error object: " << r.err;
    return {};
  }
  // Exactly two members: the "error" message and a string "kind".
  EXPECT_EQ(d.MemberCount(), 2u) << r.err;
  EXPECT_TRUE(d.HasMember("kind") && d["kind"].IsString()) << r.err;
  return d["error"].GetString();
}

std::string kind_of(const RunResult& r) {
  // Reads stderr only, without checking the exit code or stdout.
  auto d = parse_json(r.err);
  if (!d.IsObject() || !d.HasMember("kind") || !d["kind"].IsString()) {
    ADD_FAILURE() << "no error kind: " << r.err;
    return {};
  }
  return d["kind"].GetString();
}

void write_text(const fs::path& p, const std::string& text) {
  // Creates missing parent folders and truncates any existing file.
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

fs::path fixture_path(const std::string& name) { return fs::path(LOM_FIXTURES) / name; }

void copy_fixture(const std::string& name, const fs::path& dest) {
  fs::create_directories(dest.parent_path());
  fs::copy_file(fixture_path(name), dest, fs::copy_options::overwrite_existing);
}

lom::Bytes random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  lom::Bytes out(n);
  // Each 64-bit draw supplies eight bytes, lowest first; for n = 10 the second draw gives only its
  // two low bytes.
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return out;
}

lom::Bytes document_like(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto below = [&](uint64_t m) { return rng() % m; };
  // A vocabulary of 2000 random lowercase words, each 3 to 11 letters long.
  std::vector<std::string> words(2000);
  for (auto& w : words) {
    size_t len = 3 + below(9);
    for (size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + below(26)));
  }
  lom::Bytes out;
  out.reserve(n + 4096);
  while (out.size() < n) {
    uint64_t k = below(10);
    // Half the blocks are lines of 5 to 39 words, three in ten are random binary runs of 16 to 511
    // bytes, and two in ten repeat one random byte 8 to 299 times.
    if (k < 5) {
      size_t count = 5 + below(35);
      for (size_t i = 0; i < count; ++i) {
        const auto& w = words[below(words.size())];
        out.insert(out.end(), w.begin(), w.end());
        out.push_back(i + 1 == count ? '\n' : ' ');
      }
    } else if (k < 8) {
      size_t count = 16 + below(496);
      for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(rng()));
    } else {
      out.insert(out.end(), 8 + below(292), static_cast<uint8_t>(rng()));
    }
  }
  // The last block can overshoot n, so the result is cut to exactly n bytes; n = 0 gives an empty
  // buffer.
  out.resize(n);
  return out;
}

lom::Bytes scatter_edits(lom::ByteView data, size_t every, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto below = [&](uint64_t m) { return m == 0 ? 0 : rng() % m; };
  lom::Bytes out;
  out.reserve(data.size() + data.size() / 64);
  size_t i = 0;
  while (i < data.size()) {
    // Copies every/2 to every/2 + every - 1 untouched bytes (50 to 149 for every = 100), clamped
    // to what is left.
    size_t take = std::min<size_t>(every / 2 + below(every), data.size() - i);
    out.insert(out.end(), data.begin() + i, data.begin() + i + take);
    i += take;
    uint64_t k = below(10);
    if (k < 4) {  // replace
      size_t len = 1 + below(49);
      for (size_t j = 0; j < len; ++j) out.push_back(static_cast<uint8_t>(rng()));
      // The bytes skipped are drawn apart from the bytes written, so a replacement can also grow
      // or shrink the data; a skip past the end just ends the loop.
      i += 1 + below(49);
    } else if (k < 7) {  // insert
      size_t len = 1 + below(199);
      for (size_t j = 0; j < len; ++j) out.push_back(static_cast<uint8_t>(rng()));
    } else {  // delete
      // An edit follows every copied run, including the last, so the output may end with inserted
      // bytes.
      i += 1 + below(199);
    }
  }
  return out;
}

void write_bytes(const fs::path& p, lom::ByteView bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(f.good()) << "cannot write " << p;
}

lom::Bytes read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  EXPECT_TRUE(f.good()) << "cannot read " << p;
  return lom::Bytes(std::istreambuf_iterator<char>(f), {});
}

lom::Bytes encoded_png(spng_ctx* ctx) {
  size_t len = 0;
  int err = 0;
  // The buffer from spng_get_png_buffer belongs to the caller and is released with std::free when
  // this function returns.
  std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(ctx, &len, &err), std::free);
  EXPECT_EQ(err, 0);
  auto* p = static_cast<uint8_t*>(buf.get());
  return p ? lom::Bytes(p, p + len) : lom::Bytes();
}

fs::path make_store(const fs::path& dir, uint64_t delta_chain_max, const std::string& doc_name) {
  fs::path doc = dir / doc_name;
  fs::path store = lom::store_dir_for(doc);
  // tileSize is always 64; only deltaChainMax varies.
  write_text(store / "config.json",
             "{\"version\":1,\"deltaChainMax\":" + std::to_string(delta_chain_max) + ",\"tileSize\":64}");
  write_text(store / "doc.json",
             "{\"relpath\":\"" + doc_name + "\",\"displayName\":\"a\",\"createdAt\":\"2026-01-01T00:00:00Z\"}");
  write_text(store / "index.json", "{\"files\":{}}");
  // The main branch starts with an empty head, matching the empty commits.log.
  write_text(store / "branches.json", "{\"current\":\"main\",\"branches\":{\"main\":\"\"}}");
  write_text(store / "commits.log", "");
  return doc;
}

int wait_for_stopped_process(const fs::path& pid_file) {
  // 1200 tries 50 ms apart make the one-minute limit.
  for (int i = 0; i < 1200; ++i) {
    std::ifstream in(pid_file);
    int p = 0;
    if (in >> p) {
      std::ifstream stat_file("/proc/" + std::to_string(p) + "/stat");
      std::string line;
      std::getline(stat_file, line);
      // The state letter follows the last ')' and a space; rfind is used because the command name
      // in parentheses may itself contain ')'.
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

}  // namespace lomtest
