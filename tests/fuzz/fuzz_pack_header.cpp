// Pack header reader over an in-memory file: any bytes either give a
// header whose entries lie after the index, or are rejected.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "objects/pack.hpp"
#include "base/durable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("pack", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (lom::write_all_fd(fd, data, size) != 0) std::abort();
  auto entries = lom::pack_header(fd);
  ::close(fd);
  if (entries) {
    for (const auto& e : *entries) {
      if (e.offset < 17 || e.length > UINT32_MAX) std::abort();
    }
  }
  return 0;
}
