#include "base/error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace lom {

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string os_error_text(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

LomError LomError::not_tracked_yet(const std::filesystem::path& doc) {
  return {ErrorKind::NotTrackedYet, path_text(doc)};
}
LomError LomError::history_unreachable(const std::filesystem::path& root) {
  return {ErrorKind::HistoryUnreachable, path_text(root)};
}
LomError LomError::io(int err) { return {ErrorKind::Io, {}, os_error_text(err)}; }

LomError io_at(const std::filesystem::path& path, int err) {
  if (err == EACCES || err == EPERM) return {ErrorKind::PermissionDenied, path_text(path)};
  return {ErrorKind::IoAt, path_text(path), os_error_text(err)};
}

std::string LomError::message() const {
  const std::string& t = text_;
  switch (kind_) {
    case ErrorKind::NotTrackedYet: return "not tracked yet: " + t;
    case ErrorKind::HistoryUnreachable:
      return "history isn't reachable: the version history is kept in " + t +
             ", which isn't available right now";
    case ErrorKind::CorruptKra: return "corrupted or unreadable .kra archive: " + t;
    case ErrorKind::MalformedTileBlock: return "malformed Krita tile block: " + t;
    case ErrorKind::MissingObject: return "stored object missing from objects/: " + t;
    case ErrorKind::CorruptIndex: return "corrupted repository index: " + t;
    case ErrorKind::CorruptObject: return "corrupted stored object: " + t;
    case ErrorKind::PermissionDenied: return "permission denied accessing " + t;
    case ErrorKind::FileNotTracked: return "file not tracked: " + t;
    case ErrorKind::NothingToCommit: return "nothing to commit";
    case ErrorKind::NoSuchCommit: return "no such commit: " + t;
    case ErrorKind::UnsavedChanges:
      return "unsaved changes: save or discard your work before switching branches";
    case ErrorKind::StashConflict:
      return "stash conflict: " + t + " changed since you set this aside \u2014 save or discard first";
    case ErrorKind::NoSuchStash: return "no such stash: " + t;
    case ErrorKind::StashMergeFailed: return "couldn't merge set-aside work: " + t;
    case ErrorKind::LayerRestoreFailed: return "couldn't bring back the layer: " + t;
    case ErrorKind::PartialSaveFailed: return "couldn't save just those layers: " + t;
    case ErrorKind::NoSuchBranch: return "no such branch: " + t;
    case ErrorKind::BranchExists: return "branch already exists: " + t;
    case ErrorKind::InvalidBranchName: return "invalid branch name: " + t;
    case ErrorKind::UnsafePath: return "unsafe path outside the repository: " + t;
    case ErrorKind::RepositoryBusy: return "repository is busy (locked by another process): " + t;
    case ErrorKind::HistoryDamaged:
      return "version history is damaged: " + t +
             ". Run Check for problems (Settings \u2192 Storage) to see what's wrong";
    case ErrorKind::IoAt: return t + ": " + io_;
    case ErrorKind::Io: return io_;
    case ErrorKind::AlreadyTracked: return "already tracked: " + t;
    case ErrorKind::AmbiguousCommit: return "ambiguous commit id: " + t;
    case ErrorKind::OutputRefused: return "won't write there: " + t;
    case ErrorKind::NoVersionsYet: return "this branch has no versions yet \u2014 " + t;
    case ErrorKind::NoPicture: return "no picture to show: " + t;
    case ErrorKind::NoSuchRemote: return "no such remote: " + t;
    case ErrorKind::RemoteSetting: return "can't use the remote: " + t;
    case ErrorKind::RemoteUnreachable: return "remote isn't reachable: " + t;
    case ErrorKind::RemoteRefused: return "the remote refused: " + t;
    case ErrorKind::RemoteDamaged: return "the remote's history is damaged: " + t;
    case ErrorKind::RemoteMoved: return "remote branch moved since your last fetch; fetch first (" + t + ")";
    case ErrorKind::HistoriesDiverged: return "histories diverged: " + t;
    case ErrorKind::UncommittedWork: return t + " has changes no version holds: commit or set aside your changes first";
    case ErrorKind::RemoteLost: return "the remote lost versions: " + t;
    case ErrorKind::UnrelatedHistory: return "no version in common: " + t;
  }
  return "internal error in lom: unknown error kind";
}

}  // namespace lom
