// buffers: the kept large buffers, under one lock.
#include "base/buffers.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace lom::buffers {

namespace {

constexpr size_t kMaxKept = 3;
constexpr size_t kMaxKeptBytes = size_t{256} << 20;

struct Kept {
  std::mutex mu;
  size_t scopes = 0;
  std::vector<Bytes> bufs;

  size_t bytes() const {
    size_t sum = 0;
    for (const auto& b : bufs) sum += b.capacity();
    return sum;
  }
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

Bytes take(size_t n) {
  Bytes out;
  if (n >= kLarge) {
    Kept& k = kept();
    std::vector<Bytes> dropped;  // freed outside the lock
    {
      std::lock_guard lk(k.mu);
      auto best = k.bufs.end();
      for (auto it = k.bufs.begin(); it != k.bufs.end(); ++it) {
        if (it->capacity() >= n && (best == k.bufs.end() || it->capacity() < best->capacity())) best = it;
      }
      if (best != k.bufs.end()) {
        out = std::move(*best);
        k.bufs.erase(best);
      } else if (!k.bufs.empty()) {
        // None is large enough: the largest goes, as this one takes its place.
        auto largest = std::max_element(k.bufs.begin(), k.bufs.end(),
                                        [](const Bytes& a, const Bytes& b) { return a.capacity() < b.capacity(); });
        dropped.push_back(std::move(*largest));
        k.bufs.erase(largest);
      }
    }
    // A new buffer gets some room beyond the request: the blocks of one
    // document differ in size by a few percent, and the next may be larger.
    if (out.capacity() < n) out.reserve(k.scopes > 0 ? n + n / 8 : n);
  }
  // Bytes the buffer already holds are not zeroed again.
  out.resize(n);
  return out;
}

void give(Bytes& b) {
  Bytes mine = std::move(b);
  b = Bytes();
  if (mine.capacity() < kLarge) return;
  Kept& k = kept();
  std::lock_guard lk(k.mu);
  if (k.scopes == 0 || k.bufs.size() >= kMaxKept || k.bytes() + mine.capacity() > kMaxKeptBytes) return;
  k.bufs.push_back(std::move(mine));
}

Reuse::Reuse() {
  Kept& k = kept();
  std::lock_guard lk(k.mu);
  ++k.scopes;
}

Reuse::~Reuse() {
  Kept& k = kept();
  std::vector<Bytes> freed;
  {
    std::lock_guard lk(k.mu);
    if (--k.scopes == 0) freed.swap(k.bufs);
  }
}

}  // namespace lom::buffers
