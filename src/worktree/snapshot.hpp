// snapshot: one version of the document opened for looking at it — a
// committed version (its manifest and the store) or the working file (its
// archive, read in place) — with its layer tree and its archive entries.
//
// Reading only: nothing is written, no lock is needed. A committed
// version's entries are the manifest's; the working file's are its ZIP
// directory, and their bytes are read with positioned reads on demand.
// Errors: CorruptKra (archive, "maindoc.xml": "maindoc.xml: {why}"), CorruptIndex (manifest),
// IoAt / PermissionDenied (the working file), and the store's errors.
// `bytes` and the tile readers may run on pool threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kra/kra.hpp"
#include "kra/maindoc.hpp"
#include "kra/zip.hpp"
#include "repo/repo.hpp"

namespace lom::snapshot {

enum class Source { Absent, Committed, Working };

// One archive entry (directories are not listed).
struct Entry {
  std::string path;
  const kra::KraEntry* manifest = nullptr;  // committed versions
  kra::ZipEntryInfo info;                   // working file
  uint64_t data_offset = 0;                 // working file: start of the compressed data
};

class Snapshot {
 public:
  // The committed version of `doc` whose manifest id is `manifest_id`.
  static Result<std::unique_ptr<Snapshot>> committed(Repo& repo, std::string doc, std::string manifest_id);
  // The working file of `doc` at `file` (opened read-only until destruction).
  static Result<std::unique_ptr<Snapshot>> working(Repo& repo, std::string doc, const fs::path& file);
  // A version without the document (nothing committed yet, or deleted).
  static std::unique_ptr<Snapshot> absent(Repo& repo, std::string doc);

  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  Source source() const { return source_; }
  bool present() const { return source_ != Source::Absent; }
  const std::string& doc() const { return doc_; }
  Repo& repo() const { return *repo_; }
  // Its "maindoc.xml", which has an image (present versions only).
  const maindoc::Maindoc& maindoc() const { return maindoc_; }
  const maindoc::Image& image() const { return *maindoc_.image; }
  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* find(std::string_view path) const;

  // The entry's content: decoded from the working file, or rebuilt from the
  // store (whole entries only; a committed layer block is read tile by tile).
  Result<Bytes> bytes(const Entry& e) const;

 private:
  Snapshot(Repo& repo, std::string doc, Source source) : repo_(&repo), doc_(std::move(doc)), source_(source) {}

  Repo* repo_;
  std::string doc_;
  Source source_;
  maindoc::Maindoc maindoc_;
  std::vector<Entry> entries_;
  std::shared_ptr<const kra::KraManifest> manifest_;
  Fd fd_;                              // the working file
  std::optional<kra::ZipReader> zip_;  // reads fd_, so goes first
};

}  // namespace lom::snapshot
