#include "test_util.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <fstream>
#include <random>
#include <stdexcept>


namespace lom::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lom-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may have removed permissions; give them back so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

Bytes random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return out;
}

Bytes document_like(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto below = [&](uint64_t m) { return rng() % m; };
  std::vector<std::string> words(2000);
  for (auto& w : words) {
    size_t len = 3 + below(9);
    for (size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + below(26)));
  }
  Bytes out;
  out.reserve(n + 4096);
  while (out.size() < n) {
    uint64_t k = below(10);
    if (k < 5) {
      size_t count = 5 + below(35);
      for (size_t i = 0; i < count; ++i) {
        const auto& w = words[below(words.size())];
        out.insert(out.end(), w.begin(), w.end());
        out.push_back(i + 1 == count ? '\n' : ' ');
      }
    } else if (k < 8) {
      size_t count = 16 + below(496);
      for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(rng()));
    } else {
      out.insert(out.end(), 8 + below(292), static_cast<uint8_t>(rng()));
    }
  }
  out.resize(n);
  return out;
}

Bytes scatter_edits(ByteView data, size_t every, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto below = [&](uint64_t m) { return m == 0 ? 0 : rng() % m; };
  Bytes out;
  out.reserve(data.size() + data.size() / 64);
  size_t i = 0;
  while (i < data.size()) {
    size_t step = every / 2 + below(every);
    size_t take = std::min(step, data.size() - i);
    out.insert(out.end(), data.begin() + i, data.begin() + i + take);
    i += take;
    uint64_t k = below(10);
    if (k < 4) {  // replace
      size_t len = 1 + below(49);
      for (size_t j = 0; j < len; ++j) out.push_back(static_cast<uint8_t>(rng()));
      i += 1 + below(49);
    } else if (k < 7) {  // insert
      size_t len = 1 + below(199);
      for (size_t j = 0; j < len; ++j) out.push_back(static_cast<uint8_t>(rng()));
    } else {  // delete
      i += 1 + below(199);
    }
  }
  return out;
}

void write_bytes(const std::filesystem::path& p, ByteView bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

void write_text(const std::filesystem::path& p, std::string_view text) { write_bytes(p, as_bytes(text)); }

Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

}  // namespace lom::test
