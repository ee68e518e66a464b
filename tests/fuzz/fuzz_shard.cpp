// Chain shard decoder: any bytes either decode or are rejected; what
// decodes encodes back to a shard that decodes to the same chains.
#include <cstdint>
#include <cstdlib>

#include "objects/chains.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto chains = lom::decode_chains({data, size});
  if (!chains) return 0;
  auto again = lom::encode_chains(*chains);
  if (!again || lom::decode_chains(*again) != chains) std::abort();
  return 0;
}
