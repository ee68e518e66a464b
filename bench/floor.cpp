// floor: the reference costs the document benchmarks are measured against.
//   floor read-hash FILE       read the file once and hash it (lom's hasher)
//   floor copy-fsync FILE DEST copy the file and fsync the copy
// Prints one JSON line with the seconds taken.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/cpu.hpp"
#include "objects/hash.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: floor read-hash FILE | copy-fsync FILE DEST\n");
    return 2;
  }
  std::string mode = argv[1];
  auto t0 = std::chrono::steady_clock::now();
  if (mode == "read-hash") {
    std::string id;
    lom::cpu::install([&] { id = lom::hash_file(argv[2]).value_or(""); });
    if (id.empty()) return 1;
  } else if (mode == "copy-fsync" && argc >= 4) {
    int in = ::open(argv[2], O_RDONLY);
    int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) return 1;
    std::vector<char> buf(16 << 20);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n <= 0) break;
      if (::write(out, buf.data(), static_cast<size_t>(n)) != n) return 1;
    }
    ::fsync(out);
    ::close(out);
    ::close(in);
  } else {
    return 2;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"floor\":\"%s\",\"seconds\":%.4f}\n", mode.c_str(), s);
  return 0;
}
