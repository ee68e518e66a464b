// stage: saving chosen layers only. Builds the staged document a
// layer-selected commit records: the working file's archive with a new
// "maindoc.xml" whose top-level layers come from the working file (chosen
// ones) or from the last committed version (all others), the committed
// layers' files copied in (renamed where their names clash) and the stale
// previews dropped. The document model it edits is kra/maindoc.hpp's.
//
// No store files are written here; the store is only read (rebuilding the
// committed version). Errors: PartialSaveFailed (text failures), CorruptKra
// (archives, the maindoc.xml size cap), and the store's errors while
// rebuilding. Pure computation apart from the store reads; may run on the
// command's thread with RepoLock held.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kra/maindoc.hpp"
#include "kra/zip.hpp"
#include "repo/repo.hpp"

namespace lom::stage {

// The error of one text failure: PartialSaveFailed.
LomError fail(std::string text);

// Refuses a choice of layers that cannot be saved as asked: top-level layers
// of either document that share a key (layers without ids named alike), and
// chosen keys that name no top-level layer of the working document or of the
// saved version (a layer inside a group, a layer's name where it has an id,
// a key that matches nothing).
Status check_choice(const maindoc::Maindoc& working, const maindoc::Maindoc& saved,
                    const std::set<std::string>& chosen);

// Where one top-level layer of the staged document comes from.
enum class Source { Working, Saved };
struct Piece {
  std::string key;
  Source source;
  size_t index;  // into the working or saved top-level layers
};
// The staged document's top-level layers, from the keys of the working
// and the saved top-level layers (in their order) and the chosen keys.
std::vector<Piece> plan_pieces(const std::vector<std::string>& working, const std::vector<std::string>& saved,
                               const std::set<std::string>& chosen);

// Writes into `out_fd` (empty, read-write) the committed version reduced to
// "maindoc.xml" and the files of the committed layers the plan keeps: copied
// from the working file where it holds them unchanged, else rebuilt from
// the store. Memory follows the rebuild's batches, not the document's size.
Status committed_subset(Repo& repo, const std::string& path, const std::string& content, kra::ZipReader& working,
                        const std::set<std::string>& chosen, int out_fd);
// Writes the staged document into `out_fd` (empty, read-write); `base` is
// the committed subset.
Status stage_kra(kra::ZipReader& working, kra::ZipReader& base, const std::set<std::string>& chosen, int out_fd);

}  // namespace lom::stage
