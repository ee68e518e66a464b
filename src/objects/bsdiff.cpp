// codec (bsdiff): the BSDIFF40 encoder and the patch applier.
//
// Patch layout: "BSDIFF40", then three sign-magnitude little-endian int64s
// (compressed control length, compressed diff length, new size), then the
// control, diff and extra blocks, each one bzip2 stream. A control entry is
// (bytes added from the diff block, bytes copied from the extra block, seek
// in the old data).
//
// Encoding, for old data below 256 KiB: a suffix array over the old data
// (libdivsufsort) narrowed by a two-byte bucket table, then the classic
// scan: look for the longest match at each position, keep following the
// current alignment while it scores as well, and when a better alignment
// appears extend the previous match forwards and the new one backwards as
// long as at least half the bytes agree. From 256 KiB on the suffix array
// (4 bytes of index per old byte, and most of the time) gives way to a hash
// index of every 16th old position's 32-byte window: bytes still agreeing
// at the current alignment are skipped at memcmp speed, other positions
// are looked up with a rolling hash, and matches of a window or more are
// closed with the same extensions. On manifests (records reordered one by
// one or in blocks, a few changed) its patches are 1-9% larger than the
// suffix array's, made in a third to a sixth of the time. Manifests are
// searched by the record matcher instead: the same index over only the
// windows that end a record ('}'), looked up once per record end of the
// new data; on a resaved manifest its patches are within 0.1% of the
// suffix array's, made in a sixth to a ninth of the time. New data above
// 512 KiB is searched in consecutive 512 KiB chunks on the worker pool;
// chunk results are joined in order.
//
// Applying treats the patch as hostile: every length and seek is checked
// before use, the output grows only as blocks actually decode (never from
// the claimed size alone), and every block must end exactly where the
// patch ends its use of it.
#include <bzlib.h>
#include <divsufsort.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "base/cpu.hpp"
#include "base/try.hpp"
#include "objects/codec.hpp"

namespace lom::codec {

namespace {

constexpr char kMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
constexpr size_t kHeader = 32;
constexpr int64_t kMaxNewSize = int64_t{1} << 31;
constexpr size_t kChunk = 524288;
constexpr int kBzLevel = 6;
// Old data from this size on is indexed by sampled hashes rather than a suffix array.
constexpr size_t kHashFrom = 262144;
// Where a record ends, for the record matcher.
constexpr uint8_t kRecordEnd = '}';

LomError patch_error(std::string_view what) { return LomError::io_text(fmt::format("bsdiff patch: {}", what)); }

void put_i64(uint8_t* b, int64_t x) {
  uint64_t mag = x < 0 ? uint64_t{0} - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(mag >> (8 * i));
  if (x < 0) b[7] |= 0x80;
}

int64_t get_i64(const uint8_t* b) {
  uint64_t mag = 0;
  for (int i = 7; i >= 0; --i) mag = (mag << 8) | (i == 7 ? (b[i] & 0x7f) : b[i]);
  int64_t v = static_cast<int64_t>(mag);  // < 2^63
  return (b[7] & 0x80) ? -v : v;
}

// Number of equal leading bytes of a and b, looking at most n bytes.
inline size_t match_len(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + static_cast<size_t>(__builtin_ctzll(x ^ y) >> 3);
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Number of equal bytes of a and b going backwards from a[-1] and b[-1], looking at most n bytes.
inline size_t match_len_back(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a - i - 8, 8);
    std::memcpy(&y, b - i - 8, 8);
    if (x != y) return i + static_cast<size_t>(__builtin_clzll(x ^ y) >> 3);
    i += 8;
  }
  while (i < n && a[-1 - static_cast<int64_t>(i)] == b[-1 - static_cast<int64_t>(i)]) ++i;
  return i;
}

// Number of positions i < n with a[i] == b[i], eight bytes at a time.
inline int64_t count_equal(const uint8_t* a, const uint8_t* b, int64_t n) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full, kHigh = 0x8080808080808080ull;
  int64_t eq = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    uint64_t d = x ^ y;
    uint64_t nonzero = (((d & kLow7) + kLow7) | d) & kHigh;
    eq += 8 - static_cast<int64_t>(((nonzero >> 7) * 0x0101010101010101ull) >> 56);
  }
  for (; i < n; ++i) eq += a[i] == b[i];
  return eq;
}

// Suffix array of the old data plus the SA range of every two-byte prefix.
class SuffixIndex {
 public:
  explicit SuffixIndex(ByteView old) : old_(old), n_(static_cast<int64_t>(old.size())) {
    if (n_ == 0) return;
    sa_ = std::make_unique_for_overwrite<saidx_t[]>(old.size());
    divsufsort(old.data(), sa_.get(), static_cast<saidx_t>(n_));
    // Counts of two-byte prefixes; the one-byte suffix at the end sorts
    // first among the suffixes starting with its byte.
    std::vector<uint32_t> cnt(65536, 0);
    for (int64_t i = 0; i + 1 < n_; ++i) ++cnt[(old[i] << 8) | old[i + 1]];
    start_.assign(65536, 0);
    count_ = std::move(cnt);
    uint32_t pos = 0;
    for (int b0 = 0; b0 < 256; ++b0) {
      group_[b0] = pos;
      if (old[n_ - 1] == b0) ++pos;
      for (int b1 = 0; b1 < 256; ++b1) {
        start_[(b0 << 8) | b1] = pos;
        pos += count_[(b0 << 8) | b1];
      }
      group_end_[b0] = pos;
    }
  }

  // Longest match of p[0, m) in the old data: (length, old position).
  std::pair<int64_t, int64_t> search(const uint8_t* p, int64_t m) const {
    if (n_ == 0 || m == 0) return {0, 0};
    const int b0 = p[0];
    if (group_[b0] == group_end_[b0]) return {0, 0};
    if (m == 1) return {1, sa_[group_[b0]]};
    const int key = (b0 << 8) | p[1];
    const uint32_t c = count_[key];
    if (c == 0) return {1, sa_[group_[b0]]};
    int64_t lo = start_[key];
    int64_t hi = lo + c - 1;
    int64_t llcp = lcp_from(sa_[lo], p, m, 2);
    if (lo == hi) return {llcp, sa_[lo]};
    int64_t rlcp = lcp_from(sa_[hi], p, m, 2);
    while (hi - lo > 1) {
      int64_t mid = lo + (hi - lo) / 2;
      int64_t s = sa_[mid];
      int64_t k = std::min(llcp, rlcp);
      int64_t lim = std::min(n_ - s, m);
      int64_t l = k + static_cast<int64_t>(match_len(old_.data() + s + k, p + k, static_cast<size_t>(lim - k)));
      bool less = (l == lim) ? (n_ - s < m) : (old_[s + l] < p[l]);
      if (less) {
        lo = mid;
        llcp = l;
      } else {
        hi = mid;
        rlcp = l;
      }
    }
    if (llcp > rlcp) return {llcp, sa_[lo]};
    return {rlcp, sa_[hi]};
  }

 private:
  int64_t lcp_from(int64_t s, const uint8_t* p, int64_t m, int64_t k) const {
    int64_t lim = std::min(n_ - s, m);
    if (lim <= k) return lim;
    return k + static_cast<int64_t>(match_len(old_.data() + s + k, p + k, static_cast<size_t>(lim - k)));
  }

  ByteView old_;
  int64_t n_;
  std::unique_ptr<saidx_t[]> sa_;
  std::vector<uint32_t> start_;
  std::vector<uint32_t> count_;
  std::array<uint32_t, 256> group_{};
  std::array<uint32_t, 256> group_end_{};
};

// One control entry before the seeks are known: lenf bytes of new data at
// new_start are stored as differences against old data at old_start, then
// extra bytes follow verbatim.
struct Segment {
  int64_t old_start;
  int64_t lenf;
  int64_t extra;
};

struct ChunkOut {
  std::vector<Segment> segs;
  Bytes diff;
  Bytes extra;
};

// Closes the segment that started at (lastscan, lastpos) now that the next
// match starts at (scan, pos), or the range ends at scan == ce: extends the
// previous match forwards and the next one backwards while at least half the
// bytes agree, splits any overlap at its best point, and appends the control
// entry, diff bytes and extra bytes. Returns how far the next match reaches
// back (lenb). With a `giveup` above 0, the backward extension stops once
// its score has fallen that far below its best. (The forward one never
// does: the previous alignment may agree again after a long rewritten run,
// with no match in between to close the segment.)
int64_t emit_segment(ChunkOut& out, ByteView old, ByteView nw, int64_t lastscan, int64_t lastpos, int64_t scan,
                     int64_t pos, int64_t ce, int64_t giveup) {
  const int64_t kNever = std::numeric_limits<int64_t>::max() / 4;
  if (giveup <= 0) giveup = kNever;
  const uint8_t* o = old.data();
  const uint8_t* n = nw.data();
  const int64_t oldsize = static_cast<int64_t>(old.size());
  // Extend the previous match forwards while at least half the bytes agree.
  int64_t lenf = 0;
  {
    int64_t s = 0, best = 0;
    const int64_t limit = std::min(scan - lastscan, oldsize - lastpos);
    for (int64_t i = 0; i < limit;) {
      // A run of k agreeing bytes raises s * 2 - i by one per byte: take it whole.
      int64_t k = static_cast<int64_t>(match_len(o + lastpos + i, n + lastscan + i, static_cast<size_t>(limit - i)));
      if (k > 0) {
        int64_t v = s * 2 - i;
        s += k;
        i += k;
        if (v + k > best * 2 - lenf) {
          best = s;
          lenf = i;
        }
        continue;
      }
      ++i;
      if (s * 2 - i > best * 2 - lenf) {
        best = s;
        lenf = i;
      }
    }
  }
  // Extend the new match backwards the same way.
  int64_t lenb = 0;
  if (scan < ce) {
    int64_t s = 0, best = 0;
    const int64_t limit = std::min(scan - lastscan, pos);
    for (int64_t i = 0; i < limit;) {
      // As forwards: a run of agreeing bytes is taken whole, and only its end can be a new best.
      int64_t k = static_cast<int64_t>(match_len_back(o + pos - i, n + scan - i, static_cast<size_t>(limit - i)));
      if (k > 0) {
        s += k;
        i += k;
        if (s * 2 - i > best * 2 - lenb) {
          best = s;
          lenb = i;
        }
        continue;
      }
      ++i;
      if ((best * 2 - lenb) - (s * 2 - i) > giveup) break;
    }
  }
  // Where the two extensions overlap, split at the best point.
  if (lastscan + lenf > scan - lenb) {
    int64_t overlap = (lastscan + lenf) - (scan - lenb);
    int64_t s = 0, best = 0, lens = 0;
    for (int64_t i = 0; i < overlap; ++i) {
      if (n[lastscan + lenf - overlap + i] == o[lastpos + lenf - overlap + i]) ++s;
      if (n[scan - lenb + i] == o[pos - lenb + i]) --s;
      if (s > best) {
        best = s;
        lens = i + 1;
      }
    }
    lenf += lens - overlap;
    lenb -= lens;
  }

  const int64_t extra = (scan - lenb) - (lastscan + lenf);
  size_t d0 = out.diff.size();
  out.diff.resize(d0 + static_cast<size_t>(lenf));
  uint8_t* __restrict d = out.diff.data() + d0;
  const uint8_t* __restrict a = n + lastscan;
  const uint8_t* __restrict b = o + lastpos;
  for (int64_t i = 0; i < lenf; ++i) d[i] = static_cast<uint8_t>(a[i] - b[i]);
  out.extra.insert(out.extra.end(), n + lastscan + lenf, n + lastscan + lenf + extra);
  out.segs.push_back({lastpos, lenf, extra});

  return lenb;
}

// The match scan over new[cs, ce).
ChunkOut scan_chunk(const SuffixIndex& index, ByteView old, ByteView nw, int64_t cs, int64_t ce) {
  ChunkOut out;
  const uint8_t* o = old.data();
  const uint8_t* n = nw.data();
  const int64_t oldsize = static_cast<int64_t>(old.size());
  auto same_at = [&](int64_t newpos, int64_t offset) {
    int64_t op = newpos + offset;
    return op >= 0 && op < oldsize && o[op] == n[newpos];
  };

  int64_t scan = cs, len = 0, pos = 0;
  // A chunk starts aligned with the same position of the old data (as the
  // whole input starts at 0 against 0), so content that did not move costs
  // nothing at the chunk's start either.
  int64_t lastscan = cs, lastpos = std::min(cs, oldsize), lastoffset = lastpos - cs;
  while (scan < ce) {
    int64_t oldscore = 0;
    scan += len;
    int64_t scsc = scan;
    for (; scan < ce; ++scan) {
      auto [l, p] = index.search(n + scan, ce - scan);
      len = l;
      pos = p;
      if (scsc < scan + len) {
        // Bytes of new[scsc, scan + len) that agree with the old data at the current alignment.
        int64_t lo = std::max(scsc, -lastoffset), hi = std::min(scan + len, oldsize - lastoffset);
        if (lo < hi) oldscore += count_equal(o + lo + lastoffset, n + lo, hi - lo);
        scsc = scan + len;
      }
      if ((len == oldscore && len != 0) || len > oldscore + 8) break;
      if (same_at(scan, lastoffset)) --oldscore;
    }
    if (len == oldscore && scan != ce) continue;

    const int64_t lenb = emit_segment(out, old, nw, lastscan, lastpos, scan, pos, ce, 0);
    lastscan = scan - lenb;
    lastpos = pos - lenb;
    lastoffset = pos - scan;
  }
  return out;
}

// Sampled hash index of the old data: the hash of the kWindow bytes at every
// kStride-th position, in an open-addressed table of twice as many slots.
// Memory: 1 to 2 bytes per byte of old data.
class HashIndex {
 public:
  static constexpr int64_t kWindow = 32;
  static constexpr int64_t kStride = 16;
  static constexpr int kMaxSame = 4;

  explicit HashIndex(ByteView old) {
    const int64_t n = static_cast<int64_t>(old.size());
    const int64_t entries = n >= kWindow ? (n - kWindow) / kStride + 1 : 0;
    if (entries == 0) return;
    size_table(static_cast<size_t>(entries));
    // Slots are filled a batch at a time, each batch's slots fetched ahead:
    // the table is larger than the caches, and every insert is a miss.
    constexpr int64_t kBatch = 16;
    uint64_t hashes[kBatch];
    // A window is two strides: its hash is the first stride's times
    // kBase^kStride plus the second's, so each stride is hashed once.
    static_assert(kWindow == 2 * kStride);
    auto stride_hash = [&](int64_t p) {
      uint64_t h = 0;
      for (int64_t i = 0; i < kStride; ++i) h = h * kBase + old[p + i] + 1;
      return h;
    };
    uint64_t prev = stride_hash(0);
    for (int64_t first = 0; first < entries; first += kBatch) {
      const int64_t count = std::min(kBatch, entries - first);
      for (int64_t k = 0; k < count; ++k) {
        const uint64_t next = stride_hash((first + k + 1) * kStride);
        hashes[k] = mix(prev * kBaseStride + next);
        prev = next;
        __builtin_prefetch(&slots_[slot_of(hashes[k])], 1);
      }
      for (int64_t k = 0; k < count; ++k) insert(hashes[k], (first + k) * kStride);
    }
  }

  // The windows that end at every `anchor` byte of the old data instead:
  // for text made of records (a manifest's tile records each end in '}'),
  // the last kWindow bytes of a record hold what tells it from the others.
  HashIndex(ByteView old, uint8_t anchor) {
    const int64_t n = static_cast<int64_t>(old.size());
    std::vector<int64_t> starts;
    for (int64_t p = kWindow - 1; p < n; ++p) {
      const void* at = std::memchr(old.data() + p, anchor, static_cast<size_t>(n - p));
      if (at == nullptr) break;
      p = static_cast<const uint8_t*>(at) - old.data();
      starts.push_back(p + 1 - kWindow);
    }
    if (starts.empty()) return;
    size_table(starts.size());
    for (int64_t p : starts) insert(mix(raw(old.data() + p)), p);
  }

  // The polynomial hash of the kWindow bytes at p, before mixing; roll()
  // moves it on by one byte, mix() makes the value the table is keyed by.
  static uint64_t raw(const uint8_t* p) {
    uint64_t h = 0;
    for (int64_t i = 0; i < kWindow; ++i) h = h * kBase + p[i] + 1;
    return h;
  }
  static uint64_t roll(uint64_t raw_hash, uint8_t out, uint8_t in) {
    return raw_hash * kBase - (uint64_t{out} + 1) * kBaseW + in + 1;
  }
  static uint64_t mix(uint64_t h) { return (h ^ (h >> 31)) * 0x9e3779b97f4a7c15ull; }

  void prefetch(uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(h)]);
  }

  // Calls f(old position) for each indexed window that may hash to h (the
  // caller compares bytes): at most kMaxSame of them.
  template <class F>
  void for_each(uint64_t h, F&& f) const {
    if (slots_.empty()) return;
    const uint64_t check = h & 0xffffffff00000000ull;
    for (size_t at = slot_of(h);; at = (at + 1) & mask_) {
      const uint64_t s = slots_[at];
      if (s == 0) return;
      if ((s & 0xffffffff00000000ull) == check) f(static_cast<int64_t>(s & 0xffffffffull) - 1);
    }
  }

 private:
  static constexpr uint64_t kBase = 0x100000001b3ull;
  static constexpr uint64_t kBaseW = [] {
    uint64_t b = 1;
    for (int64_t i = 0; i < kWindow; ++i) b *= kBase;
    return b;
  }();
  static constexpr uint64_t kBaseStride = [] {
    uint64_t b = 1;
    for (int64_t i = 0; i < kStride; ++i) b *= kBase;
    return b;
  }();

  size_t slot_of(uint64_t h) const { return static_cast<size_t>((h << 32 | h >> 32) >> shift_) & mask_; }

  // An empty table of at least twice as many slots as `entries`, a power of two.
  void size_table(size_t entries) {
    int bits = 4;
    while ((size_t{1} << bits) < entries * 2) ++bits;
    shift_ = 64 - bits;
    mask_ = (size_t{1} << bits) - 1;
    slots_.assign(size_t{1} << bits, 0);
  }

  // Windows that repeat (a record's fixed text, runs of one byte) keep
  // their first kMaxSame positions.
  void insert(uint64_t h, int64_t p) {
    const uint64_t check = h & 0xffffffff00000000ull;
    int same = 0;
    for (size_t at = slot_of(h);; at = (at + 1) & mask_) {
      uint64_t& s = slots_[at];
      if (s == 0) {
        s = check | static_cast<uint64_t>(p + 1);
        return;
      }
      if ((s & 0xffffffff00000000ull) == check && ++same == kMaxSame) return;
    }
  }

  std::vector<uint64_t> slots_;
  int shift_ = 64;
  size_t mask_ = 0;
};

// In the sampled scans, backward extensions give up 1 KiB of score below
// their best: each then looks at a few KiB before the match instead of the
// whole gap (bytes there that agree at the match's alignment better than at
// the previous one would have been found as a match).
constexpr int64_t kGiveUp = 1024;

// How far new[i..) agrees with the old data at `offset` when a whole window
// there does (both scans skip such runs at memcmp speed); 0 when it does not.
int64_t aligned_run(const uint8_t* o, int64_t oldsize, const uint8_t* n, int64_t i, int64_t ce, int64_t offset) {
  constexpr int64_t W = HashIndex::kWindow;
  const int64_t op = i + offset;
  if (op < 0 || op + W > oldsize || std::memcmp(o + op, n + i, W) != 0) return 0;
  return W + static_cast<int64_t>(match_len(o + op + W, n + i + W, static_cast<size_t>(std::min(oldsize - op, ce - i) - W)));
}

// Whether a match of new[i, i + l) beats the old data at `offset` over the
// same span by more than 8 agreeing bytes.
bool beats_alignment(const uint8_t* o, int64_t oldsize, const uint8_t* n, int64_t i, int64_t l, int64_t offset) {
  const int64_t lo = std::max(i, -offset), hi = std::min(i + l, oldsize - offset);
  const int64_t oldscore = lo < hi ? count_equal(o + lo + offset, n + lo, hi - lo) : 0;
  return l > oldscore + 8;
}

// The match scan over new[cs, ce) with the hash index: bytes that agree with
// the old data at the current alignment for a whole window are skipped at
// memcmp speed; elsewhere every position's window is looked up, and the
// longest candidate becomes the next match when it agrees for at least a
// window and beats the current alignment over its length by more than 8
// bytes. A match that a candidate starting within the next kStride bytes
// outreaches gives way to it (a record's common text matches many places;
// its hash, one). The segments are then closed as in the suffix-array scan.
ChunkOut hash_scan_chunk(const HashIndex& index, ByteView old, ByteView nw, int64_t cs, int64_t ce) {
  constexpr int64_t W = HashIndex::kWindow;
  // Only a match shorter than this looks for a longer one starting just after it.
  constexpr int64_t kLookAheadBelow = 64;
  ChunkOut out;
  const uint8_t* o = old.data();
  const uint8_t* n = nw.data();
  const int64_t oldsize = static_cast<int64_t>(old.size());

  int64_t lastscan = cs, lastpos = std::min(cs, oldsize), lastoffset = lastpos - cs;
  // A candidate alignment that lost against the current one is not tried
  // again before the end of the span it was compared over.
  int64_t lost_offset = std::numeric_limits<int64_t>::min(), lost_end = 0;
  // The longest verified candidate for the window at i, other than at alignment `skip`:
  // (old position, length), length 0 if none.
  auto best_at = [&](int64_t i, uint64_t mixed, int64_t skip) {
    std::pair<int64_t, int64_t> best{0, 0};
    // Candidates are gathered first so that their old bytes load together.
    int64_t cand[8];
    int count = 0;
    index.for_each(mixed, [&](int64_t p) {
      if (count == 8 || p - i == lastoffset || p - i == skip || (p - i == lost_offset && i < lost_end)) return;
      __builtin_prefetch(o + p);
      cand[count++] = p;
    });
    for (int k = 0; k < count; ++k) {
      const int64_t p = cand[k];
      const int64_t l = static_cast<int64_t>(match_len(o + p, n + i, static_cast<size_t>(std::min(oldsize - p, ce - i))));
      if (l >= W && l > best.second) best = {p, l};
    }
    return best;
  };
  // Window hashes are computed kAhead positions before they are looked up,
  // and their slots fetched then: a new record every hundred bytes means a
  // few dozen lookups each, nearly all of them cache misses.
  constexpr int64_t kAhead = 8;
  uint64_t ring[16];
  static_assert(kAhead < 16 && HashIndex::kStride <= 16);
  const int64_t last_window = ce - W;  // the last position with a whole window
  int64_t hashed = 0;                  // hashes are known for positions [.., hashed)
  int64_t run_from = 0;                // where the current run of rolled hashes began
  uint64_t hraw = 0;
  auto restart = [&](int64_t at) { hashed = run_from = at; };
  // The mixed hash of the window at j (j <= last_window; j at most kAhead past the last call's j).
  auto hash_at = [&](int64_t j) {
    const int64_t upto = std::min(j + kAhead, last_window) + 1;
    for (; hashed < upto; ++hashed) {
      hraw = hashed == run_from ? HashIndex::raw(n + hashed) : HashIndex::roll(hraw, n[hashed - 1], n[hashed + W - 1]);
      ring[hashed & 15] = HashIndex::mix(hraw);
      index.prefetch(ring[hashed & 15]);
    }
    return ring[j & 15];
  };
  int64_t i = cs;
  restart(i);
  while (true) {
    int64_t scan = ce, pos = 0, len = 0;
    while (i <= last_window) {
      if (const int64_t run = aligned_run(o, oldsize, n, i, ce, lastoffset); run > 0) {
        i += run;
        restart(i);
        continue;
      }
      auto [p, l] = best_at(i, hash_at(i), lastoffset);
      if (l > 0) {
        if (beats_alignment(o, oldsize, n, i, l, lastoffset)) {
          scan = i;
          pos = p;
          len = l;
          for (int64_t j = i + 1; len < kLookAheadBelow && j < i + HashIndex::kStride && j <= last_window; ++j) {
            // The match's own alignment reaches no further from j.
            auto [pj, lj] = best_at(j, hash_at(j), pos - scan);
            if (lj > 0 && j + lj > scan + len + 8) {
              scan = j;
              pos = pj;
              len = lj;
            }
          }
          break;
        }
        lost_offset = p - i;
        lost_end = i + l;
      }
      ++i;
    }
    const int64_t lenb = emit_segment(out, old, nw, lastscan, lastpos, scan, pos, ce, kGiveUp);
    if (scan >= ce) break;
    lastscan = scan - lenb;
    lastpos = pos - lenb;
    lastoffset = pos - scan;
    i = scan + len;
    restart(i);
  }
  return out;
}

// The match scan over new[cs, ce) for record-shaped text: where the current
// alignment stops agreeing, only the window ending at the next record end is
// looked up (one lookup per record instead of one per byte); a record moved
// whole is found there and then reaches back to its start through the
// segment's backward extension. A candidate becomes the next match as in
// the hash scan.
ChunkOut record_scan_chunk(const HashIndex& index, ByteView old, ByteView nw, int64_t cs, int64_t ce, uint8_t anchor) {
  constexpr int64_t W = HashIndex::kWindow;
  ChunkOut out;
  const uint8_t* o = old.data();
  const uint8_t* n = nw.data();
  const int64_t oldsize = static_cast<int64_t>(old.size());
  int64_t lastscan = cs, lastpos = std::min(cs, oldsize), lastoffset = lastpos - cs;
  int64_t i = cs;
  while (true) {
    int64_t scan = ce, pos = 0, len = 0;
    while (i <= ce - W) {
      if (const int64_t run = aligned_run(o, oldsize, n, i, ce, lastoffset); run > 0) {
        i += run;
        continue;
      }
      // The first window that starts at i or later and ends at an anchor.
      const void* at = std::memchr(n + i + W - 1, anchor, static_cast<size_t>(ce - (i + W - 1)));
      if (at == nullptr) break;
      const int64_t w = static_cast<const uint8_t*>(at) - n - (W - 1);
      int64_t best_p = 0, best_l = 0;
      index.for_each(HashIndex::mix(HashIndex::raw(n + w)), [&](int64_t p) {
        if (p - w == lastoffset) return;
        const int64_t l = static_cast<int64_t>(match_len(o + p, n + w, static_cast<size_t>(std::min(oldsize - p, ce - w))));
        if (l >= W && l > best_l) best_p = p, best_l = l;
      });
      if (best_l > 0 && beats_alignment(o, oldsize, n, w, best_l, lastoffset)) {
        scan = w;
        pos = best_p;
        len = best_l;
        break;
      }
      i = w + 1;
    }
    const int64_t lenb = emit_segment(out, old, nw, lastscan, lastpos, scan, pos, ce, kGiveUp);
    if (scan >= ce) break;
    lastscan = scan - lenb;
    lastpos = pos - lenb;
    lastoffset = pos - scan;
    i = scan + len;
  }
  return out;
}

Result<Bytes> bz2_compress(ByteView data) {
  bz_stream s{};
  if (BZ2_bzCompressInit(&s, kBzLevel, 0, 0) != BZ_OK) return std::unexpected(LomError::io_text("bzip2: cannot start compression"));
  Bytes out(data.size() + data.size() / 100 + 600);
  size_t in_pos = 0, out_pos = 0;
  int r = BZ_RUN_OK;
  while (true) {
    size_t in_n = std::min<size_t>(data.size() - in_pos, UINT_MAX);
    bool last = in_pos + in_n == data.size();
    if (out.size() - out_pos < 65536) out.resize(out.size() * 2 + 65536);
    s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data() + in_pos));
    s.avail_in = static_cast<unsigned>(in_n);
    s.next_out = reinterpret_cast<char*>(out.data() + out_pos);
    s.avail_out = static_cast<unsigned>(std::min<size_t>(out.size() - out_pos, UINT_MAX));
    unsigned avail_in0 = s.avail_in, avail_out0 = s.avail_out;
    r = BZ2_bzCompress(&s, last ? BZ_FINISH : BZ_RUN);
    in_pos += avail_in0 - s.avail_in;
    out_pos += avail_out0 - s.avail_out;
    if (r == BZ_STREAM_END) break;
    if (r != BZ_RUN_OK && r != BZ_FINISH_OK) {
      BZ2_bzCompressEnd(&s);
      return std::unexpected(LomError::io_text(fmt::format("bzip2: compression failed ({})", r)));
    }
  }
  BZ2_bzCompressEnd(&s);
  out.resize(out_pos);
  return out;
}

// Sequential reader of one bzip2 block of a patch.
class BzReader {
 public:
  BzReader(ByteView in, const char* name) : name_(name) {
    if (BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK) ok_ = true;
    s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    s_.avail_in = static_cast<unsigned>(in.size());
  }
  ~BzReader() {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  BzReader(const BzReader&) = delete;
  BzReader& operator=(const BzReader&) = delete;

  // Fills dst with exactly n bytes.
  Status read(uint8_t* dst, size_t n) {
    if (!ok_) return std::unexpected(LomError::io_text("bzip2: cannot start decompression"));
    while (n > 0) {
      if (ended_) return std::unexpected(patch_error(fmt::format("{} block ends early", name_)));
      s_.next_out = reinterpret_cast<char*>(dst);
      s_.avail_out = static_cast<unsigned>(std::min<size_t>(n, UINT_MAX));
      unsigned in0 = s_.avail_in, out0 = s_.avail_out;
      int r = BZ2_bzDecompress(&s_);
      size_t got = out0 - s_.avail_out;
      dst += got;
      n -= got;
      if (r == BZ_STREAM_END) {
        ended_ = true;
      } else if (r != BZ_OK) {
        return std::unexpected(patch_error(fmt::format("{} block is not valid bzip2 data (error {})", name_, r)));
      } else if (got == 0 && in0 == s_.avail_in) {
        return std::unexpected(patch_error(fmt::format("{} block is truncated", name_)));
      }
    }
    return {};
  }

  // The block must decode to nothing more and carry no bytes after its stream.
  Status finish() {
    uint8_t extra = 0;
    if (!ended_) {
      auto r = read(&extra, 1);
      if (r) return std::unexpected(patch_error(fmt::format("{} block holds more data than the patch uses", name_)));
      if (!ended_) return r;
    }
    if (s_.avail_in != 0) return std::unexpected(patch_error(fmt::format("{} block has bytes after its bzip2 stream", name_)));
    return {};
  }

 private:
  bz_stream s_{};
  const char* name_;
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace

Result<Bytes> bsdiff_make(ByteView old_data, ByteView new_data, DiffMatcher matcher) {
  if (old_data.size() >= (size_t{1} << 31)) {
    return std::unexpected(LomError::io_text("bsdiff: the old data must be shorter than 2^31 bytes"));
  }
  const bool records = matcher == DiffMatcher::Records;
  const bool use_hash = matcher == DiffMatcher::Hash || (matcher == DiffMatcher::Auto && old_data.size() >= kHashFrom);
  std::optional<SuffixIndex> sa;
  std::optional<HashIndex> hi;
  if (records) {
    hi.emplace(old_data, kRecordEnd);
  } else if (use_hash) {
    hi.emplace(old_data);
  } else {
    sa.emplace(old_data);
  }
  auto scan = [&](int64_t cs, int64_t ce) {
    if (records) return record_scan_chunk(*hi, old_data, new_data, cs, ce, kRecordEnd);
    return use_hash ? hash_scan_chunk(*hi, old_data, new_data, cs, ce) : scan_chunk(*sa, old_data, new_data, cs, ce);
  };
  const int64_t nsize = static_cast<int64_t>(new_data.size());
  const size_t chunks = new_data.size() <= kChunk ? (new_data.empty() ? 0 : 1) : (new_data.size() + kChunk - 1) / kChunk;
  std::vector<ChunkOut> parts;
  if (chunks == 1) {
    parts.push_back(scan(0, nsize));
  } else if (chunks > 1) {
    LOM_TRY_ASSIGN(auto r, cpu::par_map_n<ChunkOut>(chunks, [&](size_t i) -> Result<ChunkOut> {
      int64_t cs = static_cast<int64_t>(i * kChunk);
      return scan(cs, std::min<int64_t>(cs + kChunk, nsize));
    }));
    parts = std::move(r);
  }

  // Control entries: the seek of each entry leads to the next entry's old start.
  std::vector<const Segment*> segs;
  size_t diff_len = 0, extra_len = 0;
  for (auto& p : parts) {
    for (auto& s : p.segs) {
      // A segment with no bytes only seeks; the previous one's seek goes straight on to the next.
      // The first stays: it carries the seek from old position 0.
      if (s.lenf == 0 && s.extra == 0 && !segs.empty()) continue;
      segs.push_back(&s);
    }
    diff_len += p.diff.size();
    extra_len += p.extra.size();
  }
  Bytes ctrl(segs.size() * 24);
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = *segs[i];
    int64_t seek = i + 1 < segs.size() ? segs[i + 1]->old_start - (s.old_start + s.lenf) : 0;
    put_i64(&ctrl[i * 24], s.lenf);
    put_i64(&ctrl[i * 24 + 8], s.extra);
    put_i64(&ctrl[i * 24 + 16], seek);
  }
  Bytes diff, extra;
  if (parts.size() == 1) {
    diff = std::move(parts[0].diff);
    extra = std::move(parts[0].extra);
  } else {
    diff.reserve(diff_len);
    extra.reserve(extra_len);
    for (auto& p : parts) {
      diff.insert(diff.end(), p.diff.begin(), p.diff.end());
      extra.insert(extra.end(), p.extra.begin(), p.extra.end());
    }
  }
  parts.clear();

  const ByteView blocks[3] = {ctrl, diff, extra};
  LOM_TRY_ASSIGN(auto packed, cpu::par_map_n<Bytes>(3, [&](size_t i) { return bz2_compress(blocks[i]); }));
  auto& z = packed;

  Bytes patch(kHeader + z[0].size() + z[1].size() + z[2].size());
  std::memcpy(patch.data(), kMagic, 8);
  put_i64(&patch[8], static_cast<int64_t>(z[0].size()));
  put_i64(&patch[16], static_cast<int64_t>(z[1].size()));
  put_i64(&patch[24], nsize);
  size_t at = kHeader;
  for (auto& b : z) {
    if (!b.empty()) std::memcpy(&patch[at], b.data(), b.size());
    at += b.size();
  }
  return patch;
}

Result<Bytes> bspatch_apply(ByteView old_data, ByteView patch) {
  if (patch.size() < kHeader) return std::unexpected(patch_error("shorter than its 32-byte header"));
  if (std::memcmp(patch.data(), kMagic, 8) != 0) return std::unexpected(patch_error("missing the BSDIFF40 magic"));
  const int64_t ctrl_len = get_i64(&patch[8]);
  const int64_t diff_len = get_i64(&patch[16]);
  const int64_t new_size = get_i64(&patch[24]);
  const uint64_t body = patch.size() - kHeader;
  if (ctrl_len < 0 || diff_len < 0 || new_size < 0) return std::unexpected(patch_error("negative length in the header"));
  if (static_cast<uint64_t>(ctrl_len) > body || static_cast<uint64_t>(diff_len) > body - static_cast<uint64_t>(ctrl_len)) {
    return std::unexpected(patch_error("blocks run past the end of the patch"));
  }
  if (static_cast<uint64_t>(ctrl_len) > UINT_MAX || static_cast<uint64_t>(diff_len) > UINT_MAX ||
      body - static_cast<uint64_t>(ctrl_len) - static_cast<uint64_t>(diff_len) > UINT_MAX) {
    return std::unexpected(patch_error("block larger than 4 GiB"));
  }
  if (new_size > kMaxNewSize) {
    return std::unexpected(patch_error(fmt::format("claims an implausibly large result ({} bytes)", new_size)));
  }
  const uint8_t* p = patch.data() + kHeader;
  BzReader ctrl({p, static_cast<size_t>(ctrl_len)}, "control");
  BzReader diff({p + ctrl_len, static_cast<size_t>(diff_len)}, "diff");
  BzReader extra({p + ctrl_len + diff_len, static_cast<size_t>(body - ctrl_len - diff_len)}, "extra");

  const int64_t oldsize = static_cast<int64_t>(old_data.size());
  Bytes out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(
      static_cast<uint64_t>(new_size), old_data.size() + 4 * patch.size() + (uint64_t{1} << 20))));
  constexpr int64_t kPiece = int64_t{1} << 20;
  // Appends count bytes from a block, growing the output piece by piece so
  // memory follows what the block really holds.
  auto append = [&](BzReader& r, int64_t count, const uint8_t* add) -> Status {
    while (count > 0) {
      size_t piece = static_cast<size_t>(std::min(count, kPiece));
      size_t at = out.size();
      out.resize(at + piece);
      if (auto s = r.read(out.data() + at, piece); !s) return s;
      if (add != nullptr) {
        uint8_t* d = out.data() + at;
        for (size_t i = 0; i < piece; ++i) d[i] = static_cast<uint8_t>(d[i] + add[i]);
        add += piece;
      }
      count -= static_cast<int64_t>(piece);
    }
    return {};
  };

  int64_t newpos = 0, oldpos = 0;
  while (newpos < new_size) {
    uint8_t buf[24];
    LOM_TRY(ctrl.read(buf, 24));
    const int64_t add = get_i64(buf), copy = get_i64(buf + 8), seek = get_i64(buf + 16);
    if (add < 0 || copy < 0) return std::unexpected(patch_error("negative length in a control entry"));
    if (add > new_size - newpos) return std::unexpected(patch_error("control entry runs past the new size"));
    if (add > 0 && (oldpos > oldsize || add > oldsize - oldpos)) {
      return std::unexpected(patch_error("control entry reads outside the old data"));
    }
    LOM_TRY(append(diff, add, old_data.data() + oldpos));
    newpos += add;
    oldpos += add;
    if (copy > new_size - newpos) return std::unexpected(patch_error("control entry runs past the new size"));
    LOM_TRY(append(extra, copy, nullptr));
    newpos += copy;
    if (seek < -oldpos || seek > oldsize - oldpos) {
      return std::unexpected(patch_error("control entry seeks outside the old data"));
    }
    oldpos += seek;
  }
  for (BzReader* r : {&ctrl, &diff, &extra}) {
    LOM_TRY(r->finish());
  }
  return out;
}

}  // namespace lom::codec
