/*
 * Computes BLAKE3 content identifiers for buffers and files, writes digests as lowercase hex,
 * checks object names and maps stream keys to shard names. `Hasher` wraps one BLAKE3 state, and
 * every hashing path here feeds it and ends in `finish_hex`. `hash_fd` has two paths. When idle
 * workers exist and the caller is not one, it reads 4 MiB at a time while the workers compute 1
 * MiB subtree chaining values, which the hasher folds in in file order. Otherwise it streams the
 * file through one 16 MiB buffer. Both paths give the same digest.
 */
#include "objects/hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>

#include "objects/blake3_mt.h"
#include "base/cpu.hpp"
#include "base/durable.hpp"
#include "base/try.hpp"

namespace lom {

namespace {

// Fork-join callback for the multi-threaded BLAKE3 update: it runs both halves through
// `cpu::join`; the first argument is the context pointer, passed as nullptr and unused.
void pool_join(void*, void (*a)(void*), void* actx, void (*b)(void*), void* bctx) {
  cpu::join([&] { a(actx); }, [&] { b(bctx); });
}

}  // namespace

struct Hasher::State {
  blake3_hasher h;
};

Hasher::Hasher() : s_(std::make_unique<State>()) { blake3_hasher_init(&s_->h); }
Hasher::~Hasher() = default;

void Hasher::update(ByteView data, bool multi_threaded) {
  if (multi_threaded) {
    lom_blake3_hasher_update_mt(&s_->h, data.data(), data.size(), pool_join, nullptr);
  } else {
    blake3_hasher_update(&s_->h, data.data(), data.size());
  }
}

bool Hasher::add_subtree(const uint8_t* cvs, size_t len) {
  return lom_blake3_hasher_push_subtree(&s_->h, cvs, len) != 0;
}

std::string Hasher::finish_hex() {
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&s_->h, out, BLAKE3_OUT_LEN);
  return to_hex(out);
}

std::string to_hex(ByteView digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two characters, high nibble first; for example 0xA5 gives "a5".
  std::string s(digest.size() * 2, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    s[2 * i] = kHex[digest[i] >> 4];
    s[2 * i + 1] = kHex[digest[i] & 15];
  }
  return s;
}

std::string hash_bytes_with(ByteView data, bool multi_threaded) {
  Hasher h;
  h.update(data, multi_threaded);
  return h.finish_hex();
}

std::string hash_bytes(ByteView data) {
  return hash_bytes_with(data, data.size() >= kParallelHashMin && cpu::on_pool_thread());
}

namespace {

// Reads up to n bytes at `at` into dst; how many (fewer only at the end).
Result<size_t> read_at(int fd, const std::filesystem::path& path, uint8_t* dst, size_t n, off_t at) {
  size_t filled = 0;
  // Loops because pread may return fewer bytes than asked. EINTR retries the same position, and a
  // zero return (end of file) ends the read short.
  while (filled < n) {
    ssize_t r = ::pread(fd, dst + filled, n - filled, at + static_cast<off_t>(filled));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_at(path, errno));
    }
    if (r == 0) break;
    filled += static_cast<size_t>(r);
  }
  return filled;
}

// hash_fd with idle workers: the file is read a few MiB at a time, and the
// whole 1 MiB subtrees of each read are hashed by the idle workers while
// the next is read; the hasher takes their chaining values in order.
Result<std::string> hash_fd_ahead(int fd, const std::filesystem::path& path, progress::Step* step) {
  constexpr size_t kPiece = 1u << 20;  // a subtree of 1024 chunks
  constexpr size_t kRead = 4 * kPiece;
  using Cvs = std::array<uint8_t, 2 * BLAKE3_OUT_LEN>;
  struct Offered {
    std::shared_ptr<Bytes> buf;
    size_t filled = 0;
    cpu::Ahead<Cvs> pieces;
  };
  Hasher h;
  std::deque<Offered> offered;
  // Hashes the oldest read. Its buffer is not read into again: an idle
  // worker may still be on one of its pieces, and holds it until it ends.
  auto take = [&]() {
    Offered o = std::move(offered.front());
    offered.pop_front();
    const std::vector<Cvs> cvs = o.pieces.take_all();
    for (size_t k = 0; k < cvs.size(); ++k) {
      // `add_subtree` refuses when the hasher is not at that subtree's start; the piece's bytes
      // are then hashed directly, which gives the same digest.
      if (!h.add_subtree(cvs[k].data(), kPiece)) h.update(ByteView(o.buf->data() + k * kPiece, kPiece), false);
    }
    // Bytes past the last whole piece go in directly; for example, a 2.5 MiB final read yields 2
    // pieces and a 0.5 MiB update.
    const size_t rest = cvs.size() * kPiece;
    h.update(ByteView(o.buf->data() + rest, o.filled - rest), false);
  };
  off_t at = 0;
  for (bool eof = false; !eof;) {
    auto buf = std::make_shared<Bytes>(kRead);
    LOM_TRY_ASSIGN(const size_t filled, read_at(fd, path, buf->data(), kRead, at));
    eof = filled < kRead;
    // Every read but the last is full, so `at` is a multiple of 4 MiB and splits evenly into 1 KiB
    // chunks; at 8 MiB the first chunk is 8192. BLAKE3 needs this counter to place each subtree.
    const uint64_t first_chunk = static_cast<uint64_t>(at) / BLAKE3_CHUNK_LEN;
    at += static_cast<off_t>(filled);
    if (step) step->add(filled);
    const size_t pieces = filled / kPiece;
    cpu::Ahead<Cvs> ahead(pieces, [data = std::shared_ptr<const Bytes>(buf), first_chunk](size_t k) {
      Cvs c;
      lom_blake3_subtree_cvs(data->data() + k * kPiece, kPiece, first_chunk + k * (kPiece / BLAKE3_CHUNK_LEN), c.data());
      return c;
    });
    offered.push_back(Offered{std::move(buf), filled, std::move(ahead)});
    // Keeps one read in flight: the previous read is hashed only after the next is offered, so
    // workers compute its pieces while this thread reads.
    if (offered.size() > 1) take();
  }
  while (!offered.empty()) take();
  return h.finish_hex();
}

}  // namespace

Result<std::string> hash_fd(int fd, const std::filesystem::path& path, progress::Step* step) {
  if (cpu::idle_workers() > 0 && !cpu::on_idle_worker()) return hash_fd_ahead(fd, path, step);
  constexpr size_t kBuf = 16u << 20;
  Bytes buf(kBuf);
  Hasher h;
  const bool mt = cpu::on_pool_thread();
  off_t at = 0;
  for (;;) {
    size_t filled = 0;
    bool eof = false;
    while (filled < kBuf) {
      ssize_t n = ::pread(fd, buf.data() + filled, kBuf - filled, at);
      if (n < 0) return std::unexpected(io_at(path, errno));
      // A zero return means end of file. The partly filled buffer is still hashed before the loop
      // exits.
      if (n == 0) {
        eof = true;
        break;
      }
      filled += static_cast<size_t>(n);
      at += n;
    }
    h.update(ByteView(buf.data(), filled), mt);
    if (step) step->add(filled);
    if (eof) break;
  }
  return h.finish_hex();
}

Result<std::string> hash_file(const std::filesystem::path& path, progress::Step* step) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return std::unexpected(io_at(path, errno));
  return hash_fd(fd.get(), path, step);
}

std::string shard_of(std::string_view key) {
  // For a tile key the shard is the key without its last ':' segment; for example "kra:a:tile:3"
  // gives "kra:a:tile".
  if (key.size() > 3 && key.starts_with("kra:") && key.substr(4).find(":tile:") != std::string_view::npos) {
    return std::string(key.substr(0, key.rfind(':')));
  }
  return doc_shard_of(key);
}

// Keys without "kra:" are their own shard. Otherwise "kra:" is dropped, along with everything from
// the first ":tile:" or ":entry:", or a trailing ":manifest"; for example "kra:a:manifest" gives
// "a".
std::string doc_shard_of(std::string_view key) {
  if (!key.starts_with("kra:")) return std::string(key);
  std::string_view rest = key.substr(4);
  if (auto p = rest.find(":tile:"); p != std::string_view::npos) return std::string(rest.substr(0, p));
  if (auto p = rest.find(":entry:"); p != std::string_view::npos) return std::string(rest.substr(0, p));
  if (rest.size() > 8 && rest.ends_with(":manifest")) return std::string(rest.substr(0, rest.size() - 9));
  return std::string(rest);
}

namespace {

bool is_id(std::string_view s) {
  // Exactly 64 characters from 0-9 and a-f; uppercase hex is rejected.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool is_object_name(std::string_view name) {
  // 69 is 64 hex characters plus ".full"; 135 is two ids joined by '.' plus ".patch".
  if (name.size() == 64 + 5 && name.ends_with(".full")) return is_id(name.substr(0, 64));
  return name.size() == 64 + 1 + 64 + 6 && name[64] == '.' && name.ends_with(".patch") && is_id(name.substr(0, 64)) &&
         is_id(name.substr(65, 64));
}

}  // namespace lom
