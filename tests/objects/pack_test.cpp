#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <functional>

#include <fmt/format.h>

#include "base/durable.hpp"
#include "objects/codec.hpp"
#include "objects/object_store.hpp"
#include "objects/pack.hpp"
#include "support/test_util.hpp"

namespace lom {
namespace {

using lomtest::TempDir;

void put_le(Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Obj {
  std::string name;
  Bytes bytes;
};

// A pack built by hand; the hooks damage one part at a time.
struct PackSpec {
  std::vector<Obj> objects;
  std::function<void(Bytes& payload)> payload_hook;
  std::function<void(Bytes& file)> file_hook;

  Bytes build() const {
    Bytes payload;
    put_le(payload, objects.size(), 8);
    uint64_t off = 0;
    for (const Obj& o : objects) {
      put_le(payload, o.name.size(), 8);
      payload.insert(payload.end(), o.name.begin(), o.name.end());
      put_le(payload, off, 8);
      put_le(payload, o.bytes.size(), 4);
      off += o.bytes.size();
    }
    if (payload_hook) payload_hook(payload);
    Bytes index = *codec::zstd_compress(payload, 1);
    Bytes file = {'L', 'O', 'M', 'P', '2'};
    put_le(file, index.size(), 4);
    file.insert(file.end(), index.begin(), index.end());
    put_le(file, off, 8);
    for (const Obj& o : objects) file.insert(file.end(), o.bytes.begin(), o.bytes.end());
    if (file_hook) file_hook(file);
    return file;
  }
};

std::optional<std::vector<PackEntry>> header_of(const TempDir& dir, const Bytes& file) {
  lomtest::write_bytes(dir / "p.pack", file);
  int fd = ::open((dir / "p.pack").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  auto h = pack_header(fd);
  ::close(fd);
  return h;
}

const PackSpec kTwo{.objects = {{"a.full", {1, 2, 3}}, {"b.c.patch", {4, 5}}}};

TEST(PackHeader, ValidPackGivesAbsoluteOffsets) {
  TempDir dir;
  Bytes file = kTwo.build();
  auto h = header_of(dir, file);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 2u);
  uint64_t data = file.size() - 5;  // 5 bytes of objects at the end
  EXPECT_EQ((*h)[0].name, "a.full");
  EXPECT_EQ((*h)[0].offset, data);
  EXPECT_EQ((*h)[0].length, 3u);
  EXPECT_EQ((*h)[1].name, "b.c.patch");
  EXPECT_EQ((*h)[1].offset, data + 3);
  EXPECT_EQ((*h)[1].length, 2u);

  // A single empty object (D = 0) is a valid pack.
  auto empty = header_of(dir, PackSpec{.objects = {{"e.full", {}}}}.build());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->at(0).length, 0u);
}

TEST(PackHeader, DamagedPacksAreNotPacks) {
  TempDir dir;
  auto with = [](std::function<void(PackSpec&)> f) {
    PackSpec s = kTwo;
    f(s);
    return s.build();
  };
  struct Case {
    const char* name;
    Bytes file;
  };
  std::vector<Case> cases = {
      {"one byte longer", with([](PackSpec& s) { s.file_hook = [](Bytes& f) { f.push_back(0); }; })},
      {"one byte shorter", with([](PackSpec& s) { s.file_hook = [](Bytes& f) { f.pop_back(); }; })},
      {"wrong magic", with([](PackSpec& s) { s.file_hook = [](Bytes& f) { f[4] = '1'; }; })},
      {"empty file", {}},
      {"header only", {'L', 'O', 'M', 'P', '2', 0, 0, 0}},
      {"index length past the file", with([](PackSpec& s) { s.file_hook = [](Bytes& f) { f[8] = 0x7f; }; })},
      {"index not a zstd frame", with([](PackSpec& s) { s.file_hook = [](Bytes& f) { f[9] ^= 0xff; }; })},
      {"entry count beyond the index", with([](PackSpec& s) { s.payload_hook = [](Bytes& p) { p[0] = 3; }; })},
      {"huge entry count", with([](PackSpec& s) { s.payload_hook = [](Bytes& p) { p[7] = 0x10; }; })},
      {"name length beyond the index", with([](PackSpec& s) { s.payload_hook = [](Bytes& p) { p[15] = 0x40; }; })},
      {"entry cut short", with([](PackSpec& s) { s.payload_hook = [](Bytes& p) { p.pop_back(); }; })},
      {"name not UTF-8", with([](PackSpec& s) { s.objects[0].name = "\xff.full"; })},
      {"offset overflows", with([](PackSpec& s) { s.payload_hook = [](Bytes& p) {
         for (int i = 0; i < 8; ++i) p[8 + 8 + 6 + i] = 0xff;
       }; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(header_of(dir, c.file));
  }
}

TEST(PackIndexing, OnlyValidDotPackFilesAreIndexed) {
  TempDir dir;
  fs::path packs = dir / "objects" / "pack";
  lomtest::write_bytes(packs / "good.pack", PackSpec{.objects = {{"x.full", {1}}}}.build());
  lomtest::write_bytes(packs / "other.packs", PackSpec{.objects = {{"y.full", {2}}}}.build());
  lomtest::write_bytes(packs / ".pack", PackSpec{.objects = {{"z.full", {3}}}}.build());
  lomtest::write_bytes(packs / "broken.pack", as_bytes("LOMP2 nonsense"));
  lomtest::write_bytes(packs / "half.tmp", as_bytes("left over"));
  fs::create_directories(packs / "dir.pack");
  Packs map = load_pack_indexes(dir / "objects");
  ASSERT_EQ(map.size(), 1u);
  ASSERT_TRUE(map.find("x.full"));
  EXPECT_EQ(map.find("x.full")->pack->path, packs / "good.pack");
  EXPECT_TRUE(load_pack_indexes(dir / "nowhere").empty());
}

// Full copies' names are indexed by their id bytes; every other name, and
// any name that only looks like one, is kept as it is and found exactly.
TEST(PackIndexing, NamesAreFoundExactlyWhateverTheirForm) {
  TempDir dir;
  const std::string id(64, 'a'), other(64, 'b');
  const std::vector<std::string> names = {
      full_name(id),                    // indexed by its id bytes
      full_name(other),
      patch_name(id, other),            // a patch: kept as its name
      std::string(64, 'A') + ".full",   // upper case: not an id, so not the same as full_name(id)
      std::string(63, 'a') + "g.full",  // not hex
      std::string(62, 'a') + ".full",   // too short
      "x.full",
  };
  std::vector<Bytes> data;
  for (size_t i = 0; i < names.size(); ++i) data.push_back(Bytes(i + 1, static_cast<uint8_t>(i)));
  std::vector<std::pair<std::string, const Bytes*>> objs;
  for (size_t i = 0; i < names.size(); ++i) objs.emplace_back(names[i], &data[i]);
  PackIndex index;
  ASSERT_TRUE(index.write_pack(dir / "objects", objs));
  for (const Packs& map : {Packs(*index.get(dir / "objects")), load_pack_indexes(dir / "objects")}) {
    ASSERT_EQ(map.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      auto loc = map.find(names[i]);
      ASSERT_TRUE(loc);
      EXPECT_TRUE(map.contains(names[i]));
      EXPECT_EQ(loc->length, data[i].size());
    }
    EXPECT_FALSE(map.contains(full_name(std::string(64, 'c'))));
    EXPECT_FALSE(map.contains(std::string(64, 'a')));  // an id is not a name
    EXPECT_FALSE(map.find(patch_name(other, id)));
  }
}

TEST(PackWriting, FileLayoutNameAndIdempotence) {
  TempDir dir;
  PackIndex index;
  Bytes a = {1, 2, 3}, b = {}, c(10000, 7);
  std::vector<std::pair<std::string, const Bytes*>> objs = {{"a.full", &a}, {"b.full", &b}, {"c.full", &c}};
  ASSERT_TRUE(index.write_pack(dir / "objects", objs));

  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir / "objects" / "pack")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  Bytes file = lomtest::read_bytes(files[0]);
  EXPECT_EQ(file, (PackSpec{.objects = {{"a.full", a}, {"b.full", b}, {"c.full", c}}}.build()));
  uint64_t h = file[5] | (file[6] << 8) | (file[7] << 16) | (uint64_t{file[8]} << 24);
  EXPECT_EQ(files[0].filename().string(), hash_bytes(ByteView(file).subspan(9, h)) + ".pack");

  auto map = index.get(dir / "objects");
  EXPECT_EQ(map->find("c.full").value().offset, 17 + h + 3);
  EXPECT_EQ(map->find("c.full").value().length, 10000u);

  // The same batch again: no second file, the index still points at the pack.
  auto before = fs::last_write_time(files[0]);
  ASSERT_TRUE(index.write_pack(dir / "objects", objs));
  size_t count = 0;
  for (auto& e : fs::directory_iterator(dir / "objects" / "pack")) count += e.path().extension() == ".pack";
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(fs::last_write_time(files[0]), before);
  auto after = index.get(dir / "objects");
  EXPECT_EQ(after->find("a.full").value().pack->path, files[0]);
  // Copy on write: the reference taken before still holds its own map.
  EXPECT_NE(map.get(), after.get());
}

// A batch's set-aside file becomes its pack in place: the header, padded
// to a whole block with a skippable frame, goes in front of the bytes the
// file already holds, and the memory part follows them. Where the file
// system cannot move bytes (tmpfs), or the sizes do not add up, nothing
// changes and the caller writes the pack the usual way.
TEST(PackWriting, SetAsideFileBecomesThePackInPlace) {
  struct Place {
    fs::path root;
    bool in_place;  // false: the file system refuses, the file stays as it was
  };
  TempDir disk;
  std::vector<Place> places = {{disk.path(), true}};
  if (fs::is_directory("/dev/shm")) places.push_back({fs::path("/dev/shm") / fmt::format("lom-pack-test-{}", ::getpid()), false});
  const Bytes a(5000, 1), b(70000, 2), c(123, 3);  // a and b set aside in the file, c in memory
  const std::vector<std::pair<std::string, uint64_t>> objs = {
      {full_name(std::string(64, 'a')), a.size()}, {full_name(std::string(64, 'b')), b.size()}, {"odd.name", c.size()}};
  for (const Place& place : places) {
    SCOPED_TRACE(place.root.string());
    ObjectStore store(place.root / "store");
    const fs::path pack_dir = store_files::pack_dir(store.objects_dir());
    ASSERT_TRUE(make_dirs(pack_dir));
    auto scratch = ScratchFile::create(pack_dir);
    ASSERT_TRUE(scratch);
    ASSERT_EQ(pwrite_all(scratch->fd(), a.data(), a.size(), 0), 0);
    ASSERT_EQ(pwrite_all(scratch->fd(), b.data(), b.size(), a.size()), 0);

    // Sizes that do not add up are never taken in place.
    auto wrong = store.packs().write_pack_in_place(store.objects_dir(), objs, scratch->fd(), a.size(), c);
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(*wrong);

    auto r = store.packs().write_pack_in_place(store.objects_dir(), objs, scratch->fd(), a.size() + b.size(), c);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(pack_dir)) files.push_back(e.path());
    if (!*r) {
      if (place.in_place) GTEST_SKIP() << "this file system cannot insert a range into a file";
      EXPECT_TRUE(files.empty());  // no pack, no temporary
      Bytes back(a.size() + b.size());
      ASSERT_EQ(pread_exact(scratch->fd(), 0, back.data(), back.size()), 0);
      EXPECT_EQ(Bytes(back.begin(), back.begin() + a.size()), a);
      EXPECT_EQ(Bytes(back.begin() + a.size(), back.end()), b);
      fs::remove_all(place.root);
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    Bytes file = lomtest::read_bytes(files[0]);
    uint64_t h = file[5] | (file[6] << 8) | (file[7] << 16) | (uint64_t{file[8]} << 24);
    EXPECT_EQ(files[0].filename().string(), hash_bytes(ByteView(file).subspan(9, h)) + ".pack");
    EXPECT_EQ((17 + h) % 512, 0u);  // the objects start on a block
    EXPECT_EQ(file.size(), 17 + h + a.size() + b.size() + c.size());
    // Read back as any pack is: by this index and by a fresh one.
    ObjectStore fresh(place.root / "store");
    for (ObjectStore* s : {&store, &fresh}) {
      EXPECT_EQ(*objects::read_object_bytes(*s, objs[0].first), a);
      EXPECT_EQ(*objects::read_object_bytes(*s, objs[1].first), b);
      EXPECT_EQ(*objects::read_object_bytes(*s, objs[2].first), c);
    }
  }
}

TEST(PackWriting, FailureNamesTheFolder) {
  TempDir dir;
  lomtest::write_bytes(dir / "objects" / "pack", as_bytes("a file, not a folder"));
  PackIndex index;
  Bytes a = {1};
  auto r = index.write_pack(dir / "objects", {{"a.full", &a}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::IoAt);
  EXPECT_EQ(r.error().text(), path_text(dir / "objects" / "pack"));
}

// A write that fails half-way (here: the process may not grow a file past
// 64 KiB) leaves neither a pack nor its temporary in the pack folder.
TEST(PackWriting, AFailedWriteLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path& objects, const fs::path& source, const Bytes& big)> write;
  };
  const std::vector<Case> cases = {
      {"write_pack",
       [](const fs::path& objects, const fs::path&, const Bytes& big) {
         PackIndex index;
         return bool(index.write_pack(objects, {{"a.full", &big}}));
       }},
      {"write_pack_from",
       [](const fs::path& objects, const fs::path& source, const Bytes& big) {
         return bool(write_pack_from(objects, {PackSource{"a.full", big.size(), source, 0}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes big(1 << 20, 7);
    lomtest::write_bytes(dir / "source", big);
    ASSERT_EQ(::mkdir((dir / "objects").c_str(), 0777), 0);

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 64 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = c.write(dir / "objects", dir / "source", big);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(written);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir / "objects" / "pack")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace lom
