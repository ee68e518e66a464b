// The transport layer on its own: remote urls, S3 request pieces and
// answers, credentials, and the folder backend's create-only writes
// (the black-box sharing tests run both backends end to end).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "remote/credentials.hpp"
#include "remote/folder.hpp"
#include "remote/s3.hpp"
#include "remote/transport.hpp"
#include "support/test_util.hpp"

using namespace lomtest;
using namespace lom::remote;

namespace {

// parse_location takes a url, an optional endpoint and the folder that relative paths resolve
// against, here /home/p. Folder urls come back absolute and normalised. Bucket urls lose a
// trailing slash, and their endpoint gains a scheme, https unless one is given, with any trailing
// slash dropped. An uppercase bucket, "..", a space, a non-http endpoint, an endpoint with a path,
// an endpoint for a folder, other schemes and an empty url are all refused.
TEST(RemoteUrl, FoldersAndBucketsAreReadOrRefused) {
  struct Case {
    std::string url;
    std::optional<std::string> endpoint;
    std::string want_url;       // empty: refused
    std::string want_endpoint;
  };
  const std::vector<Case> cases = {
      {"/mnt/share/art", {}, "/mnt/share/art", ""},
      {"shared/../art/", {}, "/home/p/art", ""},
      {"file:///mnt/x", {}, "/mnt/x", ""},
      {"s3://lom-test/studio/art", "127.0.0.1:7480", "s3://lom-test/studio/art", "https://127.0.0.1:7480"},
      {"s3://lom-test", "http://127.0.0.1:7480/", "s3://lom-test", "http://127.0.0.1:7480"},
      {"s3://lom-test/a/", {}, "s3://lom-test/a", "https://s3.amazonaws.com"},
      {"s3://Upper/a", {}, "", ""},
      {"s3://lom-test/../a", {}, "", ""},
      {"s3://lom-test/a b", {}, "", ""},
      {"s3://lom-test/a", "ftp://host", "", ""},
      {"s3://lom-test/a", "host/path", "", ""},
      {"/mnt/x", "http://127.0.0.1:7480", "", ""},
      {"https://example.org/x", {}, "", ""},
      {"file://relative", {}, "", ""},
      {"", {}, "", ""},
  };
  for (const auto& c : cases) {
    auto l = parse_location(c.url, c.endpoint, "/home/p");
    // Every refusal shares one message prefix, so a caller can tell a bad remote setting from
    // other failures.
    if (c.want_url.empty()) {
      ASSERT_FALSE(l.has_value()) << c.url;
      EXPECT_TRUE(l.error().message().starts_with("can't use the remote: ")) << l.error().message();
      continue;
    }
    ASSERT_TRUE(l.has_value()) << c.url << ": " << l.error().message();
    EXPECT_EQ(l->url, c.want_url);
    EXPECT_EQ(l->endpoint, c.want_endpoint) << c.url;
  }
  // A key is slash-separated parts with no empty part, no part starting with a dot, no space, and
  // no leading or trailing slash.
  EXPECT_TRUE(is_valid_key("tips/6d61696e/00000000000000000001"));
  for (const char* bad : {"", "/a", "a//b", "a/../b", ".hidden", "a/.b", "a b", "a/"}) EXPECT_FALSE(is_valid_key(bad)) << bad;
}

// canonical_query sorts parameters by name and percent-encodes every value fully: '/' becomes %2F,
// a space %20 and '+' %2B, while '~' is left as is.
TEST(S3Requests, QueryIsSortedAndEncodedAndAnswersAreReadWithCare) {
  EXPECT_EQ(canonical_query({{"prefix", "p/tips/"}, {"list-type", "2"}, {"start-after", "a b+c~"}}),
            "list-type=2&prefix=p%2Ftips%2F&start-after=a%20b%2Bc~");
  // With the second argument true, '/' stays a separator. A non-ASCII character is encoded byte by
  // byte from its UTF-8 form, giving two escapes for one letter.
  EXPECT_EQ(uri_encode("a/b c/é", true), "a/b%20c/%C3%A9");
  EXPECT_EQ(sha256_hex(lom::ByteView{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // parse_list_page decodes entities in keys, so &amp; comes back as &. It keeps common prefixes
  // apart from keys, and it reads the truncation flag and the continuation token that a caller
  // needs to ask for the next page.
  auto page = parse_list_page(
      R"(<?xml version="1.0"?><ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>p/a</Key></Contents>)"
      R"(<Contents><Key>p/b&amp;c</Key></Contents><CommonPrefixes><Prefix>p/d/</Prefix></CommonPrefixes>)"
      R"(<NextContinuationToken>t1</NextContinuationToken></ListBucketResult>)");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->keys, (std::vector<std::string>{"p/a", "p/b&c"}));
  EXPECT_EQ(page->prefixes, std::vector<std::string>{"p/d/"});
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_token, "t1");
  // Not a listing, a DOCTYPE (entities could expand), or a text past its cap.
  for (const std::string bad : {std::string("<Error><Code>x</Code></Error>"),
                                std::string("<!DOCTYPE x [<!ENTITY a \"aaaa\">]><ListBucketResult/>"),
                                "<ListBucketResult><Contents><Key>" + std::string(5000, 'k') + "</Key></Contents></ListBucketResult>",
                                std::string("<ListBucketResult>")}) {
    // An error document, a DOCTYPE, a key of 5000 characters and an unclosed listing must all fail
    // instead of giving a partial page.
    EXPECT_FALSE(parse_list_page(bad).has_value()) << bad.substr(0, 60);
  }
  // A code holding a nested tag reads as empty. In the second case the space and the escaped
  // character are dropped, leaving only the code's letters.
  EXPECT_EQ(error_code_of("<Error><Code>Signature-Does<Not>Match</Code></Error>"), "");
  EXPECT_EQ(error_code_of("<Error><Code>NoSuch Bucket&lt;</Code><Message>m</Message></Error>"), "NoSuchBucket");
}

// credentials_from_text reads the per-user file's JSON for one endpoint. An entry keyed by that
// exact endpoint wins over "default", and it brings along its optional region and session token.
TEST(Credentials, FileEntriesAreCheckedAndMatchedToTheEndpoint) {
  const fs::path f = "/tmp/credentials.json";
  auto c = credentials_from_text(
      R"({"default":{"accessKeyId":"AK","secretAccessKey":"SK"},"http://h:1":{"accessKeyId":"AK2","secretAccessKey":"SK2","region":"eu-west-1","sessionToken":"T"}})",
      "http://h:1", f);
  // The result is an expected holding an optional. has_value means the text was valid, and the
  // inner value is empty when no entry applies.
  ASSERT_TRUE(c.has_value() && *c);
  EXPECT_EQ((*c)->access_key, "AK2");
  EXPECT_EQ((*c)->session_token, "T");
  auto d = credentials_from_text(R"({"default":{"accessKeyId":"AK","secretAccessKey":"SK"}})", "http://other", f);
  ASSERT_TRUE(d.has_value() && *d);
  EXPECT_EQ((*d)->access_key, "AK");
  // With no "default" entry, an endpoint the file does not name yields no credentials rather than
  // an error.
  EXPECT_FALSE(*credentials_from_text(R"({"http://x":{"accessKeyId":"A","secretAccessKey":"S"}})", "http://y", f));
  // Refused texts: a key id with a space, a missing secret, a region with a space, a top level
  // that is not an object, and a field given twice.
  for (const char* bad : {R"({"default":{"accessKeyId":"A B","secretAccessKey":"S"}})",
                          R"({"default":{"accessKeyId":"A"}})", R"({"default":{"accessKeyId":"A","secretAccessKey":"S","region":"x y"}})",
                          R"([1])", R"({"default":{"accessKeyId":"A","secretAccessKey":"S","secretAccessKey":"S"}})"}) {
    auto r = credentials_from_text(bad, "http://h", f);
    ASSERT_FALSE(r.has_value()) << bad;
    // Whatever the reason for a refusal, the message must not quote a secret value followed by its
    // closing quote.
    EXPECT_EQ(r.error().message().find("S\""), std::string::npos);
  }
}

// Of many writers creating one key at once, exactly one stores it, with
// hard links and with the lock file that stands in where there are none.
TEST(FolderRemote, CreateOnlyHasOneWinnerAndReadsAreCapped) {
  // The third argument of open_folder picks the create-only strategy, so both the hard-link path
  // and the lock-file path face the same race.
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "hard links" : "lock file");
    TempDir dir;
    constexpr int kWriters = 8;
    std::atomic<int> stored{0}, exists{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        // Each thread opens its own transport on the same folder, so the writers share nothing in
        // this process but the folder itself.
        auto t = open_folder(dir / "r", true, links);
        ASSERT_TRUE(t.has_value());
        const std::string body = "writer " + std::to_string(i);
        // CreateOnly reports Stored to the one writer that made the key and a non-error result to
        // each writer that found it there.
        auto r = (*t)->put("tips/6d61696e/00000000000000000002", Body{lom::as_bytes(body)}, PutMode::CreateOnly);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        (*r == PutResult::Stored ? stored : exists)++;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(exists.load(), kWriters - 1);
    auto t = std::move(*open_folder(dir / "r", false));
    // list(prefix, after, max) gives the keys under prefix that come after the given key, at most
    // max of them. list_folders names the folders one level below prefix.
    EXPECT_EQ(*t->list("tips/", "", 10), std::vector<std::string>{"tips/6d61696e/00000000000000000002"});
    EXPECT_EQ(*t->list_folders("tips/", 10), std::vector<std::string>{"6d61696e"});
    // Listing after the only key yields nothing, so the start key itself is excluded.
    EXPECT_TRUE(t->list("tips/", "tips/6d61696e/00000000000000000002", 10)->empty());
    // get takes a byte cap. A body longer than 3 bytes is an error, not a truncated read.
    EXPECT_FALSE(t->get("tips/6d61696e/00000000000000000002", 3).has_value()) << "read past its cap";
    // A missing key is a success holding no value, so it is kept apart from a failure.
    EXPECT_FALSE(t->get("tips/nothing", 100)->has_value());
    // A symbolic link on the remote is not followed.
    fs::create_symlink("/etc/hostname", dir / "r" / "tips" / "link");
    // The link points outside the remote. Reading it must fail as damage, not return the bytes of
    // the outside file.
    auto l = t->get("tips/link", 1 << 20);
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(l.error().message().starts_with("the remote's history is damaged: ")) << l.error().message();
  }
  TempDir dir;
  // A folder whose parent disk does not exist is reported as unreachable instead of being created.
  auto missing = open_folder(dir / "unplugged" / "disk", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("remote isn't reachable: ")) << missing.error().message();
}

// A watch follows a folder's transfers both ways as the bytes move (the
// progress of push and fetch), and ends one with its own error.
TEST(FolderRemote, AWatchFollowsTransfersAndCanEndThem) {
  TempDir dir;
  auto t = std::move(*open_folder(dir / "r", true));
  // At the 1 MiB step implied by the note, 2.5 MiB takes three steps, which is why the checks
  // below expect at least three reports.
  const uint64_t size = (5u << 20) / 2;  // two and a half copy steps
  write_text(dir / "src", std::string(size, 'x'));
  const int in = ::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_TRUE(in >= 0 && out >= 0);
  std::vector<uint64_t> moved;
  // The watch gets the running total of bytes moved. An error it returns stops the transfer and
  // becomes the transfer's result.
  const Watch watch = [&](uint64_t m) -> lom::Status {
    moved.push_back(m);
    return {};
  };
  // After each transfer: at least three reports, totals never going down, and the last report
  // equal to the whole size. The list is then cleared for the next transfer.
  auto follows = [&] {
    EXPECT_GE(moved.size(), 3u);
    EXPECT_TRUE(std::is_sorted(moved.begin(), moved.end()));
    EXPECT_EQ(moved.empty() ? 0 : moved.back(), size);
    moved.clear();
  };
  // A Body can name an open descriptor and a size instead of holding bytes. The watch is reached
  // through a pointer and is called as the copy goes.
  Body body;
  body.fd = in;
  body.size = size;
  body.watch = &watch;
  ASSERT_TRUE(t->put("packs/x.pack", body, PutMode::Replace).has_value());
  follows();
  // get_to writes the key's bytes into an open descriptor, capped at size. It returns the byte
  // count inside an optional that is empty for a missing key.
  auto got = t->get_to("packs/x.pack", out, size, &watch);
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_EQ(**got, size);
  follows();
  // This watch fails at its first report, so the copy ends after its first step.
  const Watch stop = [](uint64_t) -> lom::Status { return std::unexpected(lom::LomError::remote_damaged("stopped")); };
  auto stopped = t->get_to("packs/x.pack", out, size, &stop);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "the remote's history is damaged: stopped");
  struct stat st {};
  ASSERT_EQ(::fstat(out, &st), 0);
  // out held the whole file after the earlier read. A smaller size now shows that get_to started
  // the descriptor over and wrote nothing once the watch failed.
  EXPECT_LT(static_cast<uint64_t>(st.st_size), size) << "the rest was copied after the watch said stop";
  ::close(in);
  ::close(out);
}

}  // namespace
