// busy: a program standing for Krita painting, for idle_bench.py: THREADS
// threads doing steady fixed work (a brush dab blended into a layer of
// 64 x 64 tiles, over and over) for SECONDS, each on its own layer.
//   busy THREADS SECONDS
// Prints one JSON line: the dabs done, the wall and processor seconds, and
// the dabs per wall second (its throughput).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int kTile = 64;
constexpr int kTiles = 16;  // a layer of 16 x 16 tiles: 4 MiB of RGBA, like a small painting

// One dab: a round soft brush of radius 48 blended into the layer at (x, y).
void dab(std::vector<uint8_t>& layer, int x, int y, uint8_t color) {
  const int side = kTile * kTiles;
  constexpr int r = 48;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      const int px = (x + dx + side) % side, py = (y + dy + side) % side;
      const float d = std::sqrt(static_cast<float>(dx * dx + dy * dy)) / r;
      if (d >= 1.0f) continue;
      const float a = (1.0f - d) * (1.0f - d);
      // Tiled layout, as Krita keeps a layer.
      const size_t tile = static_cast<size_t>((py / kTile) * kTiles + px / kTile);
      uint8_t* p = &layer[(tile * kTile * kTile + static_cast<size_t>((py % kTile) * kTile + px % kTile)) * 4];
      for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(p[c] + a * (color - p[c]));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: busy THREADS SECONDS\n");
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  std::atomic<bool> stop{false};
  std::vector<uint64_t> done(static_cast<size_t>(threads), 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::vector<uint8_t> layer(static_cast<size_t>(kTile * kTiles) * kTile * kTiles * 4, 0);
      uint32_t s = 12345u + static_cast<uint32_t>(t);
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        s = s * 1664525u + 1013904223u;
        dab(layer, static_cast<int>(s >> 8) % (kTile * kTiles), static_cast<int>(s >> 18) % (kTile * kTiles),
            static_cast<uint8_t>(s >> 24));
        ++n;
      }
      done[static_cast<size_t>(t)] = n + layer[static_cast<size_t>(s % layer.size())] % 1;  // keeps the work
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t total = 0;
  for (uint64_t n : done) total += n;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("{\"threads\":%d,\"dabs\":%llu,\"seconds\":%.3f,\"cpu_seconds\":%.3f,\"dabs_per_second\":%.1f}\n", threads,
              static_cast<unsigned long long>(total), wall, cpu, static_cast<double>(total) / wall);
  return 0;
}
