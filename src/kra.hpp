// Placeholder interface of the document codec; replaced by the real module.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "delta.hpp"
#include "repo.hpp"

namespace lom::kra {

// A KraEntry starts out as Raw.
enum class EntryKind { Raw, Tiled, CompositePng };
struct KraEntry {
  EntryKind kind = EntryKind::Raw;
  std::string path;
};
struct KraManifest {
  std::vector<KraEntry> entries;
};

// The manifest comes back as a shared pointer to const, so callers share it but cannot change it.
Result<std::shared_ptr<const KraManifest>> load_manifest(Repo& repo, std::string_view doc, std::string_view id);
// The memo passed in belongs to one thread, like every ReconstructMemo.
Result<KraManifest> load_manifest_memo(Repo& repo, std::string_view doc, std::string_view id,
                                       delta::ReconstructMemo& memo);
// Gives, for a manifest of the document doc, the pairs of strings naming the streams it refers to.
std::vector<std::pair<std::string, std::string>> referenced_streams(std::string_view doc, const KraManifest& m);
Result<std::string> commit_kra(Repo& repo, std::string_view doc, ByteView archive, const KraManifest* previous);
Result<Bytes> reconstruct_kra(Repo& repo, std::string_view doc, const KraManifest& m);
// Writes the given entries to an already open file descriptor rather than to a path.
Status write_kra_from(Repo& repo, std::string_view doc, const std::vector<KraEntry>& entries, int fd);
Status materialize_kra_into(Repo& repo, std::string_view doc, std::string_view target_id, std::string_view base_id,
                            int base_fd, int out_fd);

}  // namespace lom::kra
