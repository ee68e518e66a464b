// init: starts tracking a document by creating its store.
//
// Creates the store folder, takes RepoLock ("tracking") and writes, through
// the durable writers, "config.json", "doc.json", an empty "index.json",
// "branches.json" with the one branch "main" and no commit, and an empty
// "commits.log". The document itself need not exist yet.
// Errors: the lock's errors, IoAt / PermissionDenied, and a clear refusal
// when the document already has a store.
#pragma once

#include <string>

#include "repo/repo.hpp"

namespace lom::init {

// Default delta depth for new stores (see bench/ for how it was chosen).
inline constexpr uint64_t kDefaultDeltaChainMax = 10;
inline constexpr bool kDefaultTilePixelDeltas = false;

struct InitResult {
  std::string branch;
  std::string document;
  std::string store;
};

Result<InitResult> init_store(const fs::path& doc);

}  // namespace lom::init
