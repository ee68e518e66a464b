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

#ifdef __cplusplus
}
#endif

#endif
