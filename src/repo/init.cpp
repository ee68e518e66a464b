#include "repo/init.hpp"
#include "base/clock.hpp"
#include "base/try.hpp"
#include "objects/store_files.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace lom::init {

Result<InitResult> init_store(const fs::path& doc) {
  std::string name = doc.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(LomError::unsafe_path(path_text(doc)));
  if (!is_valid_utf8(name)) return std::unexpected(LomError::unsafe_path(path_text(doc)));
  if (auto root = custom_store_root()) {
    struct stat st {};
    if (::stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(LomError::history_unreachable(*root));
    }
  }
  // The short store name, unless a store there already belongs to another
  // document (names of 6 hex digits collide): then the long one.
  fs::path store = store_dir_for(doc);
  if (is_regular(store / store_files::kConfig) && !store_belongs_to(store, doc)) store = long_store_dir_for(doc);
  auto taken = [&]() -> Status {
    if (!is_regular(store / store_files::kConfig)) return {};
    if (store_belongs_to(store, doc)) return std::unexpected(LomError::already_tracked(path_text(doc)));
    return std::unexpected(io_at(store, EEXIST));
  };
  LOM_TRY(taken());
  std::error_code ec;
  fs::create_directories(store, ec);
  if (ec) return std::unexpected(io_at(store, ec.value()));
  LOM_TRY_ASSIGN(auto lock, RepoLock::acquire(doc, store, "tracking"));
  // Another process may have finished tracking while we waited for nothing.
  LOM_TRY(taken());

  Config config;
  config.version = 1;
  config.delta_chain_max = kDefaultDeltaChainMax;
  config.tile_size = 64;
  config.tile_pixel_deltas = kDefaultTilePixelDeltas;
  DocMeta meta;
  meta.relpath = name;
  std::string stem = doc.stem().native();
  meta.display_name = stem.empty() ? name : stem;
  meta.created_at = clock::now_iso();
  if (custom_store_root()) meta.folder = store_root_prefix(doc);
  Branches branches;
  branches.current = "main";
  branches.branches["main"] = "";

  // "config.json" marks a store as present, so it is written last: a store
  // interrupted half-way is not taken for a tracked document and init can run again.
  LOM_TRY(write_atomic(store / store_files::kDocMeta, as_bytes(to_json(meta))));
  LOM_TRY(write_atomic(store / store_files::kIndex, as_bytes(to_json(IndexFiles{}))));
  LOM_TRY(write_atomic(store / store_files::kBranches, as_bytes(to_json(branches))));
  LOM_TRY(write_atomic(store / store_files::kCommitsLog, ByteView{}));
  LOM_TRY(write_atomic(store / store_files::kConfig, as_bytes(to_json(config))));
  return InitResult{"main", name, path_text(store)};
}

}  // namespace lom::init
