/*
 * Checks branch names, creates branches and switches between them. valid_branch_name trims Unicode
 * whitespace, needs a visible character, limits the byte length and rejects control and path
 * punctuation characters; new_branch_name also rejects a name the branch table already finds. A
 * branch made from the current one only copies its tip into the branch table. A branch made from
 * another local or remote-tracking base goes through create_branch_at, which needs a clean
 * document, rewrites it to the base's tree and then saves. switch_branch follows the same steps,
 * clean check, then rewrite, then save, for an existing branch.
 */
#include "worktree/branch.hpp"

#include <fmt/format.h>

#include "base/shell.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "repo/remotes.hpp"
#include "worktree/restore.hpp"
#include "worktree/scan.hpp"

namespace lom::branch {

namespace {

// The code point at s[i]; advances i (by one byte over an invalid sequence).
char32_t next_cp(std::string_view s, size_t& i) {
  CodePoint cp = decode_utf8(s, i);
  // An invalid sequence reports length 0; stepping one byte still moves the loop forward.
  i += cp.length == 0 ? 1 : cp.length;
  return cp.value;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode(std::string_view s) {
  // begin starts at s.size() as "no visible character yet"; end is the byte after the last one.
  // For "  ab " this gives begin 2 and end 4, so the result is "ab".
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t cp = next_cp(s, i);
    if (!is_unicode_space(cp)) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  if (begin == s.size()) return {};
  return std::string(s.substr(begin, end - begin));
}

bool forbidden(char32_t c) {
  // Refuses C0 controls, DEL, C1 controls, and the listed punctuation.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '\\' || c == '|';
}

}  // namespace

Result<std::string> valid_branch_name(const std::string& name) {
  std::string t = trim_unicode(name);
  if (!has_visible_char(t)) return std::unexpected(LomError::invalid_branch_name("use at least one visible character"));
  // Length is in bytes after trimming, so "é" counts as 2 toward the 60.
  if (t.size() > kMaxBranchNameBytes) {
    return std::unexpected(LomError::invalid_branch_name(
        fmt::format("use at most {} bytes (a letter outside ASCII takes 2 to 4): this one has {}",
                    kMaxBranchNameBytes, t.size())));
  }
  for (size_t i = 0; i < t.size();) {
    if (forbidden(next_cp(t, i))) {
      return std::unexpected(
          LomError::invalid_branch_name("avoid slashes, quotes, and punctuation like : * ? < > |"));
    }
  }
  return t;
}

Status ensure_clean(Repo& repo) {
  LOM_TRY_ASSIGN(auto changes, scan::scan(repo));
  if (!changes.empty()) return std::unexpected(LomError::unsaved_changes());
  return {};
}

Result<std::string> new_branch_name(const Repo& repo, const std::string& name) {
  LOM_TRY_ASSIGN(auto trimmed, valid_branch_name(name));
  // Names that differ only in how their letters are composed are one name.
  if (auto taken = repo.branches().find(trimmed)) return std::unexpected(LomError::branch_exists(*taken));
  return trimmed;
}

Status create_branch(Repo& repo, const std::string& name, const std::optional<std::string>& base) {
  LOM_TRY_ASSIGN(auto n, new_branch_name(repo, name));
  std::optional<std::string> base_name;
  if (base) base_name = repo.branches().find(*base).value_or(*base);
  // With no base, or the current branch as base, the new branch shares the current tip (empty if
  // the branch has no versions). The document is not touched, so no clean check is needed.
  if (!base_name || *base_name == repo.branches().current) {
    auto it = repo.branches().branches.find(repo.branches().current);
    std::string tip = it == repo.branches().branches.end() ? std::string() : it->second;
    LOM_TRY(repo.ensure_writable());
    repo.set_branch_tip(n, tip);
    repo.make_current(n);
    return repo.write_branches();
  }
  // Only names that split as remote/branch are looked up in the remotes table.
  if (remotes::split_tracking_name(*base_name)) {
    LOM_TRY_ASSIGN(auto table, remotes::read_remotes(repo.store()));
    auto tip = remotes::tracking_tip(table, *base_name);
    if (!tip) return std::unexpected(LomError::no_such_branch(*base));
    return create_branch_at(repo, n, *tip);
  }
  auto b = repo.branches().branches.find(*base_name);
  // A local base with no versions is refused because there is no version to build from.
  if (b == repo.branches().branches.end() || b->second.empty()) return std::unexpected(LomError::no_such_branch(*base));
  return create_branch_at(repo, n, b->second);
}

Status create_branch_at(Repo& repo, const std::string& name, const std::string& tip) {
  // The name is checked again because create_branch_at is also called directly.
  LOM_TRY_ASSIGN(auto n, new_branch_name(repo, name));
  auto to = tree::tree_at_commit(repo.commits(), tip);
  if (!to) return std::unexpected(LomError::no_such_commit(tip));
  LOM_TRY(repo.ensure_writable());
  // A missing commit is refused before the working folder is scanned.
  LOM_TRY(ensure_clean(repo));
  LOM_TRY(restore::materialize_tree(repo, tree::current_tree(repo), *to));
  repo.set_branch_tip(n, tip);
  repo.make_current(n);
  return repo.save();
}

Result<Switched> switch_branch(Repo& repo, const std::string& name) {
  auto found = repo.branches().find(name);
  if (!found && remotes::split_tracking_name(name)) {
    // A remote branch is never current: a branch of the store is made at it.
    return std::unexpected(LomError::no_such_branch(fmt::format(
        "{} (a remote branch: make a branch at it with {})", name,
        shell::command_line({"lom", "create-branch", "--repo", path_text(repo.doc_path().value_or(fs::path(repo.doc().relpath))),
                             "--name", "NAME", "--base", name}))));
  }
  if (!found) return std::unexpected(LomError::no_such_branch(name));
  Switched out;
  // Switching to the current branch returns at once, without scanning.
  if (*found == repo.branches().current) return out;
  std::string tip = repo.branches().branches.at(*found);
  LOM_TRY(ensure_clean(repo));
  tree::Tree from = tree::current_tree(repo);
  tree::Tree to;
  // A branch with no versions gives the empty tree, so materialize removes the document.
  if (!tip.empty()) to = tree::tree_at_commit(repo.commits(), tip).value_or(tree::Tree{});
  LOM_TRY(restore::materialize_tree(repo, from, to));
  repo.make_current(*found);
  LOM_TRY(repo.save());
  // Set only when the target has no versions and the document was part of the old tree.
  out.document_removed = tip.empty() && from.contains(repo.doc().relpath);
  return out;
}

}  // namespace lom::branch
