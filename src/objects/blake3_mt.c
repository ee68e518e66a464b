/* Multi-threaded BLAKE3 update on top of the reference C implementation.
 *
 * The reference code (compiled from the installed package's sources, which
 * this file includes) hashes a large update as one subtree split in two
 * halves, recursively. This variant runs the two halves of large subtrees
 * through a caller-supplied fork-join function (the worker pool), which is
 * the parallelism the reference code leaves room for. Digests are the
 * standard BLAKE3 digests. */
#include "blake3.c"

#include "blake3_mt.h"

/* Subtrees at least this long are split across the pool. */
#define LOM_MT_MIN_SUBTREE (128 * 1024)

/* Arguments for one half of a split subtree, passed to `join` through a void pointer; `n_out`
   receives how many chaining values that half wrote to `out`. */
typedef struct {
  const uint8_t *input;
  size_t input_len;
  const uint32_t *key;
  uint64_t chunk_counter;
  uint8_t flags;
  uint8_t *out;
  size_t n_out;
  lom_join_fn join;
  void *join_ctx;
} lom_subtree_job;

/* Declared ahead because `mt_run_job` and this function call each other: each half run on the pool
   can split again. */
static size_t mt_compress_subtree_wide(const uint8_t *input, size_t input_len,
                                       const uint32_t key[8],
                                       uint64_t chunk_counter, uint8_t flags,
                                       uint8_t *out, lom_join_fn join,
                                       void *join_ctx);

/* Adapts a job to the `void (*)(void *)` shape `join` expects, and stores the half's
   chaining-value count where the caller reads it after the join. */
static void mt_run_job(void *p) {
  lom_subtree_job *j = (lom_subtree_job *)p;
  j->n_out = mt_compress_subtree_wide(j->input, j->input_len, j->key,
                                      j->chunk_counter, j->flags, j->out,
                                      j->join, j->join_ctx);
}

/* Follows the reference `blake3_compress_subtree_wide` step for step, so the chaining values come
   out identical. The only difference is that large left halves are handed to `join` instead of
   being hashed one after the other. */
static size_t mt_compress_subtree_wide(const uint8_t *input, size_t input_len,
                                       const uint32_t key[8],
                                       uint64_t chunk_counter, uint8_t flags,
                                       uint8_t *out, lom_join_fn join,
                                       void *join_ctx) {
  /* Small enough for one SIMD batch: the chunks are compressed directly, giving one chaining value
     per chunk. */
  if (input_len <= blake3_simd_degree() * BLAKE3_CHUNK_LEN) {
    return compress_chunks_parallel(input, input_len, key, chunk_counter, flags,
                                    out);
  }
  size_t left_input_len = left_len(input_len);
  size_t right_input_len = input_len - left_input_len;
  const uint8_t *right_input = &input[left_input_len];
  /* The left half is a whole number of chunks, so the right half's counter moves on by that many
     chunks. For 5 chunks (5120 bytes), the left takes 4096 bytes and the right starts at
     chunk_counter + 4. */
  uint64_t right_chunk_counter =
      chunk_counter + (uint64_t)(left_input_len / BLAKE3_CHUNK_LEN);

  uint8_t cv_array[2 * MAX_SIMD_DEGREE_OR_2 * BLAKE3_OUT_LEN];
  size_t degree = blake3_simd_degree();
  /* With degree 1, a left half of more than one chunk still yields two values, so the right half's
     values must start after two slots. */
  if (left_input_len > BLAKE3_CHUNK_LEN && degree == 1) {
    degree = 2;
  }
  uint8_t *right_cvs = &cv_array[degree * BLAKE3_OUT_LEN];

  size_t left_n, right_n;
  /* `l` and `r` live on this frame; that works because `join` returns only after both halves are
     done. Each half carries `join`, so it may split again. Below 128 KiB, the serial reference
     routine runs. */
  if (join != NULL && left_input_len >= LOM_MT_MIN_SUBTREE) {
    lom_subtree_job l = {input, left_input_len, key, chunk_counter, flags,
                         cv_array, 0, join, join_ctx};
    lom_subtree_job r = {right_input, right_input_len, key, right_chunk_counter,
                         flags, right_cvs, 0, join, join_ctx};
    join(join_ctx, mt_run_job, &l, mt_run_job, &r);
    left_n = l.n_out;
    right_n = r.n_out;
  } else {
    left_n = blake3_compress_subtree_wide(input, left_input_len, key,
                                          chunk_counter, flags, cv_array);
    right_n = blake3_compress_subtree_wide(right_input, right_input_len, key,
                                           right_chunk_counter, flags,
                                           right_cvs);
  }
  /* The left half gave a single value, so there are exactly two in total. They are returned
     unmerged, because the caller needs two values to stay above the root. */
  if (left_n == 1) {
    memcpy(out, cv_array, 2 * BLAKE3_OUT_LEN);
    return 2;
  }
  /* Otherwise adjacent pairs become parent nodes, which leaves about half as many chaining values. */
  size_t num_chaining_values = left_n + right_n;
  return compress_parents_parallel(cv_array, num_chaining_values, key, flags,
                                   out);
}

/* Reduces the wide result level by level until two chaining values remain, the root's children.
   The hasher pushes them itself, so the root flag is never applied here. */
static void mt_compress_subtree_to_parent_node(
    const uint8_t *input, size_t input_len, const uint32_t key[8],
    uint64_t chunk_counter, uint8_t flags, uint8_t out[2 * BLAKE3_OUT_LEN],
    lom_join_fn join, void *join_ctx) {
  uint8_t cv_array[MAX_SIMD_DEGREE_OR_2 * BLAKE3_OUT_LEN];
  size_t num_cvs = mt_compress_subtree_wide(input, input_len, key,
                                            chunk_counter, flags, cv_array,
                                            join, join_ctx);
  uint8_t out_array[MAX_SIMD_DEGREE_OR_2 * BLAKE3_OUT_LEN / 2];
  while (num_cvs > 2 && num_cvs <= MAX_SIMD_DEGREE_OR_2) {
    num_cvs =
        compress_parents_parallel(cv_array, num_cvs, key, flags, out_array);
    memcpy(cv_array, out_array, num_cvs * BLAKE3_OUT_LEN);
  }
  memcpy(out, cv_array, 2 * BLAKE3_OUT_LEN);
}

/* Gives the same result as `blake3_hasher_update`. It first completes a partial chunk, then hashes
   the largest aligned power-of-two subtrees, then buffers the tail. */
void lom_blake3_hasher_update_mt(blake3_hasher *self, const void *input,
                                 size_t input_len, lom_join_fn join,
                                 void *join_ctx) {
  if (input_len == 0) {
    return;
  }
  const uint8_t *input_bytes = (const uint8_t *)input;
  /* The buffered chunk is finalized only when more input follows, because the hasher's last chunk
     must stay in `self->chunk` for finalization. */
  if (chunk_state_len(&self->chunk) > 0) {
    size_t take = BLAKE3_CHUNK_LEN - chunk_state_len(&self->chunk);
    if (take > input_len) {
      take = input_len;
    }
    chunk_state_update(&self->chunk, input_bytes, take);
    input_bytes += take;
    input_len -= take;
    if (input_len > 0) {
      output_t output = chunk_state_output(&self->chunk);
      uint8_t chunk_cv[32];
      output_chaining_value(&output, chunk_cv);
      hasher_push_cv(self, chunk_cv, self->chunk.chunk_counter);
      chunk_state_reset(&self->chunk, self->key, self->chunk.chunk_counter + 1);
    } else {
      return;
    }
  }
  /* Strictly greater, so that between one byte and a whole chunk are always left for
     `self->chunk`. */
  while (input_len > BLAKE3_CHUNK_LEN) {
    size_t subtree_len = round_down_to_power_of_2(input_len);
    uint64_t count_so_far = self->chunk.chunk_counter * BLAKE3_CHUNK_LEN;
    /* Halves the subtree until the bytes already hashed are a multiple of it. Example: at counter
       2 (2048 bytes) with 10000 bytes of input, 8192 and 4096 fail and 2048 fits. */
    while ((((uint64_t)(subtree_len - 1)) & count_so_far) != 0) {
      subtree_len /= 2;
    }
    uint64_t subtree_chunks = subtree_len / BLAKE3_CHUNK_LEN;
    /* Since counts are multiples of 1024, this case is exactly one chunk. It gets its own chunk
       state, so `self->chunk`'s flags and key are reused without disturbing it. */
    if (subtree_len <= BLAKE3_CHUNK_LEN) {
      blake3_chunk_state chunk_state;
      chunk_state_init(&chunk_state, self->key, self->chunk.flags);
      chunk_state.chunk_counter = self->chunk.chunk_counter;
      chunk_state_update(&chunk_state, input_bytes, subtree_len);
      output_t output = chunk_state_output(&chunk_state);
      uint8_t cv[BLAKE3_OUT_LEN];
      output_chaining_value(&output, cv);
      hasher_push_cv(self, cv, chunk_state.chunk_counter);
    } else {
      uint8_t cv_pair[2 * BLAKE3_OUT_LEN];
      mt_compress_subtree_to_parent_node(input_bytes, subtree_len, self->key,
                                         self->chunk.chunk_counter,
                                         self->chunk.flags, cv_pair, join,
                                         join_ctx);
      /* The right child begins half the subtree's chunks later; `hasher_push_cv` uses these
         counters to merge the stack. */
      hasher_push_cv(self, cv_pair, self->chunk.chunk_counter);
      hasher_push_cv(self, &cv_pair[BLAKE3_OUT_LEN],
                     self->chunk.chunk_counter + (subtree_chunks / 2));
    }
    self->chunk.chunk_counter += subtree_chunks;
    input_bytes += subtree_len;
    input_len -= subtree_len;
  }
  /* Merges the finished subtrees on the stack, now that the counter stands past them. */
  if (input_len > 0) {
    chunk_state_update(&self->chunk, input_bytes, input_len);
    hasher_merge_cv_stack(self, self->chunk.chunk_counter);
  }
}

/* Uses the plain-hash key (IV) and flags 0, serially. The result depends only on the bytes and
   their position, so it can be computed in advance and pushed later. */
void lom_blake3_subtree_cvs(const void *input, size_t input_len,
                            uint64_t chunk_counter,
                            uint8_t out[2 * BLAKE3_OUT_LEN]) {
  compress_subtree_to_parent_node((const uint8_t *)input, input_len, IV,
                                  chunk_counter, 0, out);
}

int lom_blake3_hasher_push_subtree(blake3_hasher *self,
                                   const uint8_t cvs[2 * BLAKE3_OUT_LEN],
                                   size_t input_len) {
  const uint64_t chunks = input_len / BLAKE3_CHUNK_LEN;
  /* Refused when there is a partial chunk, any flags or a non-IV key, input that is not whole
     chunks, a chunk count that is not a power of two of at least 2, or a misaligned counter.
     Example: a 4-chunk subtree is refused at counter 6; at counter 8 it pushes values at chunks 8
     and 10 and leaves the counter at 12. */
  if (chunk_state_len(&self->chunk) > 0 || self->chunk.flags != 0 ||
      chunks < 2 || (chunks & (chunks - 1)) != 0 ||
      input_len % BLAKE3_CHUNK_LEN != 0 ||
      self->chunk.chunk_counter % chunks != 0 ||
      memcmp(self->key, IV, sizeof IV) != 0) {
    return 0;
  }
  uint8_t cv[BLAKE3_OUT_LEN];
  memcpy(cv, cvs, BLAKE3_OUT_LEN);
  hasher_push_cv(self, cv, self->chunk.chunk_counter);
  memcpy(cv, &cvs[BLAKE3_OUT_LEN], BLAKE3_OUT_LEN);
  hasher_push_cv(self, cv, self->chunk.chunk_counter + chunks / 2);
  self->chunk.chunk_counter += chunks;
  return 1;
}
