// error: the one error type of the library.
//
// `LomError` is a closed set of variants; each renders to one line of
// user-facing text (`message()`), which the command line prints verbatim.
// The messages are part of the external interface: keep them exact,
// including the typographic dash and arrow. Each variant also leaves the
// process under a stable name (the error document's "kind"), from the same
// table as its message, so that a front end switches on the kind and never
// on the wording.
//
// `io_at` is the only way a file-system failure becomes an error: a
// permission failure becomes `PermissionDenied`, everything else `IoAt`.
// Pure values; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace lom {

enum class ErrorKind {
  NotTrackedYet,
  HistoryUnreachable,
  CorruptKra,
  MalformedTileBlock,
  MissingObject,
  CorruptIndex,
  CorruptObject,
  PermissionDenied,
  FileNotTracked,
  NothingToCommit,
  NoSuchCommit,
  UnsavedChanges,
  StashConflict,
  NoSuchStash,
  StashMergeFailed,
  LayerRestoreFailed,
  PartialSaveFailed,
  NoSuchBranch,
  BranchExists,
  InvalidBranchName,
  UnsafePath,
  RepositoryBusy,
  HistoryDamaged,
  IoAt,
  Io,
  AlreadyTracked,
  AmbiguousCommit,
  OutputRefused,
  NoVersionsYet,
  NoPicture,
  NoSuchRemote,
  RemoteSetting,
  RemoteUnreachable,
  RemoteRefused,
  RemoteDamaged,
  RemoteMoved,
  HistoriesDiverged,
  UncommittedWork,
  RemoteLost,
  UnrelatedHistory,
  NothingCommitted,
  BadArguments,
  UnknownCommand,
  Internal,
};

// One row of the error table: the kind, the name it leaves the process
// under (never renamed: front ends switch on it) and its message pattern,
// where {0} is the error's text and {1} the system's description of an I/O
// failure.
struct ErrorSpec {
  ErrorKind kind;
  std::string_view name;
  std::string_view pattern;
};

// Every kind, in declaration order.
std::span<const ErrorSpec> error_table();
// The stable name of a kind ("RemoteMoved").
std::string_view kind_name(ErrorKind kind);

class [[nodiscard]] LomError {
 public:
  // Variant with a text (or path-as-text) payload; for IoAt the io text is separate.
  LomError(ErrorKind kind, std::string text = {}, std::string io_text = {})
      : kind_(kind), text_(std::move(text)), io_(std::move(io_text)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The rendered message, exactly as the user sees it.
  std::string message() const;

  // Named constructors for the variants with a payload.
  static LomError not_tracked_yet(const std::filesystem::path& doc);
  static LomError history_unreachable(const std::filesystem::path& root);
  static LomError corrupt_kra(std::string t) { return {ErrorKind::CorruptKra, std::move(t)}; }
  static LomError malformed_tiles(std::string t) { return {ErrorKind::MalformedTileBlock, std::move(t)}; }
  static LomError missing_object(std::string t) { return {ErrorKind::MissingObject, std::move(t)}; }
  static LomError corrupt_index(std::string t) { return {ErrorKind::CorruptIndex, std::move(t)}; }
  static LomError corrupt_object(std::string t) { return {ErrorKind::CorruptObject, std::move(t)}; }
  static LomError file_not_tracked(std::string t) { return {ErrorKind::FileNotTracked, std::move(t)}; }
  static LomError nothing_to_commit() { return {ErrorKind::NothingToCommit}; }
  static LomError no_such_commit(std::string t) { return {ErrorKind::NoSuchCommit, std::move(t)}; }
  static LomError unsaved_changes() { return {ErrorKind::UnsavedChanges}; }
  static LomError partial_save_failed(std::string t) { return {ErrorKind::PartialSaveFailed, std::move(t)}; }
  static LomError no_such_branch(std::string t) { return {ErrorKind::NoSuchBranch, std::move(t)}; }
  static LomError branch_exists(std::string t) { return {ErrorKind::BranchExists, std::move(t)}; }
  static LomError invalid_branch_name(std::string t) { return {ErrorKind::InvalidBranchName, std::move(t)}; }
  static LomError unsafe_path(std::string t) { return {ErrorKind::UnsafePath, std::move(t)}; }
  static LomError busy(std::string t) { return {ErrorKind::RepositoryBusy, std::move(t)}; }
  static LomError history_damaged(std::string t) { return {ErrorKind::HistoryDamaged, std::move(t)}; }
  static LomError already_tracked(std::string t) { return {ErrorKind::AlreadyTracked, std::move(t)}; }
  static LomError ambiguous_commit(std::string t) { return {ErrorKind::AmbiguousCommit, std::move(t)}; }
  static LomError output_refused(std::string t) { return {ErrorKind::OutputRefused, std::move(t)}; }
  // The current branch has no versions; `t` says what that prevents.
  static LomError no_versions_yet(std::string t) { return {ErrorKind::NoVersionsYet, std::move(t)}; }
  static LomError no_picture(std::string t) { return {ErrorKind::NoPicture, std::move(t)}; }
  static LomError no_such_remote(std::string t) { return {ErrorKind::NoSuchRemote, std::move(t)}; }
  static LomError remote_setting(std::string t) { return {ErrorKind::RemoteSetting, std::move(t)}; }
  static LomError remote_unreachable(std::string t) { return {ErrorKind::RemoteUnreachable, std::move(t)}; }
  static LomError remote_refused(std::string t) { return {ErrorKind::RemoteRefused, std::move(t)}; }
  static LomError remote_damaged(std::string t) { return {ErrorKind::RemoteDamaged, std::move(t)}; }
  static LomError remote_moved(std::string t) { return {ErrorKind::RemoteMoved, std::move(t)}; }
  static LomError histories_diverged(std::string t) { return {ErrorKind::HistoriesDiverged, std::move(t)}; }
  static LomError uncommitted_work(std::string t) { return {ErrorKind::UncommittedWork, std::move(t)}; }
  // A remote branch went back past a version no branch of this store holds.
  static LomError remote_lost(std::string t) { return {ErrorKind::RemoteLost, std::move(t)}; }
  // A remote branch shares no version with the document's history.
  static LomError unrelated_history(std::string t) { return {ErrorKind::UnrelatedHistory, std::move(t)}; }
  // The current branch has no version to throw changes back to.
  static LomError nothing_committed() { return {ErrorKind::NothingCommitted}; }
  // A command line that cannot be run as given; `t` is the whole message.
  static LomError bad_arguments(std::string t) { return {ErrorKind::BadArguments, std::move(t)}; }
  // `t`: the name given, and the nearest command when one is a slip away.
  static LomError unknown_command(std::string t) { return {ErrorKind::UnknownCommand, std::move(t)}; }
  static LomError internal(std::string t) { return {ErrorKind::Internal, std::move(t)}; }
  // An I/O failure with no path at hand: the system's description of errno `err`.
  static LomError io(int err);
  // An I/O-kind failure from a codec or stream, with its own text.
  static LomError io_text(std::string t) { return {ErrorKind::Io, {}, std::move(t)}; }

 private:
  ErrorKind kind_;
  std::string text_;
  std::string io_;
};

template <class T>
using Result = std::expected<T, LomError>;
using Status = std::expected<void, LomError>;

// The one constructor for file-system failures: EACCES/EPERM give
// PermissionDenied (no system text), anything else IoAt "{path}: {system text} (os error N)".
LomError io_at(const std::filesystem::path& path, int err);
// The platform's description of an errno, in the " (os error N)" form.
std::string os_error_text(int err);
// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace lom
