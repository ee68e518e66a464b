// restore_layer: bringing one layer of any version back into the working
// document. The layer (a group with all it holds) is copied from the
// version as a new layer just above the working document's layer of the
// same key (inside that layer's group when it is in one), or on top of the
// stack when the working document no longer has it, named
// "{name} ({short id})", with fresh identifiers and fresh file names.
// Everything else in the working document stays as it is on disk, unsaved
// work included: only layers are added.
//
// The version is rebuilt only as far as the layer needs (its maindoc.xml and
// the layer's own files). The working document is rewritten through its
// temporary sibling like every rewrite (a symbolic link stays a link); every
// refusal comes before anything is written. Adds a "restore-layer" line to
// "ops.log"; the store is otherwise only read.
// Errors: NoSuchCommit, AmbiguousCommit, FileNotTracked, LayerRestoreFailed
// (a key that names no single layer of the version, a mask, a document that
// cannot take the layer), CorruptKra, UnsafePath, IoAt / PermissionDenied,
// and the store's errors. The caller holds RepoLock.
#pragma once

#include <string>
#include <string_view>

#include "repo/repo.hpp"

namespace lom::restore_layer {

struct Restored {
  std::string commit;    // the version the layer came from (full id)
  std::string key;       // the layer's key in that version
  std::string from;      // its name there
  std::string name;      // its name in the working document
  std::string uuid;      // its new identifier (empty when it has none)
  std::string above;     // key of the working layer it was put above; empty: on top of the stack
  std::string parent;    // key of the group it was put in; empty: at top level
  size_t layers = 0;     // layers it brought (1, or a group with what it holds)
  std::string document;  // the working document's path in the folder
};

// Brings the layer `key` (a key as `layers` lists it: uuid, or name for
// layers without one) of version `commit` back into the working document.
Result<Restored> restore(Repo& repo, std::string_view commit, const std::string& key);

// "{name} ({first 7 characters of the id})".
std::string restored_name(std::string_view name, std::string_view commit);

}  // namespace lom::restore_layer
