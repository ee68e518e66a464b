/*
 * check_repository ignores its arguments and always returns an I/O error.
 */
#include "check.hpp"

namespace lom {

Result<commands::CheckReport> check_repository(Repo&, bool) {
  return std::unexpected(LomError::io_text("\"check\" is not available in this version of lom"));
}

}  // namespace lom
