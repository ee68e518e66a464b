/*
 * Test helpers on POSIX process spawning and the standard filesystem library: TempDir gives each
 * test a scratch folder that is removed afterwards, run_cmd starts a program and collects its
 * stdout, stderr and exit status, run_lom prefixes the built binary, and the rest parse JSON, read
 * or write files and copy fixtures.
 */
#include "test_util.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace lomtest {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    // Random number plus process id; create_directory returns false for an existing name, so the
    // loop tries again.
    path_ = fs::temp_directory_path() / ("lomtest-" + std::to_string(rd()) + std::to_string(::getpid()));
    std::error_code ec;
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may drop permissions).
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Restores owner permissions on every entry so remove_all can delete what a test locked;
    // error_code overloads keep the destructor from throwing.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

RunResult run_cmd(const std::vector<std::string>& argv, const fs::path& cwd,
                  const std::map<std::string, std::string>& env) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe descriptors out of the child; only the dup2 copies on 1 and
  // 2 stay open.
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  std::map<std::string, std::string> envmap;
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
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ADD_FAILURE() << "cannot run " << argv[0];
    return r;
  }
  // Polling both pipes keeps a child that fills one pipe from stalling while the other is read.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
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
  // A signal death maps to 128 plus its number, e.g. 137 for SIGKILL.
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

// Expects exit 1, empty stdout and a JSON object on stderr with a string "error"; returns an empty
// string when that object is missing.
std::string error_of(const RunResult& r) {
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  auto d = parse_json(r.err);
  if (!d.IsObject() || !d.HasMember("error") || !d["error"].IsString()) {
    ADD_FAILURE() << "no error object: " << r.err;
    return {};
  }
  // The error object must hold the message and nothing else.
  EXPECT_EQ(d.MemberCount(), 1u);
  return d["error"].GetString();
}

void write_text(const fs::path& p, const std::string& text) {
  // Creates missing parent folders and truncates an existing file.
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
  // Creates the destination's folders first and overwrites any file already there.
  fs::copy_file(fixture_path(name), dest, fs::copy_options::overwrite_existing);
}

}  // namespace lomtest
