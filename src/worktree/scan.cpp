#include "worktree/scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/progress.hpp"
#include "base/try.hpp"
#include "worktree/tree.hpp"
#include "objects/store_files.hpp"

namespace lom::scan {

namespace {

struct Worktree {
  std::string rel;
  uint64_t size = 0;
  uint64_t mtime = 0;
  std::string hash;
};

std::optional<Worktree> parse_worktree(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  const json::Value& v = **doc;
  Worktree w;
  if (v.IsArray()) {
    if (v.Size() != 4 || !v[0].IsString() || !v[1].IsUint64() || !v[2].IsUint64() || !v[3].IsString()) {
      return std::nullopt;
    }
    w.rel = v[0].GetString();
    w.size = v[1].GetUint64();
    w.mtime = v[2].GetUint64();
    w.hash = v[3].GetString();
    return w;
  }
  if (!json::check_object(v, "a working-tree record")) return std::nullopt;
  auto rel = json::get_string(v, "rel");
  auto size = json::get_u64(v, "size");
  auto mtime = json::get_u64(v, "mtime");
  auto hash = json::get_string(v, "hash");
  if (!rel || !size || !mtime || !hash) return std::nullopt;
  return Worktree{*rel, *size, *mtime, *hash};
}

void refresh_cache(const fs::path& store, const Worktree& w) {
  json::Writer j;
  j.begin_object().key("rel").str(w.rel).key("size").u64(w.size).key("mtime").u64(w.mtime);
  j.key("hash").str(w.hash).end_object();
  std::string text = j.take();
  fs::path target = store / store_files::kWorktreeCache;
  // Readers refresh it without the repository lock: each writes its own temporary.
  auto tmp = TempFile::create(store / store_files::process_temp_of(store_files::kWorktreeCache, ::getpid()));
  if (!tmp) return;
  if (write_all_fd(tmp->fd(), reinterpret_cast<const uint8_t*>(text.data()), text.size()) == 0 && tmp->sync_and_close()) {
    (void)tmp->commit(target);
  }
}

void remove_stale_tmp(const fs::path& doc) {
  fs::path tmp = lomtmp_of(doc);
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) != 0) return;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  if (st.st_mtim.tv_sec > now.tv_sec) return;
  // Strictly more than an hour old.
  int64_t age_ns = (static_cast<int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1000000000LL +
                   (now.tv_nsec - st.st_mtim.tv_nsec);
  if (age_ns > 3600LL * 1000000000LL) ::unlink(tmp.c_str());
}

}  // namespace

Result<std::vector<ScanChange>> scan_detailed(Repo& repo, bool detailed) {
  std::vector<ScanChange> out;
  uint64_t index_time = mtime_ns(repo.store() / store_files::kIndex);
  const std::string& rel = repo.doc().relpath;
  const auto& joined = repo.doc_path();
  if (!joined) return std::unexpected(joined.error());
  const fs::path& doc = *joined;
  remove_stale_tmp(doc);
  // A linked document is rewritten beside the file the link names.
  if (fs::path target = link_target(doc); target != doc) remove_stale_tmp(target);

  auto it = repo.index().find(rel);
  const TrackedFile* tracked = it == repo.index().end() ? nullptr : &it->second;

  struct stat st {};
  if (::stat(doc.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (tracked) out.push_back(ScanChange{rel, FileStatus::Deleted, {}, std::nullopt, 0, 0, false});
    return out;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t mtime = mtime_ns_of_stat(st);

  // An index left behind the branch tip by an interrupted save may describe
  // an older version: nothing it says about the document is trusted, and the
  // document is reported as changed so that it is never taken for clean.
  const bool stale = repo.index_is_stale();
  if (stale && !detailed) {
    out.push_back(ScanChange{rel, FileStatus::Modified, {}, std::nullopt, size, mtime, false});
    return out;
  }
  if (!tracked && !detailed) {
    out.push_back(ScanChange{rel, FileStatus::Untracked, {}, std::nullopt, size, mtime, false});
    return out;
  }
  if (tracked && !stale) {
    bool trusted = size == tracked->size && mtime == tracked->mtime && !(size == 0 && mtime == 0) &&
                   index_time > mtime;
    if (trusted) {
      if (!tracked->partial) return out;
      if (!detailed) {
        out.push_back(ScanChange{rel, FileStatus::Modified, {}, std::nullopt, size, mtime, false});
        return out;
      }
    } else if (!detailed) {
      fs::path cache = repo.store() / store_files::kWorktreeCache;
      struct stat cst {};
      if (::stat(cache.c_str(), &cst) == 0) {
        bool newer = mtime_ns_of_stat(cst) > mtime;
        if (auto text = read_file_text(cache)) {
          if (auto w = parse_worktree(*text)) {
            if (w->rel == rel && w->size == size && w->mtime == mtime && !(size == 0 && mtime == 0) && newer) {
              if (w->hash != tracked->hash || tracked->partial) {
                out.push_back(ScanChange{rel, FileStatus::Modified, {}, std::nullopt, size, mtime, false});
              }
              return out;
            }
          }
        }
      }
    }
  }

  // A detailed scan keeps the bytes of a document no larger than one commit
  // batch (64 MiB). Larger ones, and every plain scan, are hashed through the
  // bounded buffer of hash_file (the same id); the commit then reads their
  // entries from the file, one batch at a time.
  std::string hash;
  std::optional<Bytes> kept;
  progress::Step reading("reading the document", size);
  if (detailed && size <= kKeepBytesMax) {
    LOM_TRY_ASSIGN(auto bytes, read_file(doc));
    hash = hash_bytes(bytes);
    if (bytes.size() <= kKeepBytesMax) kept = std::move(bytes);
  } else {
    LOM_TRY_ASSIGN(auto h, hash_file(doc, &reading));
    hash = std::move(h);
  }
  reading.finish();
  if (!detailed) refresh_cache(repo.store(), Worktree{rel, size, mtime, hash});
  // A commit whose history was saved but whose index was not leaves the
  // index behind: the document the tip holds is clean, whatever the index says.
  if (detailed && (!tracked || stale || hash != tracked->hash)) {
    tree::Tree tip = tree::current_tree(repo);
    if (auto t = tip.find(rel); t != tip.end() && t->second.file_hash == hash) return out;
  }
  if (!tracked && !stale) {
    out.push_back(ScanChange{rel, FileStatus::Untracked, hash, std::move(kept), size, mtime, false});
  } else if (stale || hash != tracked->hash || tracked->partial) {
    // (an entry marked partial names a file that is not the tip's version,
    // whatever its hash)
    out.push_back(ScanChange{rel, FileStatus::Modified, hash, std::move(kept), size, mtime, false});
  }
  return out;
}

Result<std::vector<std::pair<std::string, FileStatus>>> scan(Repo& repo) {
  LOM_TRY_ASSIGN(auto changes, scan_detailed(repo, false));
  std::vector<std::pair<std::string, FileStatus>> out;
  for (auto& c : changes) out.emplace_back(std::move(c.path), c.status);
  return out;
}

// The detailed scan takes a document whose bytes are the tip's own for
// clean, whatever the index says: after a save whose history reached the
// disk but whose index did not, or when the committed file was put back over
// a rebuilt one. Records the document as the tip's in the index, so that
// plain scans agree. Best effort: a failure leaves the index as it was.
void catch_up_index(Repo& repo) {
  if (!repo.ensure_writable()) return;
  const std::string& rel = repo.doc().relpath;
  tree::Tree tip = tree::current_tree(repo);
  auto it = tip.find(rel);
  if (it == tip.end() || !it->second.file_hash) return;
  auto entry = repo.index().find(rel);
  if (!repo.index_is_stale() && entry != repo.index().end() && entry->second.hash == *it->second.file_hash) return;
  auto path = repo.doc_path();
  if (!path) return;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto hash = hash_file(*path);
  if (!hash || *hash != *it->second.file_hash) return;
  repo.set_index_entry(rel, TrackedFile{*hash, it->second.is_kra, static_cast<uint64_t>(st.st_size), mtime_ns_of_stat(st), false});
  (void)repo.save();
}

Result<std::vector<ScanChange>> chosen_changes(Repo& repo, const std::optional<std::vector<std::string>>& paths,
                                               bool detailed) {
  LOM_TRY_ASSIGN(auto scanned, scan_detailed(repo, detailed));
  std::vector<ScanChange> chosen;
  for (auto& c : scanned) {
    if (!paths || std::find(paths->begin(), paths->end(), c.path) != paths->end()) chosen.push_back(std::move(c));
  }
  if (chosen.empty()) {
    catch_up_index(repo);
    return std::unexpected(LomError::nothing_to_commit());
  }
  return chosen;
}

}  // namespace lom::scan
