// text: the short human-readable renderings `--format text` prints.
//
// Each takes the same values the JSON document of its command is built from
// (commands.hpp) and gives a few lines for a person at a terminal, without
// the trailing line feed. Commit ids are shortened to their first 8
// characters (a prefix every command accepts) and times to the minute. Like
// the JSON builders they do no I/O and cannot fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"

namespace lom::text {

// A commit id as shown: its first 8 characters.
std::string short_id(std::string_view id);
// "2026-12-13T02:33:55Z" as "2026-12-13 02:33"; other text unchanged.
std::string short_time(std::string_view timestamp);
// A byte count with a binary unit: "812 B", "1.4 KiB", "23.0 MiB".
std::string bytes(uint64_t n);

// Like `git status --short`: "## main" (with its remote branches), then one
// line per change ("?? " untracked, " M " changed, " D " deleted).
std::string status(const Repo& repo, const std::vector<scan::ScanChange>& changes,
                   const std::vector<remotes::RemoteBranch>* remote = nullptr);
// One branch a line, "*" on the current one, with its tip.
std::string branches(const Repo& repo, const std::vector<remotes::RemoteBranch>* remote = nullptr);
std::string stash_list(const Repo& repo);
std::string commit(const Commit& c);
std::string stash(const Stash& s);
std::string stash_pop(const stash::Popped& p);
std::string stash_drop(const Stash& s);
std::string restored(const restore_version::Restored& r);
std::string restore_layer(const restore_layer::Restored& r);
std::string create_branch(const Repo& repo, const std::string& name);
std::string switched(const Repo& repo, bool document_removed);
std::string discard(const std::vector<fs::path>& recovered);
std::string check(const check::CheckReport& r);
std::string gc(const gc::GcReport& r);
std::string init(const std::string& branch, const std::string& document, const std::string& store);
std::string error(const LomError& error);
// "lom 1.0.0".
std::string version(std::string_view version);

std::string remote_set(const sharing::RemoteSet& r);
std::string remotes(const remotes::RemoteTable& t);
std::string push(const sharing::PushReport& r);
std::string fetch(const sharing::FetchReport& r);
std::string pull(const sharing::PullReport& r);
std::string clone(const sharing::CloneReport& r);

// One version a line: short id, time, author, first line of the message.
std::string log(const history::LogResult& r, const history::LogDamage& damage);
// The layer tree, indented two spaces a level, with kind, visibility,
// opacity and (for the working document) each layer's state.
std::string layers(const view::LayerList& list);
std::string exported(const version_export::Exported& e, const std::string& out);
std::string thumbnail(const thumbnail::Made& t, const std::string& out);
// "wrote paint.mp4 (1080x720, 34 frames, 3.4 s, 1.2 MiB) from 5 versions of main",
// then one line per version left out.
std::string timelapse(const timelapse::Made& t, const std::string& out);
std::string diff(const view::DiffReport& r, const std::optional<std::string>& picture);

}  // namespace lom::text
