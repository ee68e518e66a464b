/* Multi-threaded update for the reference BLAKE3 hasher. */
#ifndef LOM_BLAKE3_MT_H
#define LOM_BLAKE3_MT_H

#include <stddef.h>

#include "blake3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs a(actx) and b(bctx), possibly in parallel, and returns when both are done. */
typedef void (*lom_join_fn)(void *ctx, void (*a)(void *), void *actx,
                            void (*b)(void *), void *bctx);

/* Same result as blake3_hasher_update; large subtrees go through `join`. */
void lom_blake3_hasher_update_mt(blake3_hasher *self, const void *input,
                                 size_t input_len, lom_join_fn join,
                                 void *join_ctx);

/* The two chaining values of a subtree of the plain hash (no key): its
   input_len bytes are a power-of-two number of whole chunks, at least two,
   starting at chunk chunk_counter, a multiple of that number. A pure
   function of its arguments. */
void lom_blake3_subtree_cvs(const void *input, size_t input_len,
                            uint64_t chunk_counter,
                            uint8_t out[2 * BLAKE3_OUT_LEN]);

/* Adds such a subtree, as blake3_hasher_update would after hashing its
   bytes: returns 0 and changes nothing unless the hasher (plain, no key)
   stands at a chunk boundary whose counter is a multiple of the subtree's
   chunks. */
int lom_blake3_hasher_push_subtree(blake3_hasher *self,
                                   const uint8_t cvs[2 * BLAKE3_OUT_LEN],
                                   size_t input_len);

#ifdef __cplusplus
}
#endif

#endif
