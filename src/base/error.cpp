/*
 * Turns failures into LomError values and renders them through one compile-time table, indexed by
 * ErrorKind. The named constructors and io_at reduce paths to UTF-8 text with path_text, and
 * system error numbers to "description (os error N)" with os_error_text. Row k of the table must
 * describe kind k, which a static_assert checks when the code is built, so kind_name and message()
 * index the table directly without searching it. message() fills the row's pattern with the
 * error's text as {0} and its io text as {1}.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace lom {

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string os_error_text(int err) {
  char buf[256];
  // This is the strerror_r form that returns a pointer, which may point into buf or to a static
  // message, so msg is read rather than buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  // For ENOENT on Linux this gives the system's description followed by " (os error 2)".
  return fmt::format("{} (os error {})", msg, err);
}

LomError LomError::not_tracked_yet(const std::filesystem::path& doc) {
  return {ErrorKind::NotTrackedYet, path_text(doc)};
}
LomError LomError::history_unreachable(const std::filesystem::path& root) {
  return {ErrorKind::HistoryUnreachable, path_text(root)};
}
// Io keeps its text empty: its pattern "{1}" shows only the system description.
LomError LomError::io(int err) { return {ErrorKind::Io, {}, os_error_text(err)}; }

LomError io_at(const std::filesystem::path& path, int err) {
  // Permission failures carry no system text, because the PermissionDenied pattern uses only {0},
  // the path.
  if (err == EACCES || err == EPERM) return {ErrorKind::PermissionDenied, path_text(path)};
  // With the IoAt pattern "{0}: {1}", a missing file renders as "<path>: <description> (os error
  // 2)".
  return {ErrorKind::IoAt, path_text(path), os_error_text(err)};
}

namespace {

// The messages, in declaration order: {0} is the text, {1} the system's
// description of an I/O failure.
constexpr ErrorSpec kTable[] = {
    {ErrorKind::NotTrackedYet, "NotTrackedYet", "not tracked yet: {0}"},
    {ErrorKind::HistoryUnreachable, "HistoryUnreachable",
     "history isn't reachable: the version history is kept in {0}, which isn't available right now"},
    {ErrorKind::CorruptKra, "CorruptKra", "corrupted or unreadable .kra archive: {0}"},
    {ErrorKind::MalformedTileBlock, "MalformedTileBlock", "malformed Krita tile block: {0}"},
    {ErrorKind::MissingObject, "MissingObject", "stored object missing from objects/: {0}"},
    {ErrorKind::CorruptIndex, "CorruptIndex", "corrupted repository index: {0}"},
    {ErrorKind::CorruptObject, "CorruptObject", "corrupted stored object: {0}"},
    {ErrorKind::PermissionDenied, "PermissionDenied", "permission denied accessing {0}"},
    {ErrorKind::FileNotTracked, "FileNotTracked", "file not tracked: {0}"},
    {ErrorKind::NothingToCommit, "NothingToCommit", "nothing to commit"},
    {ErrorKind::NoSuchCommit, "NoSuchCommit", "no such commit: {0}"},
    {ErrorKind::UnsavedChanges, "UnsavedChanges",
     "unsaved changes: save or discard your work before switching branches"},
    {ErrorKind::StashConflict, "StashConflict",
     "stash conflict: {0} changed since you set this aside \u2014 save or discard first"},
    {ErrorKind::NoSuchStash, "NoSuchStash", "no such stash: {0}"},
    {ErrorKind::StashMergeFailed, "StashMergeFailed", "couldn't merge set-aside work: {0}"},
    {ErrorKind::LayerRestoreFailed, "LayerRestoreFailed", "couldn't bring back the layer: {0}"},
    {ErrorKind::PartialSaveFailed, "PartialSaveFailed", "couldn't save just those layers: {0}"},
    {ErrorKind::NoSuchBranch, "NoSuchBranch", "no such branch: {0}"},
    {ErrorKind::BranchExists, "BranchExists", "branch already exists: {0}"},
    {ErrorKind::InvalidBranchName, "InvalidBranchName", "invalid branch name: {0}"},
    {ErrorKind::UnsafePath, "UnsafePath", "unsafe path outside the repository: {0}"},
    {ErrorKind::RepositoryBusy, "RepositoryBusy", "repository is busy (locked by another process): {0}"},
    {ErrorKind::HistoryDamaged, "HistoryDamaged",
     "version history is damaged: {0}. Run Check for problems (Settings \u2192 Storage) to see what's wrong"},
    {ErrorKind::IoAt, "IoAt", "{0}: {1}"},
    {ErrorKind::Io, "Io", "{1}"},
    {ErrorKind::AlreadyTracked, "AlreadyTracked", "already tracked: {0}"},
    {ErrorKind::AmbiguousCommit, "AmbiguousCommit", "ambiguous commit id: {0}"},
    {ErrorKind::OutputRefused, "OutputRefused", "won't write there: {0}"},
    {ErrorKind::NoVersionsYet, "NoVersionsYet", "this branch has no versions yet \u2014 {0}"},
    {ErrorKind::NoPicture, "NoPicture", "no picture to show: {0}"},
    {ErrorKind::NoSuchRemote, "NoSuchRemote", "no such remote: {0}"},
    {ErrorKind::RemoteSetting, "RemoteSetting", "can't use the remote: {0}"},
    {ErrorKind::RemoteUnreachable, "RemoteUnreachable", "remote isn't reachable: {0}"},
    {ErrorKind::RemoteRefused, "RemoteRefused", "the remote refused: {0}"},
    {ErrorKind::RemoteDamaged, "RemoteDamaged", "the remote's history is damaged: {0}"},
    {ErrorKind::RemoteMoved, "RemoteMoved", "remote branch moved since your last fetch; fetch first ({0})"},
    {ErrorKind::HistoriesDiverged, "HistoriesDiverged", "histories diverged: {0}"},
    {ErrorKind::UncommittedWork, "UncommittedWork",
     "{0} has changes no version holds: commit or set aside your changes first"},
    {ErrorKind::RemoteLost, "RemoteLost", "the remote lost versions: {0}"},
    {ErrorKind::UnrelatedHistory, "UnrelatedHistory", "no version in common: {0}"},
    {ErrorKind::NothingCommitted, "NothingCommitted", "nothing committed yet \u2014 no version to revert to"},
    {ErrorKind::BadArguments, "BadArguments", "{0}"},
    {ErrorKind::UnknownCommand, "UnknownCommand", "unknown command: {0}"},
    {ErrorKind::Internal, "Internal", "internal error in lom: {0}"},
};

// Row i must carry kind i, and the row count must be Internal + 1, so a reordered, skipped or
// extra row fails the build instead of giving a wrong message.
constexpr bool in_declaration_order() {
  for (size_t i = 0; i < std::size(kTable); ++i) {
    if (static_cast<size_t>(kTable[i].kind) != i) return false;
  }
  return static_cast<size_t>(ErrorKind::Internal) + 1 == std::size(kTable);
}
static_assert(in_declaration_order(), "one row per error kind, in declaration order");

}  // namespace

// The span views static storage and stays valid for the life of the program.
std::span<const ErrorSpec> error_table() { return kTable; }

// The index is not range-checked: kind must be a declared enumerator, and the static_assert
// guarantees there is a row for each of them.
std::string_view kind_name(ErrorKind kind) { return kTable[static_cast<size_t>(kind)].name; }

std::string LomError::message() const {
  // fmt::runtime is needed because the pattern is chosen at run time. Both arguments are always
  // passed and fmt ignores the ones a pattern leaves out, so nothing_to_commit() renders as just
  // "nothing to commit".
  return fmt::format(fmt::runtime(kTable[static_cast<size_t>(kind_)].pattern), text_, io_);
}

}  // namespace lom
