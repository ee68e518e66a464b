// ops_log: the audit trail of operations that overwrite working files.
//
// Owns "ops.log" in the store: one compact JSON object per line with the
// keys "tsMs", "op", "branch", "tipBefore", "tipAfter", "detail". Before an
// entry is added to a log of 2 MiB or more, its older half is dropped
// (rewritten through a synced temporary). The caller holds RepoLock.
// Errors: IoAt / PermissionDenied.
#pragma once

#include <optional>
#include <string>

#include "repo/repo.hpp"

namespace lom::ops_log {

inline constexpr uint64_t kRotateAt = 2097152;

Status append(const Repo& repo, std::string_view op, const std::optional<std::string>& tip_before,
              const std::optional<std::string>& tip_after, const std::optional<std::string>& detail);

}  // namespace lom::ops_log
