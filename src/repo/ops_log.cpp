/*
 * Records each operation that overwrites working files as one JSON line in the store's ops log,
 * and syncs it to disk. When the log has already reached kRotateAt bytes, rotate first keeps only
 * the newer half of its non-empty lines and rewrites the whole file. The log therefore stays
 * bounded while its latest entries survive.
 */
#include "repo/ops_log.hpp"
#include "base/clock.hpp"
#include "base/try.hpp"
#include "objects/store_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace lom::ops_log {

namespace {

Status rotate(const fs::path& path) {
  LOM_TRY_ASSIGN(auto text, read_file_text(path));
  // Text that is not UTF-8 stops the rotation and the append with EILSEQ, so a damaged log is
  // never halved and rewritten.
  if (!is_valid_utf8(text)) return std::unexpected(io_at(path, EILSEQ));
  std::vector<std::string_view> lines;
  std::string_view all = text;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? all.substr(pos) : all.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  std::string kept;
  for (size_t i = lines.size() / 2; i < lines.size(); ++i) {
    if (!kept.empty()) kept.push_back('\n');
    kept.append(lines[i]);
  }
  if (!kept.empty()) kept.push_back('\n');
  return write_file_atomic(path, as_bytes(kept));
}

}  // namespace

Status append(const Repo& repo, std::string_view op, const std::optional<std::string>& tip_before,
              const std::optional<std::string>& tip_after, const std::optional<std::string>& detail) {
  fs::path path = repo.store() / store_files::kOpsLog;
  struct stat st {};
  // A failed stat, as for a log not yet made, simply skips rotation.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kRotateAt) {
    if (auto r = rotate(path); !r) return r;
  }
  json::Writer w;
  w.begin_object();
  w.key("tsMs").u64(clock::now_ms());
  w.key("op").str(op);
  w.key("branch").str(repo.branches().current);
  w.key("tipBefore").opt_str(tip_before);
  w.key("tipAfter").opt_str(tip_after);
  w.key("detail").opt_str(detail);
  w.end_object();
  std::string line = w.take();
  line.push_back('\n');
  return append_synced(path, as_bytes(line));
}

}  // namespace lom::ops_log
