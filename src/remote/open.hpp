// open: the transport for a remote's place, a folder or an S3 bucket.
#pragma once

#include <memory>

#include "remote/transport.hpp"

namespace lom::remote {

// Opens a transport. A folder remote whose folder is missing is created
// when `for_writing` and its parent exists; otherwise RemoteUnreachable.
// An S3 remote finds its credentials now (see credentials.hpp).
Result<std::unique_ptr<Transport>> open(const Location& where, bool for_writing);

}  // namespace lom::remote
