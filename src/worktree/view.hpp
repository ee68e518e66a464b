// view: the reading commands that look at versions of the document —
// the layer list with what changed since the last version, and the
// differences between two versions with an optional picture.
//
// Nothing here writes into the store or the working folder; the only file
// written is a picture the caller asked for. No lock is needed. Errors:
// NoSuchCommit, AmbiguousCommit, OutputRefused, and those of `snapshot`,
// `diff` and `picture`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "repo/repo.hpp"
#include "worktree/diff.hpp"
#include "worktree/picture.hpp"
#include "worktree/snapshot.hpp"

namespace lom::view {

// The version `id` of the document (absent when that version has none).
Result<std::unique_ptr<snapshot::Snapshot>> at_commit(Repo& repo, const std::string& id);
// The working document (an error when it is missing or unreadable).
Result<std::unique_ptr<snapshot::Snapshot>> working(Repo& repo);

struct LayerList {
  std::optional<std::string> commit;  // the listed version; nothing for the working document
  std::optional<std::string> base;    // the working document's states are against this version
  bool states = false;                // the layers carry states (the working document)
  std::vector<diff::LayerDiff> layers;
};

// The layers of version `commit` (a name `history::resolve` accepts), or of
// the working document with each layer's state against the current tip.
Result<LayerList> layers(Repo& repo, const std::optional<std::string>& commit);

struct DiffReport {
  std::optional<std::string> from;  // nothing: no version (nothing committed yet)
  std::optional<std::string> to;    // nothing: the working document
  diff::VersionDiff diff;
  std::optional<picture::Written> picture;
};

// What changed from `from` (default: the current tip) to `to` (default: the
// working document); with `picture`, also writes the picture there.
Result<DiffReport> diff(Repo& repo, const std::optional<std::string>& from, const std::optional<std::string>& to,
                        const std::optional<fs::path>& picture);

}  // namespace lom::view
