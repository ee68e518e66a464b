/*
 * Picks the transport by the location's kind: a Folder location goes to open_folder with the
 * writing flag, and any other kind goes to open_s3.
 */
#include "remote/open.hpp"

#include "remote/folder.hpp"
#include "remote/s3.hpp"

namespace lom::remote {

Result<std::unique_ptr<Transport>> open(const Location& where, bool for_writing) {
  if (where.kind == Location::Kind::Folder) return open_folder(where.folder, for_writing);
  return open_s3(where);
}

}  // namespace lom::remote
