// bench_delta: the object store's costs, one JSON line per measurement.
//
//   bsdiff       our encoder against the Debian bsdiff tool (the floor) on a
//                16 KiB tile with a small change, a 1 MiB and an 8 MiB
//                stream with scattered edits: encode time and patch size.
//   matchers     the match searches of the encoder (suffix array, sampled
//                hashes, record ends) on a ~5 MB manifest-like JSON text whose records
//                come back reordered in blocks of ~100 or one by one, with
//                20 hashes changed, and on a 5 MiB binary stream with small edits:
//                encode time, patch size, and the automatic choice.
//   objects      10,000 tile-sized objects written as one pack and as loose
//                files, against one synced sequential write of the same bytes.
//   rebuild      every version of a depth-10 delta chain of a 1 MiB stream,
//                rebuilt in order with and without the memo, against
//                decompressing the full copy once per version.
//
// Times are the best of a few runs, in milliseconds. Everything runs on the
// worker pool, as commands do. Usage: bench_delta [bsdiff|matchers|objects|rebuild]...
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "base/cpu.hpp"
#include "objects/codec.hpp"
#include "objects/object_store.hpp"
#include "repo/repo.hpp"

using namespace lom;
namespace fs = std::filesystem;

namespace {

// Runs `f` `runs` times and returns the fastest wall time in milliseconds; with `runs` 0 it
// returns 1e300.
double best_ms(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Words, binary runs and repeated bytes: diffs and compresses like documents.
Bytes document_like(size_t n, uint64_t seed) {
  // The same seed always yields the same bytes, so every run and every benchmark compares
  // identical inputs.
  std::mt19937_64 rng(seed);
  auto below = [&](uint64_t m) { return rng() % m; };
  // A vocabulary of 2000 words of 3 to 11 lowercase letters, reused so text sections repeat and
  // match well.
  std::vector<std::string> words(2000);
  for (auto& w : words) {
    size_t len = 3 + below(9);
    for (size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + below(26)));
  }
  Bytes out;
  while (out.size() < n) {
    // Each section is chosen by k in 0..9: half are a line of 5 to 39 words, 30% are 16 to 511
    // random bytes, and 20% are 8 to 299 copies of one byte.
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
  // The last section usually runs past `n`; the excess is cut so the result is exactly `n` bytes.
  out.resize(n);
  return out;
}

// Copies runs of every/2 to every*3/2-1 bytes (32768 to 98303 for 65536), each followed by an
// edit: 40% replace 1 to 49 old bytes with 1 to 49 random ones, 30% insert 1 to 199 random bytes,
// and 30% delete 1 to 199 bytes.
Bytes scatter_edits(ByteView data, size_t every, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto below = [&](uint64_t m) { return m == 0 ? 0 : rng() % m; };
  Bytes out;
  size_t i = 0;
  while (i < data.size()) {
    size_t take = std::min<size_t>(every / 2 + below(every), data.size() - i);
    out.insert(out.end(), data.begin() + i, data.begin() + i + take);
    i += take;
    uint64_t k = below(10);
    if (k < 4) {
      for (size_t j = 0, len = 1 + below(49); j < len; ++j) out.push_back(static_cast<uint8_t>(rng()));
      // A skip may carry `i` past the end; the loop test then stops, so no read goes beyond
      // `data`.
      i += 1 + below(49);
    } else if (k < 7) {
      for (size_t j = 0, len = 1 + below(199); j < len; ++j) out.push_back(static_cast<uint8_t>(rng()));
    } else {
      i += 1 + below(199);
    }
  }
  return out;
}

void write_file(const fs::path& p, ByteView b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

size_t count_files(const fs::path& p) {
  size_t n = 0;
  std::error_code ec;
  // Counts regular files under `p` at any depth; a missing directory or the first error ends the
  // walk with the count so far.
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    n += it->is_regular_file();
  }
  return n;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "lom-bench-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place inside the string's buffer, which is why the path is
    // read back from `t`.
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~TempDir() {
    std::error_code ec;
    // Errors are ignored, so a benchmark that aborts partway still has its directory removed on
    // normal unwinding.
    fs::remove_all(path, ec);
  }
};

void bench_bsdiff() {
  const char* tool = "/usr/bin/bsdiff";
  // Without the external tool, each case prints only this encoder's figures.
  bool have_tool = fs::exists(tool);
  TempDir dir;
  struct Case {
    const char* name;
    Bytes old_data, new_data;
  };
  std::vector<Case> cases;
  {
    Bytes tile = document_like(16384, 1);
    Bytes changed = tile;
    // XOR with a nonzero constant changes every one of the 40 bytes at offsets 5000 to 5039,
    // without changing the size.
    for (size_t i = 5000; i < 5040; ++i) changed[i] ^= 0x33;
    cases.push_back({"tile_16KiB_small_change", tile, changed});
  }
  {
    Bytes old_data = document_like(1 << 20, 2);
    cases.push_back({"stream_1MiB_scattered", old_data, scatter_edits(old_data, 65536, 3)});
  }
  {
    Bytes old_data = document_like(8 << 20, 4);
    cases.push_back({"stream_8MiB_scattered", old_data, scatter_edits(old_data, 65536, 5)});
  }
  for (const Case& c : cases) {
    // The 8 MiB case gets 3 runs and the smaller ones get 7.
    int runs = c.old_data.size() > (2 << 20) ? 3 : 7;
    Bytes ours;
    double lom_ms = best_ms(runs, [&] { ours = *codec::bsdiff_make(c.old_data, c.new_data); });
    // A patch that fails to apply gives an empty buffer, which never equals the non-empty new
    // data, so `applies` is false.
    bool applies = codec::bspatch_apply(c.old_data, ours).value_or(Bytes{}) == c.new_data;
    // The object is left open here; the closing brace is printed at the end, so the tool's fields
    // can be appended first.
    std::string line = fmt::format(R"({{"bench":"bsdiff","case":"{}","old_bytes":{},"new_bytes":{},"lom_ms":{:.2f},"lom_patch_bytes":{},"applies":{})",
                                   c.name, c.old_data.size(), c.new_data.size(), lom_ms, ours.size(), applies);
    if (have_tool) {
      write_file(dir.path / "old", c.old_data);
      write_file(dir.path / "new", c.new_data);
      // Paths are single-quoted for the shell that std::system starts.
      std::string cmd = fmt::format("{} '{}' '{}' '{}'", tool, (dir.path / "old").string(), (dir.path / "new").string(),
                                    (dir.path / "patch").string());
      double deb_ms = best_ms(runs, [&] {
        // A failing tool aborts the program, so no time for a failed run is ever printed.
        if (std::system(cmd.c_str()) != 0) std::abort();
      });
      uint64_t deb_size = fs::file_size(dir.path / "patch");
      // A speedup above 1 means this encoder was faster; a size_ratio below 1 means its patch was
      // smaller.
      line += fmt::format(R"(,"floor":"debian_bsdiff_process","debian_ms":{:.2f},"debian_patch_bytes":{},"speedup":{:.2f},"size_ratio":{:.4f})",
                          deb_ms, deb_size, deb_ms / lom_ms, static_cast<double>(ours.size()) / static_cast<double>(deb_size));
    }
    std::printf("%s}\n", line.c_str());
    std::fflush(stdout);
  }
}

// A document manifest: one JSON record per tile, layer after layer.
std::vector<std::string> manifest_records(size_t layers, size_t per_layer, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (size_t l = 0; l < layers; ++l) {
    for (size_t t = 0; t < per_layer; ++t) {
      std::string hash;
      // Four 64-bit draws as 16 hex digits each make a 64-character hash, so every record has the
      // same length.
      for (int i = 0; i < 4; ++i) hash += fmt::format("{:016x}", rng());
      // Tiles are laid out 112 per row, 64 pixels apart: t = 113 gives x = 64, y = 64.
      out.push_back(fmt::format(R"({{"x":{},"y":{},"compression":"LZF","hash":"{}"}})", (t % 112) * 64, (t / 112) * 64, hash));
    }
  }
  return out;
}

Bytes join_manifest(const std::vector<std::string>& records) {
  std::string s = R"({"version":1,"tiles":[)";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) s += ',';
    s += records[i];
  }
  s += "]}";
  return Bytes(s.begin(), s.end());
}

// A save: each layer's records in a new order of blocks of `block` to
// `block` * 2.3 records (1: every record on its own, as Krita 5 saves do), and
// `changed` records with a new hash.
std::vector<std::string> resave(std::vector<std::string> records, size_t layers, size_t changed, uint64_t seed,
                                size_t block = 60) {
  std::mt19937_64 rng(seed);
  for (size_t c = 0; c < changed; ++c) {
    std::string& r = records[rng() % records.size()];
    // The 8 skips the characters of "hash":" to reach the first hex digit. The same record can be
    // drawn twice, so up to `changed` records differ.
    size_t at = r.find("\"hash\":\"") + 8;
    for (int i = 0; i < 4; ++i) r.replace(at + 16 * i, 16, fmt::format("{:016x}", rng()));
  }
  // Assumes each layer's records are contiguous and the count divides evenly by `layers`.
  const size_t per_layer = records.size() / layers;
  std::vector<std::string> out;
  for (size_t l = 0; l < layers; ++l) {
    std::vector<std::pair<size_t, size_t>> blocks;
    for (size_t at = 0; at < per_layer;) {
      // Block lengths run from `block` to `block` + `block`*4/3: with 60 that is 60 to 140
      // records, and the last block of a layer is cut to fit.
      size_t len = std::min<size_t>(block + rng() % (block * 4 / 3 + 1), per_layer - at);
      blocks.emplace_back(l * per_layer + at, len);
      at += len;
    }
    // Blocks move only within their layer; the layers keep their order.
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (auto [from, len] : blocks) out.insert(out.end(), records.begin() + from, records.begin() + from + len);
  }
  return out;
}

void bench_matchers() {
  struct Case {
    const char* name;
    Bytes old_data, new_data;
  };
  std::vector<Case> cases;
  {
    // Same shape as the first, 10x smaller: where the automatic choice switches matcher.
    auto recs = manifest_records(4, 1250, 35);
    cases.push_back({"manifest_500KB_resaved", join_manifest(recs), join_manifest(resave(recs, 4, 20, 36))});
  }
  {
    // Four layers of 12500 records, 50000 in all; both resaves below start from the same old text.
    auto recs = manifest_records(4, 12500, 31);
    cases.push_back({"manifest_5MB_resaved", join_manifest(recs), join_manifest(resave(recs, 4, 20, 32))});
    cases.push_back({"manifest_5MB_records_shuffled", join_manifest(recs), join_manifest(resave(recs, 4, 20, 37, 1))});
  }
  {
    // Compressed tiles: bytes close to random, with 20 tiles rewritten in place.
    std::mt19937_64 rng(33);
    Bytes old_data(5 << 20);
    // Only the top 8 bits of each draw are kept, so the bytes are close to uniform.
    for (auto& b : old_data) b = static_cast<uint8_t>(rng() >> 56);
    Bytes new_data = old_data;
    for (int e = 0; e < 20; ++e) {
      // The 20 runs of 4096 random bytes go at random offsets, may overlap and never change the
      // length.
      size_t at = rng() % (new_data.size() - 4096);
      for (size_t i = 0; i < 4096; ++i) new_data[at + i] = static_cast<uint8_t>(rng());
    }
    cases.push_back({"binary_5MiB_20_tiles_changed", old_data, new_data});
  }
  for (const Case& c : cases) {
    std::string line = fmt::format(R"({{"bench":"matchers","case":"{}","old_bytes":{},"new_bytes":{})", c.name,
                                   c.old_data.size(), c.new_data.size());
    size_t sa_size = 0, hash_size = 0, records_size = 0;
    double sa_ms = 0, hash_ms = 0, records_ms = 0;
    // Every case is encoded with each of the four matchers, Auto included, and each adds its own
    // set of prefixed fields.
    for (auto [m, label] : {std::pair{codec::DiffMatcher::SuffixArray, "suffix_array"}, std::pair{codec::DiffMatcher::Hash, "hash"},
                            std::pair{codec::DiffMatcher::Records, "records"}, std::pair{codec::DiffMatcher::Auto, "auto"}}) {
      Bytes patch;
      double ms = best_ms(3, [&] { patch = *codec::bsdiff_make(c.old_data, c.new_data, m); });
      Bytes rebuilt;
      // Patch application is timed too, and the rebuilt bytes are checked against the new data.
      double apply_ms = best_ms(3, [&] { rebuilt = codec::bspatch_apply(c.old_data, patch).value_or(Bytes{}); });
      line += fmt::format(R"(,"{0}_ms":{1:.2f},"{0}_patch_bytes":{2},"{0}_apply_ms":{3:.2f},"{0}_applies":{4})", label, ms,
                          patch.size(), apply_ms, rebuilt == c.new_data);
      // Auto is not stored, so the ratios below compare only the three fixed matchers with the
      // suffix array.
      if (m == codec::DiffMatcher::SuffixArray) sa_size = patch.size(), sa_ms = ms;
      if (m == codec::DiffMatcher::Hash) hash_size = patch.size(), hash_ms = ms;
      if (m == codec::DiffMatcher::Records) records_size = patch.size(), records_ms = ms;
    }
    line += fmt::format(R"(,"floor":"suffix_array","hash_speedup":{:.2f},"hash_size_ratio":{:.3f})", sa_ms / hash_ms,
                        static_cast<double>(hash_size) / static_cast<double>(sa_size));
    // The doubled brace at the end closes the JSON object opened in the first format call.
    line += fmt::format(R"(,"records_speedup":{:.2f},"records_size_ratio":{:.3f}}})", sa_ms / records_ms,
                        static_cast<double>(records_size) / static_cast<double>(sa_size));
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

void bench_objects() {
  constexpr size_t kCount = 10000;
  std::mt19937_64 rng(7);
  std::vector<std::pair<std::string, Bytes>> objects;
  uint64_t total = 0;
  for (size_t i = 0; i < kCount; ++i) {
    // Sizes of 4096 to 16383 bytes, with a different seed per object so that the names differ.
    Bytes content = document_like(4096 + rng() % 12288, 100 + i);
    objects.emplace_back(full_name(hash_bytes(content)), std::move(content));
    total += objects.back().second.size();
  }
  // These pointers point into `objects`, which must not grow or be reordered afterwards.
  std::vector<std::pair<std::string, const Bytes*>> refs;
  for (auto& [name, bytes] : objects) refs.emplace_back(name, &bytes);

  // Only builds the path; the directory is not created here.
  auto fresh = [](TempDir& d) { return d.path / "objects"; };
  double floor_ms, pack_ms, loose_ms;
  size_t pack_files = 0, loose_files = 0;
  {
    // Floor: the same bytes in one file, written sequentially and synced once.
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
      TempDir d;
      best = std::min(best, best_ms(1, [&] {
                        Bytes all;
                        all.reserve(total);
                        // The timed floor includes joining the objects into one buffer before the
                        // single write.
                        for (auto& [n, b] : objects) all.insert(all.end(), b.begin(), b.end());
                        (void)write_atomic(d.path / "all.bin", all);
                      }));
    }
    floor_ms = best;
  }
  {
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
      // A fresh directory and index each run, so no earlier pack is present when the next is
      // written.
      TempDir d;
      PackIndex index;
      best = std::min(best, best_ms(1, [&] {
                        if (!index.write_pack(fresh(d), refs)) std::abort();
                      }));
      pack_files = count_files(fresh(d));
    }
    pack_ms = best;
  }
  {
    // One run: ten thousand synced files take long enough to measure once.
    double best = 1e300;
    for (int r = 0; r < 1; ++r) {
      TempDir d;
      fs::path objs = fresh(d);
      best = std::min(best, best_ms(1, [&] {
                        // The objects are written in parallel on the pool, one call per object;
                        // any failure aborts.
                        auto w = cpu::par_for_n(refs.size(), [&](size_t i) {
                          return objects::write_loose(objs, refs[i].first, *refs[i].second);
                        });
                        if (!w) std::abort();
                      }));
      loose_files = count_files(objs);
    }
    loose_ms = best;
  }
  // Ratios above 1 mean slower than the floor, or, for loose_vs_pack, loose files slower than the
  // pack.
  std::printf(
      R"({"bench":"objects","count":%zu,"bytes":%llu,"floor":"one_synced_file","floor_ms":%.2f,"pack_ms":%.2f,"pack_files":%zu,"pack_vs_floor":%.2f,"loose_ms":%.2f,"loose_files":%zu,"loose_vs_floor":%.2f,"loose_vs_pack":%.2f})"
      "\n",
      kCount, static_cast<unsigned long long>(total), floor_ms, pack_ms, pack_files, pack_ms / floor_ms, loose_ms,
      loose_files, loose_ms / floor_ms, loose_ms / pack_ms);
  std::fflush(stdout);
}

void bench_rebuild() {
  TempDir dir;
  fs::path doc = dir.path / "a.kra";
  // Lays out a store by hand, with a delta chain limit of 10 and an empty history, so that
  // `Repo::open` can open it.
  fs::path store = store_dir_for(doc);
  fs::create_directories(store);
  write_file(store / "config.json", as_bytes(R"({"version":1,"deltaChainMax":10,"tileSize":64})"));
  write_file(store / "doc.json", as_bytes(R"({"relpath":"a.kra","displayName":"a","createdAt":"2026-01-01T00:00:00Z"})"));
  write_file(store / "index.json", as_bytes(R"({"files":{}})"));
  write_file(store / "branches.json", as_bytes(R"({"current":"main","branches":{"main":""}})"));
  write_file(store / "commits.log", {});
  auto repo = Repo::open(doc);
  if (!repo) {
    std::fprintf(stderr, "%s\n", repo.error().message().c_str());
    std::exit(1);
  }
  const std::string key = "kra:a.kra:entry:layers.bin";
  std::vector<Bytes> versions{document_like(1 << 20, 9)};
  while (versions.size() < 11) versions.push_back(scatter_edits(versions.back(), 65536, 10 + versions.size()));
  std::vector<std::string> ids;
  // All versions are stored under one key, so each new one can be stored against the previous.
  for (auto& v : versions) ids.push_back(*objects::store_stream((*repo)->objects(), key, v));
  auto chain = (*repo)->objects().chains().chain(key);
  // The depth of the last chain entry is reported as max_depth.
  uint64_t depth = chain->back().depth;

  Bytes full_object = *objects::read_object_bytes((*repo)->objects(), full_name(ids[0]));
  double floor_ms = best_ms(3, [&] {
    // The floor decodes the first version's stored object once for each version.
    for (size_t i = 0; i < ids.size(); ++i) (void)codec::zstd_decompress(full_object);
  });
  double plain_ms = best_ms(3, [&] {
    for (auto& id : ids) {
      if (!objects::reconstruct((*repo)->objects(), key, id)) std::abort();
    }
  });
  double memo_ms = best_ms(3, [&] {
    // A new memo in every timed run, so each run starts without earlier results.
    objects::ReconstructMemo memo;
    for (auto& id : ids) {
      if (!objects::reconstruct_cached((*repo)->objects(), key, id, memo)) std::abort();
    }
  });
  std::printf(
      R"({"bench":"rebuild","stream_bytes":%zu,"versions":%zu,"max_depth":%llu,"floor":"zstd_decode_per_version","floor_ms":%.2f,"no_memo_ms":%.2f,"memo_ms":%.2f,"no_memo_vs_floor":%.2f,"memo_vs_floor":%.2f,"memo_speedup":%.2f})"
      "\n",
      versions[0].size(), ids.size(), static_cast<unsigned long long>(depth), floor_ms, plain_ms, memo_ms,
      plain_ms / floor_ms, memo_ms / floor_ms, plain_ms / memo_ms);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments every benchmark runs; unknown names are ignored, and the order below is
  // fixed whatever order is given.
  std::set<std::string> want(argv + 1, argv + argc);
  auto on = [&](const char* n) { return want.empty() || want.contains(n); };
  // All benchmarks run inside `install`, on a pool worker, as commands do.
  cpu::install([&] {
    if (on("bsdiff")) bench_bsdiff();
    if (on("matchers")) bench_matchers();
    if (on("objects")) bench_objects();
    if (on("rebuild")) bench_rebuild();
  });
  return 0;
}
