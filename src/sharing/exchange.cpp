#include "sharing/exchange.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/cpu.hpp"
#include "base/durable.hpp"
#include "base/progress.hpp"
#include "base/shell.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "kra/kra.hpp"
#include "objects/object_store.hpp"
#include "objects/pack.hpp"
#include "objects/store_files.hpp"
#include "remote/open.hpp"
#include "remote/transport.hpp"
#include "sharing/layout.hpp"
#include "worktree/branch.hpp"
#include "worktree/tree.hpp"

namespace lom::sharing {

namespace {

using remote::Body;
using remote::PutMode;
using remote::PutResult;
using remote::Transport;

// Packs a push sends hold about this much (one larger object gets a pack alone).
constexpr uint64_t kPackTarget = 32ull << 20;
constexpr size_t kMaxTipRecords = 1u << 20;
constexpr size_t kMaxBranches = 10000;
constexpr size_t kMaxRecords = 1u << 20;
constexpr const char* kSendingStep = "sending the versions";
constexpr const char* kReceivingStep = "receiving the versions";

LomError damaged(std::string what) { return LomError::remote_damaged(std::move(what)); }

// The document's path as the painter typed it, for command lines in advice.
std::string typed_path(const Repo& repo) { return path_text(repo.doc_path().value_or(fs::path(repo.doc().relpath))); }

Result<remote::Location> location_of(const remotes::RemoteEntry& e) {
  std::optional<std::string> endpoint;
  if (!e.endpoint.empty()) endpoint = e.endpoint;
  return remote::parse_location(e.url, endpoint, "/");
}

// ---- what the store knows a remote holds ------------------------------------------------

struct Knowledge {
  fs::path dir;
  std::vector<std::string> records;
  std::unordered_set<std::string> known;
  // commit id / "{remote key}@{id}" / object name -> index of a record holding it
  std::unordered_map<std::string, uint32_t> commits, entries, objects;
};

void learn(Knowledge& k, const std::string& name, const VersionRecord& r) {
  if (!k.known.insert(name).second) return;
  const auto at = static_cast<uint32_t>(k.records.size());
  k.records.push_back(name);
  for (const auto& c : r.commits) k.commits.try_emplace(c.id, at);
  for (const auto& s : r.streams) {
    for (const Version& v : s.versions) {
      k.entries.try_emplace(s.key + "@" + v.id, at);
      k.objects.try_emplace(v.object_name(), at);
    }
  }
}

// Reads the record copies of a remote, names only (fetch needs no more).
Knowledge known_records(const fs::path& dir) {
  Knowledge k;
  k.dir = dir;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.ends_with(".lomv") || !is_lower_hex(file.substr(0, file.size() - 5), 64)) continue;
    const std::string name = file.substr(0, 64);
    k.known.insert(name);
    k.records.push_back(name);
  }
  return k;
}

// The version records and packs a remote holds, from a listing.
struct Listing {
  std::unordered_set<std::string> records;
  std::unordered_set<std::string> packs;
};

Result<Listing> list_remote(Transport& t) {
  Listing out;
  LOM_TRY_ASSIGN(auto records, t.list("versions/", "", kMaxRecords));
  for (const auto& key : records) {
    if (auto r = record_of_key(key)) out.records.insert(std::move(*r));
  }
  LOM_TRY_ASSIGN(auto packs, t.list("packs/", "", kMaxRecords));
  for (const auto& key : packs) {
    if (auto p = pack_of_key(key)) out.packs.insert(std::move(*p));
  }
  return out;
}

// What the store knows a remote holds, checked against what the remote
// lists: a record copy counts only while the remote holds the record whole
// (the record, every pack it names, and every record it builds on, whole
// too). The copies of the others are removed, so their content is sent
// again; a copy that does not decode is left out the same way. `missing`
// counts the records and packs this store had seen there that the remote
// no longer lists.
Knowledge verified_knowledge(const fs::path& dir, const Listing& there, uint64_t& missing) {
  std::map<std::string, VersionRecord> copies;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.ends_with(".lomv") || !is_lower_hex(file.substr(0, file.size() - 5), 64)) continue;
    const std::string name = file.substr(0, 64);
    auto bytes = read_file(it->path());
    if (!bytes || hash_bytes(*bytes) != name) continue;
    if (auto r = decode_record(*bytes)) copies.emplace(name, std::move(*r));
  }
  std::set<std::string> lost_packs;
  missing = 0;
  for (const auto& [name, rec] : copies) {
    if (!there.records.contains(name)) ++missing;
    for (const auto& p : rec.packs) {
      if (!there.packs.contains(p)) lost_packs.insert(p);
    }
  }
  missing += lost_packs.size();

  // Whole or not, depth first without recursion (a history of many pushes
  // is a long line of records); a circle counts as not whole.
  enum class State { Visiting, Whole, Broken };
  std::unordered_map<std::string, State> state;
  for (const auto& [start, unused] : copies) {
    if (state.contains(start)) continue;
    std::vector<std::pair<std::string, size_t>> stack{{start, 0}};
    state[start] = State::Visiting;
    while (!stack.empty()) {
      auto& [name, next] = stack.back();
      const VersionRecord& rec = copies.at(name);
      bool broken = !there.records.contains(name) ||
                    std::any_of(rec.packs.begin(), rec.packs.end(), [&](const std::string& p) { return !there.packs.contains(p); });
      while (!broken && next < rec.after.size()) {
        const std::string& dep = rec.after[next];
        auto s = state.find(dep);
        if (s == state.end()) {
          if (!copies.contains(dep)) {
            broken = true;
            break;
          }
          break;  // visited next
        }
        if (s->second != State::Whole) {
          broken = true;
          break;
        }
        ++next;
      }
      if (!broken && next < rec.after.size()) {
        const std::string dep = rec.after[next];
        state[dep] = State::Visiting;
        stack.emplace_back(dep, 0);
        continue;
      }
      state[name] = broken ? State::Broken : State::Whole;
      stack.pop_back();
    }
  }

  Knowledge k;
  k.dir = dir;
  for (const auto& [name, rec] : copies) {
    if (state[name] == State::Whole) {
      learn(k, name, rec);
    } else {
      fs::remove(dir / (name + ".lomv"), ec);
    }
  }
  return k;
}

Status remember(const fs::path& dir, const std::string& name, ByteView bytes) {
  LOM_TRY(make_dirs(dir));
  return write_file_atomic(dir / (name + ".lomv"), bytes);
}

// ---- the remote's branches ------------------------------------------------------------

// The remote branch's newest tip record, read afresh; nothing when the
// remote has no such branch. Only the records from the one this store knows
// on are listed, unless that one is gone: then all of them.
Result<std::optional<TipRecord>> read_remote_tip(Transport& t, const std::string& branch, const remotes::RemoteTip* known) {
  const std::string folder = branch_folder(branch);
  auto highest = [&](const std::vector<std::string>& keys) {
    uint64_t best = 0;
    for (const auto& k : keys) {
      if (auto n = tip_number(k, folder); n && *n > best) best = *n;
    }
    return best;
  };
  uint64_t best = 0;
  if (known && known->number > 0) {
    LOM_TRY_ASSIGN(auto keys, t.list(folder, tip_key(branch, known->number - 1), kMaxTipRecords));
    best = highest(keys);
  }
  if (best == 0) {
    LOM_TRY_ASSIGN(auto keys, t.list(folder, "", kMaxTipRecords));
    best = highest(keys);
  }
  if (best == 0) return std::optional<TipRecord>();
  LOM_TRY_ASSIGN(auto bytes, t.get(tip_key(branch, best), kTipMax));
  if (!bytes) return std::unexpected(damaged(fmt::format("tip record {} of branch {} vanished while it was read", best, branch)));
  LOM_TRY_ASSIGN(auto tip, decode_tip(*bytes, branch, best));
  return std::optional<TipRecord>(std::move(tip));
}

// The remote's branches by the normal form of their names, each with the
// spellings its folders have (a remote written by an older lom may hold a
// branch under another spelling, or under two): the normal one first.
Result<std::map<std::string, std::vector<std::string>>> branch_spellings(Transport& t) {
  LOM_TRY_ASSIGN(auto folders, t.list_folders("tips/", kMaxBranches));
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& hex : folders) {
    auto name = branch_of_folder(hex);
    auto valid = name ? branch::valid_branch_name(*name) : Result<std::string>(std::unexpected(LomError::unsafe_path("")));
    if (!name || !valid || *valid != *name) {
      return std::unexpected(damaged(fmt::format("{} names a branch lom cannot use (tips/{})", t.describe(),
                                                 lossy_utf8(hex.substr(0, 80)))));
    }
    auto& spellings = out[nfc(*name)];
    if (nfc(*name) == *name) {
      spellings.insert(spellings.begin(), *name);
    } else {
      spellings.push_back(*name);
    }
  }
  return out;
}

// The newest tip record of the branch whose normal name is `branch`: from
// its own folder, else (a remote an older lom wrote) from the first other
// spelling that holds one.
Result<std::optional<TipRecord>> read_branch_tip(Transport& t, const std::string& branch, const remotes::RemoteTip* known,
                                                 const std::vector<std::string>* spellings = nullptr) {
  LOM_TRY_ASSIGN(auto tip, read_remote_tip(t, branch, known));
  if (tip) return tip;
  std::map<std::string, std::vector<std::string>> listed;
  if (!spellings) {
    LOM_TRY_ASSIGN(listed, branch_spellings(t));
    auto it = listed.find(branch);
    if (it == listed.end()) return tip;
    spellings = &it->second;
  }
  for (const auto& other : *spellings) {
    if (other == branch) continue;
    LOM_TRY_ASSIGN(auto found, read_remote_tip(t, other, known));
    if (found) return found;
  }
  return tip;
}

// A remote branch that went back since this store last saw it: its tip
// record is gone, or an older or other one is now the newest.
bool went_back(const remotes::RemoteTip* known, const std::optional<TipRecord>& now) {
  if (!known) return false;
  if (!now) return true;
  return now->number < known->number ||
         (now->number == known->number && (now->commit != known->commit || now->record != known->record));
}

// True when a branch of this store holds `commit`.
bool held_here(const Repo& repo, const std::string& commit) {
  for (const auto& [name, tip] : repo.branches().branches) {
    if (!tip.empty() && tree::ancestors(repo.commits(), tip).contains(commit)) return true;
  }
  return false;
}

// The refusal when a remote branch holds another history than the
// document's: fetching it would bring another painting in.
LomError unrelated(const Repo& repo, const std::string& theirs, std::string_view done) {
  return LomError::unrelated_history(fmt::format(
      "{} shares no version with {} (it probably holds another painting's history); nothing was {}. Give this "
      "painting a place of its own: {}",
      theirs, repo.doc().relpath, done,
      shell::command_line({"lom", "remote", "--repo", typed_path(repo), "--url", "PLACE"})));
}

// False when the remote's history from `record` on, read record by record
// (the first one or two usually tell), reaches no version of this store. A
// history that cannot be read that far counts as shared: the fetch the
// push then asks for checks it whole.
bool shares_a_version(Transport& t, const Repo& repo, const std::string& record, const fs::path& knowledge) {
  const Knowledge know = known_records(knowledge);
  std::unordered_set<std::string_view> have;
  for (const auto& c : repo.commits()) have.insert(c.id);
  std::vector<std::string> queue{record};
  std::unordered_set<std::string> queued{record};
  for (size_t i = 0; i < queue.size(); ++i) {
    if (know.known.contains(queue[i]) || i >= kMaxRecords) return true;
    auto bytes = t.get(record_key(queue[i]), kRecordMax);
    if (!bytes || !*bytes || hash_bytes(**bytes) != queue[i]) return true;
    auto rec = decode_record(**bytes);
    if (!rec) return true;
    for (const auto& c : rec->commits) {
      if (have.contains(c.id)) return true;
      for (const auto& p : c.parents) {
        if (have.contains(p)) return true;
      }
    }
    for (const auto& a : rec->after) {
      if (queued.insert(a).second) queue.push_back(a);
    }
  }
  return false;
}

// The refusal when a remote branch went back past a version only the
// remote-tracking branch holds: moving it back would let that version go.
LomError lost_refusal(const Repo& repo, const std::string& theirs, const std::string& seen,
                      const std::optional<TipRecord>& now, std::string_view again) {
  return LomError::remote_lost(fmt::format(
      "{} {} on the remote, but this store last saw it at {}, which none of this document's branches holds; keep "
      "it first ({}), then {} again",
      theirs, now ? "is at " + now->commit : std::string("is gone"), seen,
      shell::command_line({"lom", "create-branch", "--repo", typed_path(repo), "--name", "NAME", "--base", theirs}),
      again));
}

// Creates the remote's mark and, the first time, finds out whether the
// store honours create-only writes: a second create of the mark must fail.
// A remote that lost its mark (emptied, or a new disk or bucket in its
// place) gets it again.
Status check_conditional_writes(Transport& t, remotes::RemoteTable& table, remotes::RemoteEntry& e, const fs::path& store) {
  if (e.conditional_writes && *e.conditional_writes) {
    LOM_TRY_ASSIGN(auto mark, t.size_of(kMarkerKey));
    if (!mark) {
      const std::string text = marker_text();
      LOM_TRY(t.put(kMarkerKey, Body{as_bytes(text)}, PutMode::CreateOnly));
    }
  }
  if (!e.conditional_writes) {
    const std::string mark = marker_text();
    LOM_TRY_ASSIGN(auto first, t.put(kMarkerKey, Body{as_bytes(mark)}, PutMode::CreateOnly));
    bool honoured = true;
    if (first == PutResult::Stored) {
      LOM_TRY_ASSIGN(auto second, t.put(kMarkerKey, Body{as_bytes(mark)}, PutMode::CreateOnly));
      honoured = second == PutResult::Exists;
    } else {
      LOM_TRY_ASSIGN(auto there, t.get(kMarkerKey, kMarkerMax));
      if (!there) return std::unexpected(damaged(fmt::format("{}: {} vanished while it was read", t.describe(), kMarkerKey)));
      LOM_TRY(check_marker(*there, t.describe()));
    }
    e.conditional_writes = honoured;
    LOM_TRY(remotes::write_remotes(store, table));
  }
  if (!*e.conditional_writes) {
    return std::unexpected(LomError::remote_setting(fmt::format(
        "{} does not honour create-only writes (If-None-Match), so two pushes could overwrite each other's "
        "branch; lom does not push there",
        t.describe())));
  }
  return {};
}

// ---- push ---------------------------------------------------------------------------------

struct PushPlan {
  std::vector<const Commit*> commits;
  std::map<std::string, std::vector<Version>> streams;  // local key -> versions in chain order
  std::vector<std::string> objects;                     // object names, in send order
  std::set<std::string> after;                          // records this one builds on
};

// Chains read once per key.
struct ChainCache {
  ObjectStore& store;
  std::unordered_map<std::string, Chain> chains;
  const Chain& of(const std::string& key) {
    auto it = chains.find(key);
    if (it == chains.end()) it = chains.emplace(key, store.chains().chain(key).value_or(Chain{})).first;
    return it->second;
  }
};

// What the remote lacks of the versions `tip` reaches, judged by what the
// remote is known to hold whole (see verified_knowledge).
Result<PushPlan> plan_push(Repo& repo, const Knowledge& know, const std::string& tip,
                           const std::optional<TipRecord>& current) {
  PushPlan plan;
  const std::string& doc = repo.doc().relpath;
  const std::set<std::string> mine = tree::ancestors(repo.commits(), tip);
  if (current && know.known.contains(current->record)) plan.after.insert(current->record);
  std::unordered_set<std::string> sending;
  for (const Commit& c : repo.commits()) {
    if (mine.contains(c.id) && !know.commits.contains(c.id) && sending.insert(c.id).second) {
      plan.commits.push_back(&c);
    }
  }
  for (const Commit* c : plan.commits) {
    for (const auto& p : c->parents) {
      if (sending.contains(p)) continue;
      if (auto it = know.commits.find(p); it != know.commits.end()) plan.after.insert(know.records[it->second]);
    }
  }

  // Every stream version the sent commits need, with the versions they are
  // rebuilt from, down to one the remote holds.
  std::set<std::pair<std::string, std::string>> needed;
  for (const Commit* c : plan.commits) {
    for (const auto& f : c->files) {
      if (!f.content) continue;
      needed.emplace(kra::manifest_key(f.path), *f.content);
      LOM_TRY_ASSIGN(auto manifest, kra::load_manifest(repo.objects(), f.path, *f.content));
      for (auto& ref : kra::referenced_streams(f.path, *manifest)) needed.insert(std::move(ref));
    }
  }
  ChainCache chains{repo.objects(), {}};
  std::map<std::string, std::set<size_t>> picked;  // key -> chain positions to send
  for (const auto& [key, id] : needed) {
    auto rk = remote_key_of(key, doc);
    if (!rk) continue;
    const Chain& chain = chains.of(key);
    std::string want = id;
    for (size_t steps = 0;; ++steps) {
      if (auto it = know.entries.find(*rk + "@" + want); it != know.entries.end()) {
        plan.after.insert(know.records[it->second]);
        break;
      }
      auto pos = std::find_if(chain.begin(), chain.end(), [&](const Version& v) { return v.id == want; });
      if (pos == chain.end() || steps > chain.size()) {
        return std::unexpected(LomError::history_damaged(fmt::format("no stored version for {}@{}", key, want)));
      }
      if (!picked[key].insert(static_cast<size_t>(pos - chain.begin())).second) break;
      if (!pos->base) break;
      want = *pos->base;
    }
  }
  std::unordered_set<std::string> queued;
  for (const auto& [key, positions] : picked) {
    const Chain& chain = chains.of(key);
    auto& out = plan.streams[key];
    for (size_t p : positions) {
      const Version& v = chain[p];
      out.push_back(v);
      const std::string name = v.object_name();
      if (auto it = know.objects.find(name); it != know.objects.end()) {
        plan.after.insert(know.records[it->second]);
      } else if (queued.insert(name).second) {
        plan.objects.push_back(name);
      }
    }
  }
  return plan;
}

// Where each object to send is stored: its pack or its loose file.
Result<std::vector<PackSource>> sources_of(Repo& repo, const std::vector<std::string>& names) {
  std::vector<PackSource> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    LOM_TRY_ASSIGN(auto source, objects::object_source(repo.objects(), name));
    out.push_back(std::move(source));
  }
  return out;
}

// Sends the objects as packs of about kPackTarget bytes; a pack the remote
// already has (a push cut short sent it) is not sent again. The bytes of
// the packs sent are the progress of the push.
Result<std::vector<std::string>> send_packs(Repo& repo, Transport& t, const std::vector<PackSource>& sources,
                                            const Listing& there) {
  std::vector<std::vector<PackSource>> groups;
  uint64_t in_group = 0;
  for (const auto& s : sources) {
    if (groups.empty() || (in_group > 0 && in_group + s.length > kPackTarget)) {
      groups.emplace_back();
      in_group = 0;
    }
    groups.back().push_back(s);
    in_group += s.length;
  }
  const fs::path staging = repo.store() / store_files::kRemoteState / "outgoing";
  std::vector<std::string> names;
  std::vector<std::pair<const std::vector<PackSource>*, std::string>> to_send;
  uint64_t total = 0;
  for (const auto& g : groups) {
    LOM_TRY_ASSIGN(auto named, pack_name_and_size(g));
    names.push_back(named.first);
    if (there.packs.contains(named.first)) continue;
    to_send.emplace_back(&g, named.first);
    total += named.second;
  }
  progress::Step sending(kSendingStep, total);
  uint64_t counted = 0;  // of the pack being sent
  const remote::Watch watch = [&](uint64_t moved) -> Status {
    if (moved > counted) {
      sending.add(moved - counted);
      counted = moved;
    }
    return {};
  };
  for (const auto& [g, name] : to_send) {
    counted = 0;
    LOM_TRY_ASSIGN(auto path, write_pack_from(staging, *g));
    struct Remove {
      fs::path p;
      ~Remove() { ::unlink(p.c_str()); }
    } remove{path};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_at(path, errno));
    const Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_at(path, errno));
    Body body;
    body.fd = fd;
    body.size = static_cast<uint64_t>(st.st_size);
    body.watch = &watch;
    LOM_TRY(t.put(pack_key(name), body, PutMode::Replace));
  }
  sending.finish();
  return names;
}

}  // namespace

fs::path knowledge_dir(const fs::path& store, const remotes::RemoteEntry& e) {
  return store / store_files::kRemoteState / hash_text(e.url + "\n" + e.endpoint).substr(0, 16);
}

Result<PushReport> push(Repo& repo, const std::string& remote_name, const std::optional<std::string>& branch_opt) {
  LOM_TRY(repo.ensure_writable());
  LOM_TRY_ASSIGN(auto table, remotes::read_remotes(repo.store()));
  auto found = table.remotes.find(remote_name);
  if (found == table.remotes.end()) return std::unexpected(LomError::no_such_remote(remote_name));
  remotes::RemoteEntry& entry = found->second;
  const std::string asked = branch_opt.value_or(repo.branches().current);
  const std::string branch = repo.branches().find(asked).value_or(asked);
  auto b = repo.branches().branches.find(branch);
  if (b == repo.branches().branches.end()) return std::unexpected(LomError::no_such_branch(asked));
  if (b->second.empty()) {
    return std::unexpected(LomError::remote_setting(fmt::format("branch {} has no versions to push yet", branch)));
  }
  const std::string tip = b->second;
  // The remote names the branch by the normal form of its name.
  const std::string remote_branch = nfc(branch);
  const std::string theirs = remote_name + "/" + remote_branch;
  PushReport report;
  report.remote = remote_name;
  report.branch = branch;
  report.tip = tip;

  LOM_TRY_ASSIGN(auto where, location_of(entry));
  LOM_TRY_ASSIGN(auto t, remote::open(where, true));

  // The remote's own tip record, never the store's memory of it.
  const remotes::RemoteTip* known = nullptr;
  const std::optional<std::string> tracked = find_tracking(entry, branch);
  if (tracked) known = &entry.branches.at(*tracked);
  LOM_TRY_ASSIGN(auto current, read_branch_tip(*t, remote_branch, known));
  if (went_back(known, current)) {
    if (!held_here(repo, known->commit)) return std::unexpected(lost_refusal(repo, theirs, known->commit, current, "push"));
    LostBranch lost;
    lost.branch = theirs;
    lost.seen = known->commit;
    if (current) lost.now = current->commit;
    report.lost = std::move(lost);
  }
  std::unordered_set<std::string_view> here;
  for (const auto& c : repo.commits()) here.insert(c.id);
  if (!current) {
    // A branch new to the remote: the remote's other branches must share
    // a version with this history, or the remote is another painting's.
    LOM_TRY_ASSIGN(auto others, branch_spellings(*t));
    std::optional<std::string> unshared;
    for (const auto& [name, spellings] : others) {
      LOM_TRY_ASSIGN(auto other, read_branch_tip(*t, name, nullptr, &spellings));
      if (!other) continue;
      if (here.contains(other->commit) ||
          shares_a_version(*t, repo, other->record, knowledge_dir(repo.store(), entry))) {
        unshared.reset();
        break;
      }
      if (!unshared) unshared = remote_name + "/" + name;
    }
    if (unshared) return std::unexpected(unrelated(repo, *unshared, "sent"));
  }
  auto track = [&](const TipRecord& r) -> Status {
    if (tracked && *tracked != remote_branch) entry.branches.erase(*tracked);
    entry.branches[remote_branch] = remotes::RemoteTip{r.commit, r.number, r.record};
    return remotes::write_remotes(repo.store(), table);
  };
  auto finish = [&]() {
    report.bytes_sent = t->bytes_sent();
    return report;
  };
  if (current && current->commit != tip) {
    if (here.contains(current->commit) && tree::ancestors(repo.commits(), current->commit).contains(tip)) {
      // The remote is ahead of this branch: nothing to send.
      LOM_TRY(track(*current));
      report.up_to_date = true;
      return finish();
    }
    if (!here.contains(current->commit)) {
      if (!shares_a_version(*t, repo, current->record, knowledge_dir(repo.store(), entry))) {
        return std::unexpected(unrelated(repo, theirs, "sent"));
      }
      return std::unexpected(LomError::remote_moved(fmt::format("{} is at {}", theirs, current->commit)));
    }
    if (!tree::ancestors(repo.commits(), tip).contains(current->commit)) {
      return std::unexpected(LomError::histories_diverged(fmt::format(
          "{} is at {} and {} at {}, and neither holds the other; fetch, then keep both with {}", branch, tip, theirs,
          current->commit,
          shell::command_line({"lom", "create-branch", "--repo", typed_path(repo), "--name", "NAME", "--base", theirs}))));
    }
  }

  // Checked once the push is sure to write: a refused one leaves the store as it was.
  LOM_TRY(check_conditional_writes(*t, table, entry, repo.store()));
  // What the remote holds, from a listing: what it lost is sent again.
  LOM_TRY_ASSIGN(auto there, list_remote(*t));
  uint64_t missing = 0;
  Knowledge know = verified_knowledge(knowledge_dir(repo.store(), entry), there, missing);
  if (missing > 0) {
    if (!report.lost) {
      LostBranch lost;
      lost.branch = theirs;
      if (known) lost.seen = known->commit;
      if (current) lost.now = current->commit;
      report.lost = std::move(lost);
    }
    report.lost->missing = missing;
  }
  if (current && current->commit == tip && know.known.contains(current->record)) {
    // Already there, whole.
    LOM_TRY(track(*current));
    report.up_to_date = true;
    return finish();
  }
  LOM_TRY_ASSIGN(auto plan, plan_push(repo, know, tip, current));
  std::string tip_record;
  if (!plan.commits.empty()) {
    LOM_TRY_ASSIGN(auto sources, sources_of(repo, plan.objects));
    LOM_TRY_ASSIGN(auto packs, send_packs(repo, *t, sources, there));
    VersionRecord rec;
    rec.after.assign(plan.after.begin(), plan.after.end());
    rec.packs = std::move(packs);
    for (const Commit* c : plan.commits) rec.commits.push_back(*c);
    for (auto& [key, versions] : plan.streams) {
      auto rk = remote_key_of(key, repo.doc().relpath);
      if (!rk) continue;
      rec.streams.push_back({std::move(*rk), std::move(versions)});
      report.streams += rec.streams.back().versions.size();
    }
    LOM_TRY_ASSIGN(auto bytes, encode_record(rec));
    tip_record = hash_bytes(bytes);
    if (!there.records.contains(tip_record)) LOM_TRY(t->put(record_key(tip_record), Body{bytes}, PutMode::Replace));
    LOM_TRY(remember(know.dir, tip_record, bytes));
    learn(know, tip_record, rec);
    report.commits = plan.commits.size();
    report.objects = plan.objects.size();
  } else {
    auto it = know.commits.find(tip);
    if (it == know.commits.end()) return std::unexpected(LomError::history_damaged("the version to push was lost while planning"));
    tip_record = know.records[it->second];
  }

  TipRecord next{remote_branch, tip, tip_record, current ? current->number + 1 : 1};
  const std::string text = encode_tip(next);
  LOM_TRY_ASSIGN(auto made, t->put(tip_key(remote_branch, next.number), Body{as_bytes(text)}, PutMode::CreateOnly));
  if (made == PutResult::Exists) {
    // Another push took this number first, unless it was this one's own
    // earlier try that moved the tip to the same version.
    LOM_TRY_ASSIGN(auto there_now, t->get(tip_key(remote_branch, next.number), kTipMax));
    std::optional<TipRecord> other;
    if (there_now) {
      auto d = decode_tip(*there_now, remote_branch, next.number);
      if (d) other = std::move(*d);
    }
    if (!other || other->commit != tip) {
      return std::unexpected(LomError::remote_moved(fmt::format(
          "{} is at {}", theirs, other ? other->commit : std::string("a version this store lacks"))));
    }
    next = *other;
  }
  LOM_TRY(track(next));
  return finish();
}

// ---- fetch --------------------------------------------------------------------------------

namespace {

// A pack being fetched: downloaded into "objects/pack/{id}.tmp", checked,
// then renamed into place (removed when the fetch fails).
struct IncomingPack {
  std::string name;
  TempFile file;
  std::vector<PackEntry> entries;
};

// One stream version to check before it lands, and whether its chain lacks it.
struct Candidate {
  Version version;
  bool fresh = false;
};

// A version record downloaded from the remote.
struct FetchedRecord {
  std::string name;
  Bytes bytes;
  VersionRecord record;
};

// What a fetch brings in, gathered phase by phase; nothing lands before
// every phase has checked its part.
struct Incoming {
  std::map<std::string, TipRecord> tips;          // the remote's branches (normal names), newest tip records
  std::vector<LostBranch> lost;                   // tracked branches that went back or are gone
  std::vector<FetchedRecord> records;             // records the store lacks, dependencies first
  std::vector<Commit> commits;                    // versions the history lacks, parents first
  std::vector<IncomingPack> packs;                // packs the store lacks, in temporaries
  std::map<std::string, std::vector<Candidate>> streams;  // stream versions to check, per local key, in order
  std::vector<std::vector<uint64_t>> depths;      // the chain depth of each, in the order of `streams`
  std::set<std::pair<std::string, std::string>> referenced;  // streams the new versions' documents need
};

// 1. The remote's branches and their newest tip records; the tracked ones
// that went back or are gone (a remote without its mark lost everything)
// are named, and refused while only their remote-tracking branch holds
// what they lost.
Status read_tips(const Repo& repo, Transport& t, const std::string& remote_name, const remotes::RemoteEntry& entry,
                 Incoming& in) {
  LOM_TRY_ASSIGN(auto mark, t.get(kMarkerKey, kMarkerMax));
  if (mark) {
    LOM_TRY(check_marker(*mark, t.describe()));
    LOM_TRY_ASSIGN(auto spellings, branch_spellings(t));
    for (const auto& [name, names] : spellings) {
      const remotes::RemoteTip* known = nullptr;
      if (auto k = find_tracking(entry, name)) known = &entry.branches.at(*k);
      LOM_TRY_ASSIGN(auto tip, read_branch_tip(t, name, known, &names));
      if (tip) in.tips.emplace(name, std::move(*tip));
    }
  }
  for (const auto& [branch, known] : entry.branches) {
    auto it = in.tips.find(nfc(branch));
    std::optional<TipRecord> now;
    if (it != in.tips.end()) now = it->second;
    if (!went_back(&known, now)) continue;
    const std::string theirs = remote_name + "/" + nfc(branch);
    if (!held_here(repo, known.commit)) return std::unexpected(lost_refusal(repo, theirs, known.commit, now, "fetch"));
    LostBranch lost;
    lost.branch = theirs;
    lost.seen = known.commit;
    if (now) lost.now = now->commit;
    in.lost.push_back(std::move(lost));
  }
  return {};
}

// 2. The version records the tips lead to that the store lacks,
// dependencies first; each checked against its name.
Status load_records(Transport& t, const Knowledge& know, Incoming& in) {
  std::unordered_map<std::string, size_t> state;      // 1 = visiting, 2 = done
  std::vector<std::pair<std::string, size_t>> stack;  // (record, next after-index)
  std::unordered_map<std::string, FetchedRecord> loaded;
  auto load = [&](const std::string& name) -> Status {
    if (loaded.contains(name)) return {};
    if (loaded.size() >= kMaxRecords) return std::unexpected(damaged("the remote's history has too many version records"));
    LOM_TRY_ASSIGN(auto bytes, t.get(record_key(name), kRecordMax));
    if (!bytes) return std::unexpected(damaged(fmt::format("version record {} is missing", name)));
    if (hash_bytes(*bytes) != name) return std::unexpected(damaged(fmt::format("version record {} does not match its name", name)));
    LOM_TRY_ASSIGN(auto rec, decode_record(*bytes));
    loaded.emplace(name, FetchedRecord{name, std::move(*bytes), std::move(rec)});
    return {};
  };
  for (const auto& [branch, tip] : in.tips) {
    if (know.known.contains(tip.record) || state.contains(tip.record)) continue;
    LOM_TRY(load(tip.record));
    state[tip.record] = 1;
    stack.emplace_back(tip.record, 0);
    while (!stack.empty()) {
      auto& [name, next] = stack.back();
      const auto& after = loaded.at(name).record.after;
      if (next < after.size()) {
        const std::string dep = after[next++];
        if (know.known.contains(dep)) continue;
        auto s = state.find(dep);
        if (s != state.end()) {
          if (s->second == 1) return std::unexpected(damaged("the remote's version records build on each other in a circle"));
          continue;
        }
        LOM_TRY(load(dep));
        state[dep] = 1;
        stack.emplace_back(dep, 0);
        continue;
      }
      state[name] = 2;
      in.records.push_back(std::move(loaded.at(name)));
      stack.pop_back();
    }
  }
  return {};
}

// 3. The versions the history lacks, each after the versions it builds
// on, and every tip a version the history holds afterwards, reaching one
// the store holds now.
Status check_versions(const Repo& repo, const std::string& remote_name, Incoming& in) {
  const std::string& doc = repo.doc().relpath;
  std::unordered_set<std::string> have;
  for (const auto& c : repo.commits()) have.insert(c.id);
  std::unordered_set<std::string> incoming;
  for (const auto& f : in.records) {
    for (const auto& c : f.record.commits) {
      if (have.contains(c.id) || !incoming.insert(c.id).second) continue;
      for (const auto& p : c.parents) {
        if (!have.contains(p) && !incoming.contains(p)) {
          return std::unexpected(damaged(fmt::format("version {} builds on {}, which the remote does not hold", c.id, p)));
        }
      }
      Commit copy = c;
      for (auto& file : copy.files) file.path = doc;
      in.commits.push_back(std::move(copy));
    }
  }
  for (const auto& [branch, tip] : in.tips) {
    if (!have.contains(tip.commit) && !incoming.contains(tip.commit)) {
      return std::unexpected(damaged(fmt::format("branch {} points at {}, which the remote does not hold", branch, tip.commit)));
    }
  }
  // A history of its own is refused: every new tip must reach a version
  // the store holds (a store without versions takes any).
  if (have.empty()) return {};
  std::unordered_map<std::string_view, const Commit*> arriving;
  for (const auto& c : in.commits) arriving.emplace(c.id, &c);
  for (const auto& [branch, tip] : in.tips) {
    bool related = have.contains(tip.commit);
    std::vector<std::string_view> stack{tip.commit};
    std::unordered_set<std::string_view> seen{tip.commit};
    while (!related && !stack.empty()) {
      const Commit* c = arriving.at(stack.back());
      stack.pop_back();
      for (const auto& p : c->parents) {
        if (have.contains(p)) {
          related = true;
          break;
        }
        if (seen.insert(p).second) stack.push_back(p);
      }
    }
    if (!related) return std::unexpected(unrelated(repo, remote_name + "/" + branch, "fetched"));
  }
  return {};
}

// Downloads one pack of `size` bytes into a temporary of the pack folder.
// Its header is checked against its name (the hash of its index, which
// names and places every object) and its size as soon as it has arrived,
// so that a pack that is not the one named is refused before the rest
// comes; the objects are checked one by one afterwards.
Result<IncomingPack> download_pack(Repo& repo, Transport& t, const std::string& name, uint64_t size,
                                   progress::Step& receiving) {
  const fs::path dir = store_files::pack_dir(repo.objects().objects_dir());
  LOM_TRY(make_dirs(dir));
  LOM_TRY_ASSIGN(auto file, TempFile::create(dir / store_files::pack_temp(name.substr(0, 64))));
  const int fd = file.fd();
  const auto not_a_pack = [&] { return damaged(fmt::format("pack {} is not a pack", name)); };
  uint64_t counted = 0;
  uint64_t head_length = 0;
  bool head_checked = false;
  const remote::Watch watch = [&](uint64_t landed) -> Status {
    if (landed > counted) {
      receiving.add(landed - counted);
      counted = landed;
    }
    if (head_checked) return {};
    if (head_length == 0) {
      if (landed < kPackLead) return {};
      uint8_t lead[kPackLead];
      if (int e = pread_exact(fd, 0, lead, sizeof lead); e != 0) return std::unexpected(LomError::io(e));
      auto length = pack_head_length(ByteView(lead, sizeof lead));
      if (!length || *length > size) return std::unexpected(not_a_pack());
      head_length = *length;
    }
    if (landed < head_length) return {};
    Bytes bytes(static_cast<size_t>(head_length));
    if (int e = pread_exact(fd, 0, bytes.data(), bytes.size()); e != 0) return std::unexpected(LomError::io(e));
    auto head = parse_pack_head(bytes);
    if (!head) return std::unexpected(not_a_pack());
    if (head->name != name) return std::unexpected(damaged(fmt::format("pack {} does not match its name", name)));
    if (head->size != size) {
      return std::unexpected(damaged(fmt::format("pack {} holds {} bytes, but its header gives {}", name, size, head->size)));
    }
    head_checked = true;
    return {};
  };
  LOM_TRY_ASSIGN(auto got, t.get_to(pack_key(name), fd, size, &watch));
  if (!got) return std::unexpected(damaged(fmt::format("pack {} is missing", name)));
  auto head = read_pack_head(fd);
  if (!head) return std::unexpected(not_a_pack());
  if (head->name != name) return std::unexpected(damaged(fmt::format("pack {} does not match its name", name)));
  for (const auto& e : head->entries) {
    if (!is_object_name(e.name) || e.offset > *got || e.length > *got - e.offset) {
      return std::unexpected(damaged(fmt::format("pack {} holds a malformed entry", name)));
    }
  }
  return IncomingPack{name, std::move(file), std::move(head->entries)};
}

// 4. The packs the records name that the store lacks: their sizes first
// (one that is missing or too large is refused before anything comes),
// then the packs, whose bytes are the progress of the fetch.
Status download_packs(Repo& repo, Transport& t, Incoming& in) {
  std::set<std::string> names;
  for (const auto& f : in.records) names.insert(f.record.packs.begin(), f.record.packs.end());
  std::vector<std::pair<std::string, uint64_t>> wanted;
  uint64_t total = 0;
  for (const auto& name : names) {
    if (is_regular(store_files::pack_dir(repo.objects().objects_dir()) / name)) continue;
    LOM_TRY_ASSIGN(auto size, t.size_of(pack_key(name)));
    if (!size) return std::unexpected(damaged(fmt::format("pack {} is missing", name)));
    if (*size > kPackMax) {
      return std::unexpected(damaged(fmt::format("pack {} holds {} bytes, more than the {} allowed", name, *size, kPackMax)));
    }
    wanted.emplace_back(name, *size);
    total += *size;
  }
  progress::Step receiving(kReceivingStep, total);
  for (const auto& [name, size] : wanted) {
    LOM_TRY_ASSIGN(auto p, download_pack(repo, t, name, size, receiving));
    in.packs.push_back(std::move(p));
  }
  receiving.finish();
  return {};
}

// Where an object of an incoming pack lies.
struct Located {
  int fd;
  uint64_t offset;
  uint64_t length;
};

// The stream versions of the records, per local key in dependency order,
// that must be checked: every one whose object arrives or that its chain
// lacks. Every object that arrives must be some version's.
Status pick_streams(Repo& repo, const std::unordered_map<std::string, Located>& arriving, Incoming& in) {
  const std::string& doc = repo.doc().relpath;
  std::unordered_set<std::string> covered;
  std::unordered_map<std::string, std::unordered_set<std::string>> seen;
  for (const auto& f : in.records) {
    for (const auto& s : f.record.streams) {
      const std::string key = local_key_of(s.key, doc);
      auto chain = repo.objects().chains().chain(key).value_or(Chain{});
      auto& ids = seen[key];
      for (const Version& v : s.versions) {
        if (!ids.insert(v.id).second) continue;
        const bool in_chain = std::any_of(chain.begin(), chain.end(), [&](const Version& c) { return c.id == v.id; });
        const bool arrives = arriving.contains(v.object_name());
        if (in_chain && !arrives) continue;
        in.streams[key].push_back({v, !in_chain});
        if (arrives) covered.insert(v.object_name());
      }
    }
  }
  for (const auto& [name, loc] : arriving) {
    if (!covered.contains(name)) return std::unexpected(damaged(fmt::format("a pack holds {}, which no version names", name)));
  }
  return {};
}

// 5. Every stream version to check, rebuilt on its base (from the remote,
// or the local chain) and hashed; the documents of the new versions are
// read on the way for the streams they need.
Status verify_streams(Repo& repo, Incoming& in) {
  std::unordered_map<std::string, Located> arriving;
  for (const auto& p : in.packs) {
    for (const auto& e : p.entries) arriving.try_emplace(e.name, Located{p.file.fd(), e.offset, e.length});
  }
  LOM_TRY(pick_streams(repo, arriving, in));
  const std::string& doc = repo.doc().relpath;
  std::unordered_set<std::string> wanted_manifests;
  for (const auto& c : in.commits) {
    for (const auto& f : c.files) {
      if (f.content) wanted_manifests.insert(*f.content);
    }
  }
  const std::string manifest_key = kra::manifest_key(doc);
  std::mutex refs_mu;
  std::vector<std::string> keys;
  for (const auto& [k, v] : in.streams) keys.push_back(k);
  in.depths.assign(keys.size(), {});
  repo.objects().set_verify_reads(true);
  return cpu::par_for_n(keys.size(), [&](size_t ki) -> Status {
    const std::string& key = keys[ki];
    const auto& list = in.streams.at(key);
    const Chain local = repo.objects().chains().chain(key).value_or(Chain{});
    // How often each version serves as a base below, so its content is kept just that long.
    std::unordered_map<std::string, size_t> uses;
    for (const auto& c : list) {
      if (c.version.base) ++uses[*c.version.base];
    }
    std::unordered_map<std::string, std::pair<Bytes, uint64_t>> memo;  // id -> (content, depth)
    auto& out_depths = in.depths[ki];
    for (const auto& c : list) {
      const Version& v = c.version;
      const std::string name = v.object_name();
      Bytes object;
      if (auto it = arriving.find(name); it != arriving.end()) {
        object.resize(static_cast<size_t>(it->second.length));
        if (int e = pread_exact(it->second.fd, it->second.offset, object.data(), object.size()); e != 0) {
          return std::unexpected(LomError::io(e));
        }
      } else if (objects::object_exists(repo.objects(), name)) {
        LOM_TRY_ASSIGN(object, objects::read_object_bytes(repo.objects(), name));
      } else {
        return std::unexpected(damaged(fmt::format("{}@{} needs object {}, which the remote does not hold", key, v.id, name)));
      }
      const Bytes* base = nullptr;
      Bytes local_base;
      uint64_t depth = 0;
      if (v.base) {
        if (auto m = memo.find(*v.base); m != memo.end()) {
          base = &m->second.first;
          depth = m->second.second + 1;
        } else if (auto lv = std::find_if(local.begin(), local.end(), [&](const Version& x) { return x.id == *v.base; });
                   lv != local.end()) {
          LOM_TRY_ASSIGN(local_base, objects::reconstruct(repo.objects(), key, *v.base));
          base = &local_base;
          depth = lv->depth + 1;
        } else {
          return std::unexpected(damaged(fmt::format("{}@{} builds on {}, which the remote does not hold", key, v.id, *v.base)));
        }
      }
      auto content = objects::decode_version(v, object, base);
      if (v.base) {
        if (auto u = uses.find(*v.base); u != uses.end() && --u->second == 0) memo.erase(*v.base);
      }
      if (!content || hash_bytes(*content) != v.id) {
        return std::unexpected(damaged(fmt::format("{}@{} does not match its content (object {})", key, v.id, name)));
      }
      if (key == manifest_key && wanted_manifests.contains(v.id)) {
        auto m = kra::parse_manifest(as_text(*content));
        if (!m) return std::unexpected(damaged(fmt::format("the document of version {} does not parse: {}", v.id, m.error())));
        auto refs = kra::referenced_streams(doc, *m);
        std::lock_guard g(refs_mu);
        for (auto& r : refs) in.referenced.insert(std::move(r));
      }
      out_depths.push_back(depth);
      if (uses.contains(v.id)) memo[v.id] = {std::move(*content), depth};
    }
    return {};
  });
}

// 6. Every stream a new version's document needs is there afterwards: in
// its chain, or among the versions checked.
Status check_documents(Repo& repo, const Incoming& in) {
  const std::string manifest_key = kra::manifest_key(repo.doc().relpath);
  auto has = [&](const std::string& key, const std::string& id) {
    if (auto c = in.streams.find(key); c != in.streams.end()) {
      for (const auto& x : c->second) {
        if (x.version.id == id) return true;
      }
    }
    auto chain = repo.objects().chains().chain(key);
    return chain && std::any_of(chain->begin(), chain->end(), [&](const Version& v) { return v.id == id; });
  };
  for (const auto& c : in.commits) {
    for (const auto& f : c.files) {
      if (f.content && !has(manifest_key, *f.content)) {
        return std::unexpected(damaged(fmt::format("version {} records a document the remote does not hold", c.id)));
      }
    }
  }
  for (const auto& [key, id] : in.referenced) {
    if (!has(key, id)) return std::unexpected(damaged(fmt::format("a document needs {}@{}, which the remote does not hold", key, id)));
  }
  return {};
}

// 7. Everything checked: the packs go in place, then the chains and the
// versions are saved, then the record copies are kept and the
// remote-tracking branches move.
Status land(Repo& repo, remotes::RemoteTable& table, remotes::RemoteEntry& entry, const std::string& remote_name, const Knowledge& know,
            Incoming& in, FetchReport& report) {
  const fs::path dir = store_files::pack_dir(repo.objects().objects_dir());
  for (auto& p : in.packs) {
    LOM_TRY(p.file.sync_and_close());
    LOM_TRY(p.file.commit(dir / p.name));
    report.objects += p.entries.size();
  }
  repo.objects().packs().forget();
  size_t ki = 0;
  for (const auto& [key, list] : in.streams) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].fresh) continue;
      Version v = list[i].version;
      v.depth = in.depths[ki][i];
      repo.objects().chains().push_version(key, std::move(v));
      ++report.streams;
    }
    ++ki;
  }
  report.commits = in.commits.size();
  for (auto& c : in.commits) repo.append_commit(std::move(c));
  LOM_TRY(repo.save());
  for (const auto& f : in.records) LOM_TRY(remember(know.dir, f.name, f.bytes));

  // Remote-tracking branches are named by the normal form of the name.
  std::erase_if(entry.branches, [&](const auto& b) { return b.first != nfc(b.first) && in.tips.contains(nfc(b.first)); });
  for (const auto& [branch, tip] : in.tips) {
    auto& slot = entry.branches[branch];
    if (slot.number != tip.number || slot.commit != tip.commit) report.updated.push_back(remote_name + "/" + branch);
    slot = remotes::RemoteTip{tip.commit, tip.number, tip.record};
  }
  for (const auto& lost : in.lost) {
    if (!lost.now) std::erase_if(entry.branches, [&](const auto& b) { return remote_name + "/" + nfc(b.first) == lost.branch; });
  }
  return remotes::write_remotes(repo.store(), table);
}

}  // namespace

Result<FetchReport> fetch(Repo& repo, const std::string& remote_name) {
  LOM_TRY(repo.ensure_writable());
  LOM_TRY_ASSIGN(auto table, remotes::read_remotes(repo.store()));
  auto found = table.remotes.find(remote_name);
  if (found == table.remotes.end()) return std::unexpected(LomError::no_such_remote(remote_name));
  remotes::RemoteEntry& entry = found->second;
  FetchReport report;
  report.remote = remote_name;
  LOM_TRY_ASSIGN(auto where, location_of(entry));
  LOM_TRY_ASSIGN(auto t, remote::open(where, false));

  Incoming in;
  LOM_TRY(read_tips(repo, *t, remote_name, entry, in));
  report.lost = in.lost;
  if (in.tips.empty() && in.lost.empty()) {
    // Nothing was ever pushed there.
    report.branches = remotes::remote_branches(remotes::RemoteTable{{{remote_name, entry}}});
    report.bytes_received = t->bytes_received();
    return report;
  }
  const Knowledge know = known_records(knowledge_dir(repo.store(), entry));
  LOM_TRY(load_records(*t, know, in));
  LOM_TRY(check_versions(repo, remote_name, in));
  LOM_TRY(download_packs(repo, *t, in));
  LOM_TRY(verify_streams(repo, in));
  LOM_TRY(check_documents(repo, in));
  LOM_TRY(land(repo, table, entry, remote_name, know, in, report));
  report.branches = remotes::remote_branches(remotes::RemoteTable{{{remote_name, entry}}});
  report.bytes_received = t->bytes_received();
  return report;
}

}  // namespace lom::sharing
