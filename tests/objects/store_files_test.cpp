// The names of the store's files, and their reading back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objects/hash.hpp"
#include "objects/store_files.hpp"

namespace {

using namespace lom;
using store_files::FileKind;
using store_files::Folder;

// The naming helpers and file_kind sit together so that each name a writer makes is the one check
// and gc recognise. The first block pins each writer's output, and the table then feeds names from
// those same writers back through file_kind.
TEST(StoreFiles, NamesAreMadeAndReadBackInOnePlace) {
  // id is 64 'a' characters and base is 63 'b' characters ending in "0", so patch_name(id, base)
  // joins two different 64-character names.
  const std::string id = std::string(64, 'a'), base = std::string(63, 'b') + "0";
  EXPECT_EQ(store_files::pack_file(id), id + ".pack");
  EXPECT_EQ(store_files::pack_temp(id), id + ".tmp");
  EXPECT_EQ(store_files::temp_of("tip.cache"), "tip.cache.tmp");
  EXPECT_EQ(store_files::process_temp_of("worktree.json", 42), "worktree.json.42.tmp");
  EXPECT_EQ(store_files::set_aside_shard("0123456789abcdef.bin", "2024-03-02T09-05-03Z"),
            "0123456789abcdef.bin.corrupt-2024-03-02T09-05-03Z");
  EXPECT_EQ(store_files::set_aside_log("2024-03-02T09-05-03Z"), "commits.log.2024-03-02T09-05-03Z.bak");
  EXPECT_EQ(store_files::recovered_file("T", "art.kra"), "T-art.kra");
  EXPECT_EQ(store_files::recovered_file("T", "art.kra", 3), "3-T-art.kra");
  EXPECT_EQ(store_files::loose_path("/o", "abcdef.full"), std::filesystem::path("/o/ab/abcdef.full"));
  EXPECT_EQ(store_files::shard_file("/c", "a.kra"), std::filesystem::path("/c") / (hash_text("a.kra").substr(0, 16) + ".bin"));

  // Every name a store folder may hold, as check and gc read it.
  struct C {
    Folder folder;
    std::string name;
    FileKind want;
  };
  // full and patch come from the functions that name loose objects, so the table tests exactly the
  // shapes those functions write.
  const std::string full = full_name(id), patch = patch_name(id, base);
  const std::vector<C> cases = {
      {Folder::Loose, full, FileKind::Object},
      {Folder::Loose, patch, FileKind::Object},
      {Folder::Loose, store_files::temp_of(full), FileKind::ObjectTemp},
      {Folder::Loose, store_files::temp_of(patch), FileKind::ObjectTemp},
      {Folder::Loose, full_name(base), FileKind::Other},  // not in its two-letter folder
      {Folder::Loose, id + ".tmp", FileKind::Other},
      {Folder::Loose, "notes.txt", FileKind::Other},
      {Folder::Packs, store_files::pack_file(id), FileKind::Pack},
      {Folder::Packs, "half.pack", FileKind::Pack},
      {Folder::Packs, ".pack", FileKind::Other},
      {Folder::Packs, store_files::pack_temp(id), FileKind::PackTemp},
      {Folder::Packs, "half.tmp", FileKind::Other},
      {Folder::Packs, full, FileKind::Other},
      {Folder::Chains, "0123456789abcdef.bin", FileKind::Shard},
      {Folder::Chains, ".bin", FileKind::Other},
      {Folder::Chains, "0123456789abcdef.tmp", FileKind::Other},
      {Folder::Chains, store_files::set_aside_shard("0123456789abcdef.bin", "T"), FileKind::SetAsideShard},
      {Folder::Chains, "other.bin.bak", FileKind::Other},
  };
  for (const C& c : cases) {
    // The third argument is the two-letter folder the name was found in. The folder is "aa", so
    // names built from id match it, while full_name(base) starts with "bb" and is Other despite
    // its valid shape.
    EXPECT_EQ(store_files::file_kind(c.folder, c.name, "aa"), c.want) << c.name;
  }
}

}  // namespace
