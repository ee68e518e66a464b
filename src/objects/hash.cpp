#include "objects/hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "objects/blake3_mt.h"
#include "base/cpu.hpp"
#include "base/durable.hpp"

namespace lom {

namespace {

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

std::string Hasher::finish_hex() {
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&s_->h, out, BLAKE3_OUT_LEN);
  return to_hex(out);
}

std::string to_hex(ByteView digest) {
  static constexpr char kHex[] = "0123456789abcdef";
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

Result<std::string> hash_fd(int fd, const std::filesystem::path& path, progress::Step* step) {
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
  if (key.size() > 3 && key.starts_with("kra:") && key.substr(4).find(":tile:") != std::string_view::npos) {
    return std::string(key.substr(0, key.rfind(':')));
  }
  return doc_shard_of(key);
}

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
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool is_object_name(std::string_view name) {
  if (name.size() == 64 + 5 && name.ends_with(".full")) return is_id(name.substr(0, 64));
  return name.size() == 64 + 1 + 64 + 6 && name[64] == '.' && name.ends_with(".patch") && is_id(name.substr(0, 64)) &&
         is_id(name.substr(65, 64));
}

}  // namespace lom
