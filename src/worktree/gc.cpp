/*
 * Implements `collect` as a fixed sequence: refuse unless check finds no problem and every
 * document loads for marking, take the closure of needed versions over base links, and list the
 * objects those versions name in chain key order. Each kept object then gets one source, a valid
 * pack first and a loose file second. A dry run only estimates the outcome; otherwise one new pack
 * is written, readers are held off, shortened chains are flushed, and loose files, temporaries and
 * every other pack are unlinked. The helpers read the "objects" folder into an `Inventory` and
 * measure space as allocated blocks.
 */
#include "worktree/gc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "base/durable.hpp"
#include "base/try.hpp"
#include "kra/kra.hpp"
#include "objects/pack.hpp"
#include "worktree/check.hpp"
#include "worktree/reach.hpp"
#include "objects/store_files.hpp"

namespace lom::gc {

// ---- collect -------------------------------------------------------------------

namespace {

// `st_blocks` counts 512-byte units, so this is space taken on disk rather than file length: a
// one-byte file on a 4096-byte block filesystem counts 4096.
uint64_t allocated(const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512; }

// Totals of `disk_use`: a count of regular files and their allocated bytes.
struct DiskUse {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Symbolic links are neither followed nor counted, since `lstat` reports the link itself.
DiskUse disk_use(const fs::path& dir) {
  DiskUse u;
  std::error_code ec;
  // The first iteration error ends the walk quietly, so the totals then cover only what was
  // reached before it.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ++u.files;
      u.bytes += allocated(st);
    }
  }
  return u;
}

struct OnDisk {
  fs::path path;
  // Allocated space, the unit of every byte figure in the report.
  uint64_t bytes = 0;  // allocated
};

struct LooseFile : OnDisk {
  std::string name;
  // The file's length from `st_size`, passed on as the object's length when the loose file becomes
  // a pack source at offset 0.
  uint64_t length = 0;
};

struct PackOnDisk : OnDisk {
  // The entries its header lists; `collect` uses their names, lengths and offsets as pack sources.
  std::vector<PackEntry> entries;
};

// What "objects" holds, read through store_files' reading of names; files
// that are neither objects, valid packs nor their temporaries stay untouched.
struct Inventory {
  // Sorted by object name before `take_inventory` returns.
  std::vector<LooseFile> loose;
  std::vector<OnDisk> temporaries;  // left by interrupted writes
  std::vector<PackOnDisk> packs;    // valid packs only
  // Every two-character subfolder, empty or not; `collect` tries to remove each one at the end.
  std::vector<fs::path> loose_dirs;
};

// False for symbolic links too, so a link named like an object is never listed or unlinked.
bool stat_regular(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode); }

// Only two-character subfolders are searched for loose files, and only what `file_kind` calls an
// object or an object temporary is listed. In the pack folder, temporaries are listed, and a pack
// is listed only when its header reads. A pack whose header fails is neither a source nor retired,
// so it stays where it is.
Inventory take_inventory(const fs::path& objects) {
  Inventory inv;
  std::error_code ec;
  for (fs::directory_iterator d(objects, ec), end; !ec && d != end; d.increment(ec)) {
    const std::string sub = d->path().filename().string();
    std::error_code tec;
    if (sub.size() != 2 || !d->is_directory(tec)) continue;
    inv.loose_dirs.push_back(d->path());
    std::error_code fec;
    for (fs::directory_iterator f(d->path(), fec), fend; !fec && f != fend; f.increment(fec)) {
      const std::string name = f->path().filename().string();
      struct stat st {};
      if (!stat_regular(f->path(), st)) continue;
      switch (store_files::file_kind(store_files::Folder::Loose, name, sub)) {
        case store_files::FileKind::Object:
          inv.loose.push_back({{f->path(), allocated(st)}, name, static_cast<uint64_t>(st.st_size)});
          break;
        case store_files::FileKind::ObjectTemp:
          inv.temporaries.push_back({f->path(), allocated(st)});
          break;
        default:
          break;
      }
    }
  }
  std::error_code pec;
  for (fs::directory_iterator p(store_files::pack_dir(objects), pec), end; !pec && p != end; p.increment(pec)) {
    const fs::path& path = p->path();
    struct stat st {};
    if (!stat_regular(path, st)) continue;
    const auto kind = store_files::file_kind(store_files::Folder::Packs, path.filename().string());
    if (kind == store_files::FileKind::PackTemp) {
      inv.temporaries.push_back({path, allocated(st)});
      continue;
    }
    if (kind != store_files::FileKind::Pack) continue;
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) continue;
    if (auto entries = pack_header(fd.get())) inv.packs.push_back({{path, allocated(st)}, std::move(*entries)});
  }
  // The fixed order makes later choices repeatable; for example, when two packs hold the same
  // object, `collect` takes it from the pack whose path sorts first.
  std::sort(inv.loose.begin(), inv.loose.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::sort(inv.packs.begin(), inv.packs.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return inv;
}

// Every version a needed one is rebuilt from stays too: the closure over base links.
std::set<std::pair<std::string, std::string>> versions_to_keep(const reach::Marks& marks,
                                                               const std::map<std::string, Chain>& chains) {
  // Example: with (k, v3) needed, v3 based on v2 and v2 on v1, the set becomes {(k,v3), (k,v2),
  // (k,v1)}. A needed key with no chain adds nothing.
  std::set<std::pair<std::string, std::string>> keep;
  for (const auto& [key, id] : marks.needed) {
    auto c = chains.find(key);
    if (c == chains.end()) continue;
    std::vector<std::string> todo{id};
    while (!todo.empty()) {
      std::string want = std::move(todo.back());
      todo.pop_back();
      // An already kept pair is not walked again, which also ends the walk when base links run in
      // a circle.
      if (!keep.emplace(key, want).second) continue;
      // The whole chain is scanned for the wanted id, and every version carrying that id
      // contributes its base.
      for (const Version& v : c->second) {
        if (v.id == want && v.base) todo.push_back(*v.base);
      }
    }
  }
  return keep;
}

// A file that is already gone counts as removed. `touched` keeps the first file removed in each
// folder, which is enough to sync that folder once.
Status remove_file(const fs::path& p, std::map<fs::path, fs::path>& touched) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_at(p, errno));
  touched.emplace(p.parent_path(), p);
  return {};
}

}  // namespace

// `collect` works only when `check_repository` finds no problem and every document loads for
// marking; either failure returns before anything is written.
Result<GcReport> collect(Repo& repo, const GcOptions& options) {
  LOM_TRY(repo.ensure_writable());
  LOM_TRY_ASSIGN(auto checked, check::check_repository(repo, false));
  if (!checked.problems.empty()) {
    const check::Problem& p = checked.problems.front();
    return std::unexpected(LomError::history_damaged(fmt::format(
        "gc removes nothing while check finds problems ({} found; the first: {}: {})", checked.problems.size(),
        check::kind_name(p.kind), p.detail)));
  }
  objects::ReconstructMemo memo;
  reach::Marks marks = reach::mark(repo, memo);
  if (!marks.load_failures.empty()) {
    const auto& [doc, err] = marks.load_failures.front();
    return std::unexpected(LomError::history_damaged(fmt::format("gc removes nothing: {}: {}", doc, err)));
  }

  // `std::map` iterates in key order, which gives the new pack its grouping by document.
  const std::map<std::string, Chain> chains = repo.objects().chains().export_all();
  const auto keep = versions_to_keep(marks, chains);
  // The new pack in key order, then chain order: a document's streams lie together.
  std::vector<std::string> order;
  // An object named by several kept versions is listed once, where it first appears.
  std::set<std::string> keep_names;
  std::vector<std::pair<std::string, Chain>> shortened;
  uint64_t dropped = 0;
  for (const auto& [key, chain] : chains) {
    Chain kept;
    for (const Version& v : chain) {
      if (!keep.contains({key, v.id})) continue;
      kept.push_back(v);
      std::string name = v.object_name();
      if (keep_names.insert(name).second) order.push_back(std::move(name));
    }
    // Only chains that lost versions are rewritten later; `dropped` counts the versions they lost.
    if (kept.size() != chain.size()) {
      dropped += chain.size() - kept.size();
      shortened.emplace_back(key, std::move(kept));
    }
  }

  const fs::path objects = repo.objects().objects_dir();
  Inventory inv = take_inventory(objects);
  std::unordered_map<std::string, PackSource> source;
  std::set<std::string> present;
  // `try_emplace` keeps the first source found, so packs are preferred over loose copies.
  // `present` collects every object name seen anywhere, kept or not.
  for (const PackOnDisk& p : inv.packs) {
    for (const PackEntry& e : p.entries) {
      present.insert(e.name);
      if (keep_names.contains(e.name)) source.try_emplace(e.name, PackSource{e.name, e.length, p.path, e.offset});
    }
  }
  // The kept objects some valid pack already held; the report counts the rest as newly packed.
  std::set<std::string> packed_before;
  for (const auto& [name, src] : source) packed_before.insert(name);
  for (const LooseFile& l : inv.loose) {
    present.insert(l.name);
    if (keep_names.contains(l.name)) source.try_emplace(l.name, PackSource{l.name, l.length, l.path, 0});
  }
  std::vector<PackSource> sources;
  sources.reserve(order.size());
  // A kept object found nowhere stops the run with MissingObject before anything is changed.
  for (const std::string& name : order) {
    auto it = source.find(name);
    if (it == source.end()) return std::unexpected(LomError::missing_object(name));
    sources.push_back(it->second);
  }

  GcReport r;
  r.dry_run = options.dry_run;
  r.objects_kept = sources.size();
  r.versions_dropped = dropped;
  for (const std::string& name : order) {
    if (!packed_before.contains(name)) ++r.objects_packed;
  }
  // `present` is a set, so an unreachable object stored both loose and in a pack counts once.
  for (const std::string& name : present) {
    if (!keep_names.contains(name)) ++r.objects_removed;
  }
  std::string pack_name;
  if (!sources.empty()) {
    LOM_TRY_ASSIGN(auto n, pack_file_name(sources));
    pack_name = std::move(n);
  }
  // Every valid pack except one already named like the new pack is retired, including packs that
  // hold only kept objects.
  std::vector<const PackOnDisk*> retired;
  bool pack_exists = false;
  for (const PackOnDisk& p : inv.packs) {
    if (p.path.filename() == pack_name) {
      pack_exists = true;
    } else {
      retired.push_back(&p);
    }
  }
  r.packs_removed = retired.size();
  const DiskUse before = disk_use(objects);
  // The after figures start equal to the before figures, so the early return below reports no
  // change.
  r.files_before = r.files_after = before.files;
  r.bytes_before = r.bytes_after = before.bytes;

  // Checked before the dry-run branch, so a dry run and a real run return the same report when
  // there is nothing to do.
  const bool nothing_to_do = inv.loose.empty() && inv.temporaries.empty() && retired.empty() && shortened.empty() &&
                             r.objects_removed == 0 && (sources.empty() || pack_exists);
  if (nothing_to_do) return r;

  if (options.dry_run) {
    uint64_t files = inv.loose.size() + inv.temporaries.size() + retired.size();
    uint64_t bytes = 0;
    for (const auto& l : inv.loose) bytes += l.bytes;
    for (const auto& t : inv.temporaries) bytes += t.bytes;
    for (const PackOnDisk* p : retired) bytes += p->bytes;
    // `std::min` keeps the subtraction from wrapping when the walk counted fewer files or bytes
    // than the inventory holds.
    r.files_after = before.files - std::min(before.files, files);
    r.bytes_after = before.bytes - std::min(before.bytes, bytes);
    if (!sources.empty() && !pack_exists) {
      // Example: two sources of 1000 and 3000 bytes give 17 + 128 + 4000 = 4145 bytes, rounded up
      // to two 4096-byte blocks, 8192.
      uint64_t size = 17 + 64 * sources.size();  // header and a rough index
      for (const PackSource& s : sources) size += s.length;
      r.files_after += 1;
      r.bytes_after += (size + 4095) / 4096 * 4096;
    }
    return r;
  }

  fs::path new_pack;
  // The new pack is written while readers may still be reading; until the chains are replaced
  // below, every object is still where it was.
  if (!sources.empty()) {
    LOM_TRY_ASSIGN(auto w, write_pack_from(objects, sources));
    new_pack = std::move(w);
  }

  // From here on, nothing a reader could be using is changed until it is done.
  LOM_TRY(repo.reader_mark().make_exclusive(repo.store(), fs::path(repo.doc().relpath), options.patience));
  struct Readmit {
    ReaderMark& mark;
    ~Readmit() { mark.make_shared(); }
  } readmit{repo.reader_mark()};

  // The chains are flushed before any unlink, so no chain on disk names an object that is already
  // gone.
  for (auto& [key, chain] : shortened) repo.objects().chains().replace_chain(key, std::move(chain));
  LOM_TRY(repo.objects().chains().flush());

  std::map<fs::path, fs::path> touched;  // folder -> one removed file in it
  // Every loose file goes, including kept ones, since the new pack now holds each kept object.
  for (const LooseFile& l : inv.loose) {
    LOM_TRY(remove_file(l.path, touched));
  }
  for (const OnDisk& t : inv.temporaries) {
    LOM_TRY(remove_file(t.path, touched));
  }
  for (const PackOnDisk* p : retired) {
    LOM_TRY(remove_file(p->path, touched));
  }
  // Each folder that lost a file is synced once, through the file recorded for it.
  for (const auto& [dir, file] : touched) sync_parent_dir(file);
  for (const fs::path& dir : inv.loose_dirs) ::rmdir(dir.c_str());  // only empty ones go
  // All loose folders share one parent, the "objects" folder, so one sync records their removal.
  if (!inv.loose_dirs.empty()) sync_parent_dir(inv.loose_dirs.front());
  repo.objects().packs().forget();

  // The after figures of a real run come from a second walk, not from an estimate.
  const DiskUse after = disk_use(objects);
  r.files_after = after.files;
  r.bytes_after = after.bytes;
  return r;
}

}  // namespace lom::gc
