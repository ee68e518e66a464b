/*
 * Checks a store for problems and records each one in the report instead of failing. It looks at
 * branch tips, the current branch, commit parents and the commit log's lines, then uses
 * reach::mark to find each stored version the history needs. For each such version it checks that
 * its chain and object exist, and with scrub it also rebuilds the version with read verification
 * switched on. Chain shard files and pack headers are checked last. Problems are sorted by kind
 * name, then detail, so the same store gives the same list.
 */
#include "worktree/check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/progress.hpp"
#include "base/durable.hpp"
#include "base/try.hpp"
#include "objects/object_store.hpp"
#include "worktree/reach.hpp"
#include "objects/store_files.hpp"

namespace lom::check {

// These strings also set the order of the final sort.
std::string_view kind_name(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::BadChains: return "badChains";
    case ProblemKind::BadLogLine: return "badLogLine";
    case ProblemKind::BadPack: return "badPack";
    case ProblemKind::BrokenChain: return "brokenChain";
    case ProblemKind::CorruptContent: return "corruptContent";
    case ProblemKind::DanglingTip: return "danglingTip";
    case ProblemKind::MissingObject: return "missingObject";
    case ProblemKind::MissingParent: return "missingParent";
  }
  // Reached only for a value outside the listed kinds.
  return "unknown";
}

namespace {

// The files of a store folder with what their names say they are, in name order.
std::vector<std::pair<fs::path, store_files::FileKind>> files_in(const fs::path& dir, store_files::Folder folder) {
  std::vector<std::pair<fs::path, store_files::FileKind>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A folder that is missing or can't be read gives no files, so no problems are reported for it.
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    // An error while iterating stops the listing but keeps the entries already read.
    if (ec) break;
    const fs::path& p = it->path();
    out.emplace_back(p, store_files::file_kind(folder, p.filename().string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Restores the repository's verify flag when the check ends.
struct VerifyFlag {
  Repo& repo;
  bool old;
  // The old flag is saved before it changes, and the destructor puts it back even when the check
  // returns early with an error.
  VerifyFlag(Repo& r, bool on) : repo(r), old(r.objects().verify_reads()) { r.objects().set_verify_reads(on); }
  ~VerifyFlag() { repo.objects().set_verify_reads(old); }
};

}  // namespace

Result<CheckReport> check_repository(Repo& repo, bool scrub) {
  CheckReport report;
  report.scrub_performed = scrub;
  auto& problems = report.problems;

  // The views point at ids in repo.commits(), which must not change during the check.
  std::set<std::string_view> known;
  for (const auto& c : repo.commits()) known.insert(c.id);
  for (const auto& [name, tip] : repo.branches().branches) {
    if (!tip.empty() && !known.contains(tip)) {
      problems.push_back({ProblemKind::DanglingTip, fmt::format("branch '{}' points at unknown version {}", name, tip)});
    }
  }
  if (!repo.branches().branches.contains(repo.branches().current)) {
    problems.push_back({ProblemKind::DanglingTip, fmt::format("current branch '{}' does not exist", repo.branches().current)});
  }
  for (const auto& c : repo.commits()) {
    for (const auto& p : c.parents) {
      if (!known.contains(p)) {
        problems.push_back(
            {ProblemKind::MissingParent, fmt::format("version {} builds on {}, which the history doesn't have", c.id, p)});
      }
    }
  }

  fs::path log = repo.store() / store_files::kCommitsLog;
  if (fs::exists(log)) {
    LOM_TRY_ASSIGN(auto text, read_file_text(log));
    // The same reader the handle opens with. A torn last line is reported
    // too (a write was cut short there) although the next save repairs it.
    ParsedLog parsed = parse_commit_log(text);
    std::vector<size_t> lines = parsed.bad_lines;
    // The torn line is added after the bad lines, whether or not the next save would repair it.
    if (parsed.torn_tail) lines.push_back(parsed.torn_line);
    for (size_t line_no : lines) {
      problems.push_back({ProblemKind::BadLogLine, fmt::format("{} line {} is unreadable", store_files::kCommitsLog, line_no)});
    }
  }

  objects::ReconstructMemo memo;
  reach::Marks marks = reach::mark(repo, memo);
  // Counts the versions reach::mark found reachable.
  report.commits_checked = marks.reachable.size();
  for (const auto& [doc, err] : marks.load_failures) problems.push_back({ProblemKind::BrokenChain, fmt::format("{}: {}", doc, err)});

  {
    auto chains = repo.objects().chains().export_all();
    VerifyFlag verify(repo, scrub);
    // Key order, then chain order, so each delta's base is the version just rebuilt.
    struct Item {
      const std::string* key;
      const std::string* id;
      // The position in the key's chain orders rebuilds; it is found by a linear search below.
      long pos;  // -1 when the chain has no such version
    };
    std::vector<Item> items;
    items.reserve(marks.needed.size());
    for (const auto& [key, id] : marks.needed) {
      long pos = -1;
      if (auto it = chains.find(key); it != chains.end()) {
        for (size_t i = 0; i < it->second.size(); ++i) {
          if (it->second[i].id == id) {
            pos = static_cast<long>(i);
            break;
          }
        }
      }
      items.push_back({&key, &id, pos});
    }
    // Version -1 sorts first within its key. If key K needs positions 2 and 0, they are visited as
    // 0, 2, so the memo can serve the earlier base.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
      if (*a.key != *b.key) return *a.key < *b.key;
      return a.pos < b.pos;
    });
    progress::Step checking("checking the store", items.size());
    for (const Item& item : items) {
      checking.add(1);
      if (item.pos < 0) {
        problems.push_back({ProblemKind::BrokenChain, fmt::format("no stored version for {}@{}", *item.key, *item.id)});
        continue;
      }
      ++report.objects_checked;
      // pos >= 0 means the key is in chains, so operator[] inserts nothing here.
      const Version& v = chains[*item.key][static_cast<size_t>(item.pos)];
      std::string name = v.object_name();
      if (!objects::object_exists(repo.objects(), name)) {
        problems.push_back({ProblemKind::MissingObject, fmt::format("{} (needed by {})", name, *item.key)});
        continue;
      }
      // Without scrub, only existence is checked.
      if (!scrub) continue;
      auto rebuilt = objects::reconstruct_cached(repo.objects(), *item.key, *item.id, memo);
      if (rebuilt) {
        ++report.versions_scrubbed;
      } else if (rebuilt.error().kind() == ErrorKind::CorruptObject) {
        problems.push_back({ProblemKind::CorruptContent, rebuilt.error().text()});
      } else {
        problems.push_back(
            {ProblemKind::CorruptContent, fmt::format("{}@{}: {}", *item.key, *item.id, rebuilt.error().message())});
      }
    }
    checking.finish();
  }

  for (const auto& [p, kind] : files_in(repo.objects().chains_dir(), store_files::Folder::Chains)) {
    const std::string name = p.filename().string();
    // A shard is reported only if reading it fails. A set-aside shard is always reported.
    if (kind == store_files::FileKind::Shard && !read_chains_file(p)) {
      problems.push_back({ProblemKind::BadChains, fmt::format("{} is unreadable", name)});
    } else if (kind == store_files::FileKind::SetAsideShard) {
      problems.push_back({ProblemKind::BadChains, fmt::format("{} couldn't be decoded and was kept aside; the versions it "
                                                              "recorded can't be rebuilt from it",
                                                              name)});
    }
  }
  for (const auto& [p, kind] : files_in(store_files::pack_dir(repo.objects().objects_dir()), store_files::Folder::Packs)) {
    // Files that are not packs are skipped.
    if (kind != store_files::FileKind::Pack) continue;
    const Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    // A pack is bad if it can't be opened or its header doesn't read.
    if (!fd.is_open() || !pack_header(fd.get())) {
      problems.push_back({ProblemKind::BadPack, fmt::format("{} is unreadable", p.filename().string())});
    }
  }

  std::stable_sort(problems.begin(), problems.end(), [](const Problem& a, const Problem& b) {
    // Sorted by the kind's name, not its enum value.
    if (a.kind != b.kind) return kind_name(a.kind) < kind_name(b.kind);
    return a.detail < b.detail;
  });
  return report;
}

}  // namespace lom::check
