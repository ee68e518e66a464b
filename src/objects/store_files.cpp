/*
 * Builds every store file and folder name from its parts, and reads names back into kinds by
 * folder alone; nothing here opens a file. The same ".tmp" suffix means an object temporary in a
 * loose folder but a pack temporary in the pack folder.
 */
#include "objects/store_files.hpp"

#include <fmt/format.h>

#include "objects/hash.hpp"

namespace lom::store_files {

namespace {

// "{stem}.{ext}" with a non-empty stem: the name's last dot is not its first character.
bool has_ext(std::string_view name, std::string_view ext) {
  // The last dot counts, so "a.b.pack" has extension "pack", while ".pack" (dot at 0) has none.
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == ext;
}

}  // namespace

std::filesystem::path pack_dir(const std::filesystem::path& objects_dir) { return objects_dir / kPacks; }

std::string pack_file(std::string_view id) { return fmt::format("{}.pack", id); }

std::string pack_temp(std::string_view id) { return fmt::format("{}.tmp", id); }

std::filesystem::path loose_path(const std::filesystem::path& objects_dir, std::string_view object_name) {
  // A name shorter than two characters makes its own folder name.
  return objects_dir / std::string(object_name.substr(0, 2)) / std::string(object_name);
}

std::string temp_of(std::string_view name) { return fmt::format("{}.tmp", name); }

std::string process_temp_of(std::string_view name, int64_t pid) { return fmt::format("{}.{}.tmp", name, pid); }

std::filesystem::path shard_file(const std::filesystem::path& chains_dir, std::string_view shard) {
  return chains_dir / (hash_text(shard).substr(0, 16) + ".bin");
}

std::string set_aside_shard(std::string_view name, std::string_view time) {
  return fmt::format("{}.corrupt-{}", name, time);
}

std::string set_aside_log(std::string_view time) { return fmt::format("{}.{}.bak", kCommitsLog, time); }

std::string recovered_file(std::string_view time, std::string_view file_name, unsigned n) {
  // Both 0 and 1 give the plain form; n = 2 gives "2-{time}-{file name}".
  if (n <= 1) return fmt::format("{}-{}", time, file_name);
  return fmt::format("{}-{}-{}", n, time, file_name);
}

FileKind file_kind(Folder folder, std::string_view name, std::string_view loose_folder) {
  switch (folder) {
    case Folder::Loose:
      // An object name in the wrong two-letter folder is Other.
      if (is_object_name(name) && name.starts_with(loose_folder)) return FileKind::Object;
      if (name.ends_with(".tmp") && is_object_name(name.substr(0, name.size() - 4))) return FileKind::ObjectTemp;
      return FileKind::Other;
    case Folder::Packs:
      // has_ext has confirmed the ".tmp" ending, so the four-byte cut is in range; only a stem
      // that makes an object name with ".full" counts.
      if (has_ext(name, "tmp") && is_object_name(fmt::format("{}.full", name.substr(0, name.size() - 4)))) {
        return FileKind::PackTemp;
      }
      if (has_ext(name, "pack")) return FileKind::Pack;
      return FileKind::Other;
    case Folder::Chains:
      if (has_ext(name, "bin")) return FileKind::Shard;
      // Checked after Shard, so this needs text after ".bin".
      if (name.find(".bin.corrupt-") != std::string_view::npos) return FileKind::SetAsideShard;
      return FileKind::Other;
  }
  // Reached only for a value outside the enumerators.
  return FileKind::Other;
}

}  // namespace lom::store_files
