/*
 * Renders each command's result as a few lines for a terminal. Text that comes from a document, a
 * record or a remote is passed through clean before it is placed, ids through short_id and sizes
 * through bytes. Multi-line outputs collect their lines in a vector and hand it to joined, which
 * puts line feeds only between lines. Branch and layer listings share helpers: branch_lines pads
 * names to one column width, while layer_lines and changed_layer_lines walk the layer tree
 * recursively, one indent step per level. No state is kept between calls.
 */
#include "cli/text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lom::text {

namespace {

// Text from a document, a record or a remote as it may be shown on a
// terminal: control characters (escape sequences, carriage returns, line
// breaks) become spaces, so no name or message can redraw the screen or
// fake another line.
std::string clean(std::string_view s) {
  // Works on a copy and replaces byte for byte, so the output has the same length as the input and
  // column widths computed from the raw text stay right.
  std::string out(s);
  for (char& c : out) {
    // The cast to unsigned matters: where char is signed, bytes of 0x80 and up would compare as
    // negative and be blanked too, which would break UTF-8 names.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// The first line of a message, cleaned.
std::string first_line(std::string_view message) {
  // With no line break, find_first_of gives npos and substr keeps the whole message.
  auto end = message.find_first_of("\r\n");
  std::string line = clean(message.substr(0, end));
  // " ..." is added only when something other than line breaks, spaces or tabs follows the first
  // line: "fix\n\n" gives "fix", while "fix\nmore" gives "fix ...".
  if (end != std::string_view::npos && message.find_first_not_of("\r\n \t", end) != std::string_view::npos) {
    line += " ...";
  }
  return line;
}

// Only exactly 1 takes the singular, so zero reads "0 files".
std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// An empty tip is how a branch without versions is shown here.
std::string tip_text(const std::string& tip) { return tip.empty() ? "(no versions)" : short_id(tip); }

// The lines joined by line feeds, with none after the last.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    // The separator goes in front of each line once output is non-empty, so no line feed trails
    // the last line and an empty vector gives "".
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::string_view change_mark(FileStatus status) {
  // Two-character marks in the style of `git status --short`; the first column marks Added, the
  // second Modified or Deleted.
  switch (status) {
    case FileStatus::Untracked: return "??";
    case FileStatus::Modified: return " M";
    case FileStatus::Deleted: return " D";
    case FileStatus::Added: return "A ";
  }
  // Reached only by values outside the four cases, which keep the column by printing two spaces.
  return "  ";
}

void branch_lines(std::vector<std::string>& lines, const Repo& repo, const std::vector<remotes::RemoteBranch>* remote) {
  // One width over local and remote names together keeps the tip column aligned: with "main" and
  // "origin/main" the width is 11, so both tips start at the same column.
  size_t width = 0;
  for (const auto& [name, tip] : repo.branches().branches) width = std::max(width, name.size());
  if (remote) {
    for (const auto& b : *remote) width = std::max(width, b.name.size());
  }
  for (const auto& [name, tip] : repo.branches().branches) {
    // "{:<{}}" left-aligns the cleaned name and pads it to width; the current branch gets "*" in
    // the first column.
    lines.push_back(fmt::format("{} {:<{}}  {}", name == repo.branches().current ? '*' : ' ', clean(name), width,
                                tip_text(tip)));
  }
  if (remote) {
    // Remote branches get two spaces where the current marker would be, so they are never starred.
    for (const auto& b : *remote) lines.push_back(fmt::format("  {:<{}}  {}", clean(b.name), width, tip_text(b.tip)));
  }
}

std::string layer_marks(const diff::LayerDiff& l) {
  std::string marks = fmt::format("[{}", clean(l.kind));
  if (!l.visible) marks += ", hidden";
  // Opacity runs 0 to 255 and is rounded to the nearest percent: 128 gives (12800 + 127) / 255 =
  // 50. Full opacity prints nothing.
  if (l.opacity != 255) marks += fmt::format(", opacity {}%", (l.opacity * 100 + 127) / 255);
  return marks + "]";
}

std::string state_text(const diff::LayerDiff& l) {
  std::string s(diff::state_name(l.state));
  auto why = diff::reasons(l);
  // Reasons are listed only for a changed layer that has some; other states show just their name.
  if (l.state == diff::State::Changed && !why.empty()) {
    s += " (";
    for (size_t i = 0; i < why.size(); ++i) s += (i ? ", " : "") + why[i];
    s += ")";
  }
  return s;
}

void layer_lines(std::vector<std::string>& lines, const diff::LayerDiff& l, size_t depth, bool states) {
  // Indentation is two spaces per depth, and the recursion adds one depth per child level.
  std::string line = fmt::format("{}{} {}", std::string(2 * depth, ' '), clean(l.name), layer_marks(l));
  if (states) line += "  " + state_text(l);
  lines.push_back(std::move(line));
  for (const auto& c : l.children) layer_lines(lines, c, depth + 1, states);
}

void changed_layer_lines(std::vector<std::string>& lines, const diff::LayerDiff& l, size_t depth) {
  // The leading two spaces put these lines one step in under the report's header lines.
  std::string line = fmt::format("  {}{} {}  {}", std::string(2 * depth, ' '), clean(l.name), layer_marks(l),
                                 state_text(l));
  // The tile count is shown only when nonzero, and the bounds only when present.
  if (l.tiles) line += ", " + plural(l.tiles, "tile", "tiles");
  if (l.bounds) line += fmt::format(" at {},{} {}x{}", l.bounds->x, l.bounds->y, l.bounds->width, l.bounds->height);
  lines.push_back(std::move(line));
  for (const auto& c : l.children) {
    // Unchanged children are skipped, together with their whole subtree.
    if (c.state != diff::State::Unchanged) changed_layer_lines(lines, c, depth + 1);
  }
}

std::string image_text(const std::optional<diff::ImageSummary>& s) {
  // An absent summary means that side of the diff had no document.
  if (!s) return "no document";
  return fmt::format("{}x{} {}", s->width, s->height, clean(s->colorspace));
}

}  // namespace

// substr clamps, so an id shorter than 8 characters is shown whole. Cleaning happens after the
// cut.
std::string short_id(std::string_view id) { return clean(id.substr(0, 8)); }

std::string short_time(std::string_view t) {
  // YYYY-MM-DDTHH:MM...
  if (t.size() >= 16 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':') {
    return fmt::format("{} {}", t.substr(0, 10), t.substr(11, 5));
  }
  return clean(t);
}

std::string bytes(uint64_t n) {
  // Below 1024 the exact count is printed without decimals.
  if (n < 1024) return fmt::format("{} B", n);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  // Each step divides by 1024, stopping at the last unit; uint64_t stays below 16 EiB, so EiB
  // always suffices. 1536 bytes gives "1.5 KiB".
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string status(const Repo& repo, const std::vector<scan::ScanChange>& changes,
                   const std::vector<remotes::RemoteBranch>* remote) {
  std::vector<std::string> lines;
  std::string head = "## " + clean(repo.branches().current);
  // tip() is empty on a branch that has no versions yet.
  if (auto tip = repo.branches().tip()) {
    head += " at " + short_id(*tip);
  } else {
    head += " (no versions yet)";
  }
  if (remote) {
    for (const auto& b : *remote) {
      auto slash = b.name.find('/');
      // A remote branch matches when the part after its first slash equals the current branch:
      // "origin/main" on main, or "origin/feature/x" on feature/x. Every matching remote is
      // appended.
      if (slash != std::string::npos && b.name.substr(slash + 1) == repo.branches().current) {
        head += fmt::format(", {} at {}", clean(b.name), short_id(b.tip));
      }
    }
  }
  lines.push_back(std::move(head));
  for (const auto& c : changes) lines.push_back(fmt::format("{} {}", change_mark(c.status), clean(c.path)));
  // The stash count is only mentioned when there is something set aside.
  if (!repo.stashes().empty()) {
    lines.push_back(fmt::format("({} set aside: lom stash-list)", plural(repo.stashes().size(), "piece of work", "pieces of work")));
  }
  return joined(lines);
}

std::string branches(const Repo& repo, const std::vector<remotes::RemoteBranch>* remote) {
  std::vector<std::string> lines;
  branch_lines(lines, repo, remote);
  return joined(lines);
}

std::string stash_list(const Repo& repo) {
  if (repo.stashes().empty()) return "no work set aside";
  std::vector<std::string> lines;
  // Iterates in reverse of the stored order.
  for (auto it = repo.stashes().rbegin(); it != repo.stashes().rend(); ++it) {
    std::string line = fmt::format("{}  {}  {}  {}  {}", clean(it->id), short_time(it->timestamp), clean(it->branch),
                                   clean(it->author), plural(it->files.size(), "file", "files"));
    // Only the label's first line is shown, with " ..." when more follows.
    if (!it->label.empty()) line += "  " + first_line(it->label);
    lines.push_back(std::move(line));
  }
  return joined(lines);
}

std::string commit(const Commit& c) {
  return fmt::format("[{} {}] {}", clean(c.branch), short_id(c.id), first_line(c.message));
}

std::string stash(const Stash& s) {
  std::string line = fmt::format("set aside {} as {}", plural(s.files.size(), "file", "files"), clean(s.id));
  if (!s.label.empty()) line += ": " + first_line(s.label);
  return line;
}

std::string stash_pop(const stash::Popped& p) {
  std::string out = fmt::format("brought back {}", clean(p.stash.id));
  for (const auto& l : p.layers) {
    out += fmt::format("\n  {} came back as the new layer {}", clean(l.from), clean(l.name));
    // A hidden layer is noted together with the name it came from.
    if (l.hidden) out += fmt::format(", hidden (the document still has {})", clean(l.from));
  }
  return out;
}

std::string stash_drop(const Stash& s) { return fmt::format("dropped {}", clean(s.id)); }

std::string restored(const restore_version::Restored& r) {
  // r.tip tells whether the restored commit is the branch's last version or an older one that
  // differs from the recorded state.
  if (r.tip) return fmt::format("{} holds {} again, the branch's last version", clean(r.document), short_id(r.commit));
  return fmt::format("{} holds {} again, not yet recorded", clean(r.document), short_id(r.commit));
}

std::string restore_layer(const restore_layer::Restored& r) {
  // An empty `above` means the layer was placed on top of the stack.
  std::string where = r.above.empty() ? std::string("on top") : "above " + clean(r.above);
  return fmt::format("brought back {} from {} as {} ({})", clean(r.from), short_id(r.commit), clean(r.name), where);
}

std::string create_branch(const Repo& repo, const std::string& name) {
  return fmt::format("created branch {}; now on {}", clean(name), clean(repo.branches().current));
}

std::string switched(const Repo& repo, bool document_removed) {
  std::string line = "switched to " + clean(repo.branches().current);
  if (document_removed) line += "\nthe document was removed: this branch has no versions yet";
  return line;
}

std::string discard(const std::vector<fs::path>& recovered) {
  std::vector<std::string> lines = {"changes discarded"};
  for (const auto& p : recovered) lines.push_back("an untracked document was kept as " + clean(path_text(p)));
  return joined(lines);
}

std::string check(const check::CheckReport& r) {
  std::vector<std::string> lines;
  std::string checked = fmt::format("{} and {} checked", plural(r.commits_checked, "version", "versions"),
                                    plural(r.objects_checked, "object", "objects"));
  // The rebuilt count is shown only when a scrub ran.
  if (r.scrub_performed) checked += fmt::format(", {} rebuilt", plural(r.versions_scrubbed, "version", "versions"));
  if (r.problems.empty()) {
    lines.push_back("ok: " + checked);
  } else {
    lines.push_back(fmt::format("{} found: {}", plural(r.problems.size(), "problem", "problems"), checked));
    for (const auto& p : r.problems) {
      lines.push_back(fmt::format("  {}: {}", check::kind_name(p.kind), clean(p.detail)));
    }
  }
  return joined(lines);
}

std::string gc(const gc::GcReport& r) {
  // The difference is clamped to zero when the store did not shrink: 100 bytes before and 120
  // after gives 0 rather than an unsigned wraparound.
  const uint64_t freed = r.bytes_before > r.bytes_after ? r.bytes_before - r.bytes_after : 0;
  return fmt::format("{} {} ({} -> {}, {} -> {})\n{} packed, {} removed, {} kept, {} folded",
                     r.dry_run ? "would free" : "freed", bytes(freed), bytes(r.bytes_before), bytes(r.bytes_after),
                     plural(r.files_before, "file", "files"), plural(r.files_after, "file", "files"),
                     plural(r.objects_packed, "object", "objects"), plural(r.objects_removed, "object", "objects"),
                     plural(r.objects_kept, "object", "objects"), plural(r.packs_removed, "pack", "packs"));
}

std::string init(const std::string& branch, const std::string& document, const std::string& store) {
  return fmt::format("tracking {} on branch {} (store {})", clean(document), clean(branch), clean(store));
}

// clean rather than first_line, so a multi-line message stays complete on one line, with its
// breaks turned into spaces.
std::string error(const LomError& error) { return "error: " + clean(error.message()); }

std::string version(std::string_view version) { return fmt::format("lom {}", clean(version)); }

std::string remote_set(const sharing::RemoteSet& r) {
  std::string line = fmt::format("remote {}: {}", clean(r.name), clean(r.url));
  // The endpoint is shown only when set.
  if (!r.endpoint.empty()) line += " at " + clean(r.endpoint);
  return line;
}

std::string remotes(const remotes::RemoteTable& t) {
  if (t.remotes.empty()) return "no remotes";
  std::vector<std::string> lines;
  for (const auto& [name, e] : t.remotes) {
    std::string line = fmt::format("{}  {}", clean(name), clean(e.url));
    if (!e.endpoint.empty()) line += " at " + clean(e.endpoint);
    lines.push_back(std::move(line));
    // A one-entry table built from just this remote lists only its own branches, under its own
    // line.
    for (const auto& b : remotes::remote_branches(remotes::RemoteTable{{{name, e}}})) {
      lines.push_back(fmt::format("  {}  {}", clean(b.name), tip_text(b.tip)));
    }
  }
  return joined(lines);
}

namespace {
// A warning line for a remote branch that lost versions.
std::string lost_line(const sharing::LostBranch& l) {
  std::string line = "warning: the remote lost versions: " + clean(l.branch);
  // The "was at ... is ..." clause appears only when a previously seen tip is known and differs
  // from the current one; an absent current tip reads "gone".
  if (l.seen && l.now != l.seen) {
    line += fmt::format(" was at {} and is {}", short_id(*l.seen), l.now ? "now at " + short_id(*l.now) : "gone");
  }
  // Missing files are mentioned only when there are some.
  if (l.missing > 0) line += fmt::format(" ({} gone from the remote, sent again)", plural(l.missing, "file", "files"));
  return line;
}
}  // namespace

std::string push(const sharing::PushReport& r) {
  // Any lost-versions warning comes first, on its own line.
  std::string out = r.lost ? lost_line(*r.lost) + "\n" : std::string();
  if (r.up_to_date) return out + fmt::format("{}/{} is up to date at {}", clean(r.remote), clean(r.branch), short_id(r.tip));
  return out + fmt::format("pushed {} to {} at {}: {}, {}, {} sent", clean(r.branch), clean(r.remote), short_id(r.tip),
                           plural(r.commits, "version", "versions"), plural(r.objects, "object", "objects"),
                           bytes(r.bytes_sent));
}

namespace {
std::string fetched_line(const sharing::FetchReport& r) {
  std::string warnings;
  // Each warning ends with its own line feed, so warnings stack above the summary line.
  for (const auto& l : r.lost) warnings += lost_line(l) + "\n";
  // "Nothing new" is reported only when no versions or objects arrived and no branch was updated.
  if (r.commits == 0 && r.objects == 0 && r.updated.empty()) return warnings + fmt::format("nothing new from {}", clean(r.remote));
  std::string line = warnings + fmt::format("fetched from {}: {}, {}, {} received", clean(r.remote),
                                            plural(r.commits, "version", "versions"), plural(r.objects, "object", "objects"),
                                            bytes(r.bytes_received));
  for (const auto& u : r.updated) line += "\n  updated " + clean(u);
  return line;
}
}  // namespace

std::string fetch(const sharing::FetchReport& r) { return fetched_line(r); }

std::string pull(const sharing::PullReport& r) {
  // A pull prints its fetch report first, then one line for the local branch.
  std::string line = fetched_line(r.fetched) + "\n";
  if (r.up_to_date) return line + fmt::format("{} is up to date at {}", clean(r.branch), short_id(r.to));
  // An absent `from` means the branch had no versions before the pull.
  return line + fmt::format("{}: {} -> {}", clean(r.branch), r.from ? short_id(*r.from) : "(no versions)",
                            short_id(r.to));
}

std::string clone(const sharing::CloneReport& r) {
  return fmt::format("cloned {} from {} on branch {} at {} (store {})", clean(r.document), clean(r.remote),
                     clean(r.branch), short_id(r.tip), clean(r.store));
}

std::string log(const history::LogResult& r, const history::LogDamage& damage) {
  std::vector<std::string> lines;
  // The empty note replaces the list, and the trailing notes below still follow.
  if (r.commits.empty()) lines.push_back(fmt::format("no versions on {}", clean(r.branch)));
  for (const Commit* c : r.commits) {
    lines.push_back(fmt::format("{}  {}  {}  {}", short_id(c->id), short_time(c->timestamp), clean(c->author),
                                first_line(c->message)));
  }
  // Set when more versions exist than were shown.
  if (r.more) lines.push_back("(older versions left out: --skip and --limit show them)");
  if (!r.missing.empty()) {
    std::string line = "missing from the history:";
    // Ids of commits the walk could not find, shortened like all others.
    for (const auto& m : r.missing) line += " " + short_id(m);
    lines.push_back(std::move(line));
  }
  if (!damage.unreadable_lines.empty()) {
    std::string line = "unreadable lines of the commit log:";
    // Line numbers in the commit log that could not be read.
    for (size_t n : damage.unreadable_lines) line += fmt::format(" {}", n);
    lines.push_back(std::move(line));
  }
  return joined(lines);
}

std::string layers(const view::LayerList& list) {
  std::vector<std::string> lines;
  // A commit takes precedence; otherwise the working document is described, against its base when
  // one is known.
  if (list.commit) {
    lines.push_back("layers of " + short_id(*list.commit));
  } else if (list.base) {
    lines.push_back("layers of the working document, against " + short_id(*list.base));
  } else {
    lines.push_back("layers of the working document");
  }
  if (list.layers.empty()) lines.push_back("  (no layers)");
  // Top-level layers start at depth 1, so they are indented two spaces below the header.
  for (const auto& l : list.layers) layer_lines(lines, l, 1, list.states);
  return joined(lines);
}

std::string exported(const version_export::Exported& e, const std::string& out) {
  return fmt::format("wrote {} ({}) from {}", clean(out), bytes(e.bytes), short_id(e.commit));
}

std::string thumbnail(const thumbnail::Made& t, const std::string& out) {
  // Any source whose name is not "preview" is reported as the flattened image. The last clause
  // appears only when the image came from an earlier version than the one asked for.
  return fmt::format("wrote {} ({}x{}, from the {} of {}{})", clean(out), t.width, t.height,
                     thumbnail::source_name(t.source) == "preview" ? "preview" : "flattened image", short_id(t.from),
                     t.from == t.commit ? "" : fmt::format(", an earlier version than {}", short_id(t.commit)));
}

std::string timelapse(const timelapse::Made& t, const std::string& out) {
  std::vector<std::string> lines;
  // The plural "s" depends on the version count; the duration is printed with one decimal.
  lines.push_back(fmt::format("wrote {} ({}x{}, {} frames, {:.1f} s, {}) from {} version{} of {}", clean(out), t.width,
                              t.height, t.frames, t.duration(), bytes(t.bytes), t.versions, t.versions == 1 ? "" : "s",
                              clean(t.branch)));
  // One indented line per version left out, with its reason.
  for (const auto& s : t.skipped) lines.push_back(fmt::format("  left out {}: {}", short_id(s.commit), clean(s.reason)));
  return joined(lines);
}

std::string diff(const view::DiffReport& r, const std::optional<std::string>& picture) {
  std::vector<std::string> lines;
  // An absent `from` shows "(no versions)" and an absent `to` means the working document.
  lines.push_back(fmt::format("{} -> {}", r.from ? short_id(*r.from) : "(no versions)",
                              r.to ? short_id(*r.to) : "working document"));
  // "no changes" does not stop the rendering; the sections below add lines only when they have
  // content.
  if (!r.diff.changed()) lines.push_back("no changes");
  if (!r.diff.document.empty()) {
    std::string line = "document:";
    for (const auto& d : r.diff.document) line += " " + d;
    line += fmt::format(" ({} -> {})", image_text(r.diff.from), image_text(r.diff.to));
    lines.push_back(std::move(line));
  }
  for (const auto& l : r.diff.layers) {
    // Only changed top-level layers are printed, and their unchanged children are pruned inside
    // changed_layer_lines.
    if (l.state != diff::State::Unchanged) changed_layer_lines(lines, l, 0);
  }
  for (const auto& e : r.diff.entries) lines.push_back(fmt::format("  {} {}", diff::state_name(e.state), clean(e.path)));
  // The picture line needs both a path from the caller and a picture in the report.
  if (picture && r.picture) {
    lines.push_back(fmt::format("picture: {} ({}x{})", clean(*picture), r.picture->width, r.picture->height));
  }
  return joined(lines);
}

}  // namespace lom::text
