/*
 * Serves a remote kept in an S3 bucket through one libcurl handle per transport. Each operation
 * fills a Request. perform repeats perform_once with delays while a failure looks transient.
 * perform_once resets the handle, sets SigV4 signing and the body hash header, streams the body
 * out through on_read from a Source and the answer in through on_write into a capped Sink. Answers
 * in XML go through expat into an XmlState, which gathers listing keys, common prefixes, the
 * truncation flag, the continuation token and an error Code. list_pages follows continuation
 * tokens and strips the remote's prefix.
 */
#include "remote/s3.hpp"

#include <curl/curl.h>
#include <expat.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/durable.hpp"
#include "base/try.hpp"
#include "remote/credentials.hpp"

namespace lom::remote {

namespace {

// Error answers and listings are small; anything larger is not what was asked for.
constexpr uint64_t kErrorBodyMax = 64 * 1024;
// Listing answers may reach 8 MiB before the transfer is stopped as too big.
constexpr uint64_t kListBodyMax = 8ull << 20;
// Chunk size for hashing an fd body.
constexpr size_t kHashStep = size_t{1} << 20;
// Caps the text gathered inside a single XML element.
constexpr size_t kTextMax = 4096;
// Sent as x-amz-content-sha256 when a request carries no body.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// ---- SHA-256 ------------------------------------------------------------------

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Writes two lowercase hex digits per byte, high nibble first: byte 0xa5 gives "a5".
std::string hex_of(const unsigned char* md, unsigned len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// Hashes exactly `size` bytes read by pread from offset 0 in kHashStep chunks, independent of the
// fd's file position.
Result<std::string> sha256_of_fd(int fd, uint64_t size) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(LomError::io_text("SHA-256: cannot start a digest"));
  }
  Bytes buf;
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, kHashStep));
    buf.resize(n);
    if (int e = pread_exact(fd, done, buf.data(), n); e != 0) return std::unexpected(LomError::io(e));
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
    done += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hex_of(md, len);
}

// ---- XML answers ----------------------------------------------------------------

struct XmlState {
  // Kept so the callbacks can stop the parse.
  XML_Parser parser = nullptr;
  // Stack of open element names; its size is the current depth, counting the root.
  std::vector<std::string> path;
  // Name of the first element only. Callers compare it to decide what kind of answer this was.
  std::string root;
  std::string text;
  bool doctype = false;
  bool too_long = false;
  ListPage page;
  std::string code;
};

// Each start clears the gathered text, so only the text of leaf elements survives to on_end.
// Nesting deeper than 16 stops the parser, which makes XML_Parse fail and parse_xml return false.
void on_start(void* ud, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<XmlState*>(ud);
  if (s->path.empty() && s->root.empty()) s->root = name;
  s->path.emplace_back(name);
  s->text.clear();
  if (s->path.size() > 16) XML_StopParser(s->parser, XML_FALSE);
}

void on_text(void* ud, const XML_Char* t, int len) {
  auto* s = static_cast<XmlState*>(ud);
  // Once one element's text would exceed kTextMax, the parse is stopped and too_long is marked.
  if (s->text.size() + static_cast<size_t>(len) > kTextMax) {
    s->too_long = true;
    XML_StopParser(s->parser, XML_FALSE);
    return;
  }
  s->text.append(t, static_cast<size_t>(len));
}

// Matches by depth and parent name. Depth 3 "Key" under "Contents" is root/Contents/Key, and depth
// 2 is a direct child of the root. The root's own name is not checked here; callers check s.root.
void on_end(void* ud, const XML_Char*) {
  auto* s = static_cast<XmlState*>(ud);
  const size_t depth = s->path.size();
  const std::string& name = s->path.back();
  const std::string parent = depth >= 2 ? s->path[depth - 2] : std::string();
  if (depth == 3 && name == "Key" && parent == "Contents") {
    s->page.keys.push_back(s->text);
  } else if (depth == 3 && name == "Prefix" && parent == "CommonPrefixes") {
    s->page.prefixes.push_back(s->text);
  } else if (depth == 2 && name == "IsTruncated") {
    // Only the exact text "true" marks the page as truncated.
    s->page.truncated = s->text == "true";
  } else if (depth == 2 && name == "NextContinuationToken") {
    s->page.next_token = s->text;
  } else if (depth == 2 && name == "Code" && parent == "Error") {
    s->code = s->text;
  }
  s->path.pop_back();
  s->text.clear();
}

// Any DOCTYPE stops the parse, so entity declarations are never processed.
void on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* s = static_cast<XmlState*>(ud);
  s->doctype = true;
  XML_StopParser(s->parser, XML_FALSE);
}

struct ParserFree {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// Parses a whole answer; false when it is not well-formed XML without a DOCTYPE.
bool parse_xml(std::string_view xml, XmlState& s) {
  // XML_Parse takes an int length, so larger inputs are refused before the cast.
  if (xml.size() > static_cast<size_t>(INT32_MAX)) return false;
  std::unique_ptr<XML_ParserStruct, ParserFree> p(XML_ParserCreate(nullptr));
  if (!p) return false;
  s.parser = p.get();
  XML_SetUserData(p.get(), &s);
  XML_SetElementHandler(p.get(), on_start, on_end);
  XML_SetCharacterDataHandler(p.get(), on_text);
  XML_SetStartDoctypeDeclHandler(p.get(), on_doctype);
  // The whole answer is passed at once as the final chunk.
  const XML_Status r = XML_Parse(p.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  return r == XML_STATUS_OK && !s.doctype && !s.too_long;
}

// ---- curl ---------------------------------------------------------------------

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl_global_init runs once per process, guarded by call_once, before the first easy handle is
// made.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the body of an answer goes: into `fd` for a successful one when
// given, else into memory; capped either way.
struct Sink {
  CURL* handle = nullptr;
  int fd = -1;
  // Cap for successful answers. `written` counts every byte received, including error bytes that
  // were dropped.
  uint64_t max_ok = 0;
  uint64_t written = 0;
  Bytes memory;
  bool too_big = false;
  int write_error = 0;
  const Watch* watch = nullptr;
  std::optional<LomError> stopped;  // what the watch ended the answer with
};

// The status is read on every chunk. An error answer keeps at most kErrorBodyMax bytes in memory,
// but reports all bytes consumed so the transfer finishes normally. For example, with written at
// 60 KiB and a 16 KiB chunk, keep is min(16, 64-60) = 4 KiB.
size_t on_write(char* data, size_t size, size_t count, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  const size_t len = size * count;
  long status = 0;
  curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
  const bool ok = status >= 200 && status < 300;
  if (!ok) {
    // Error answers are read for their code only; the rest is dropped.
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(len, kErrorBodyMax - std::min(kErrorBodyMax, s->written)));
    s->memory.insert(s->memory.end(), data, data + keep);
    s->written += len;
    return len;
  }
  // Returning less than len makes curl abort the transfer; the flag set here tells perform_once
  // why.
  if (s->written + len > s->max_ok) {
    s->too_big = true;
    return 0;
  }
  if (s->fd >= 0) {
    if (int e = write_all_fd(s->fd, reinterpret_cast<const uint8_t*>(data), len); e != 0) {
      s->write_error = e;
      return 0;
    }
  } else {
    s->memory.insert(s->memory.end(), data, data + len);
  }
  s->written += len;
  // The watch sees the running total after each chunk. Its error is saved, and the transfer is
  // aborted.
  if (s->watch) {
    if (auto w = (*s->watch)(s->written); !w) {
      s->stopped = std::move(w.error());
      return 0;
    }
  }
  return len;
}

struct Source {
  const Body* body = nullptr;
  uint64_t pos = 0;
  int read_error = 0;
  std::optional<LomError> stopped;  // what the body's watch ended the request with
};

// Fills curl's buffer with up to the bytes left after pos, returning 0 at the end. fd bodies are
// read by pread at pos, so retries and seeks depend only on pos.
size_t on_read(char* buf, size_t size, size_t count, void* ud) {
  auto* s = static_cast<Source*>(ud);
  const uint64_t total = s->body->length();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, total - std::min(total, s->pos)));
  if (want == 0) return 0;
  if (s->body->fd < 0) {
    std::memcpy(buf, s->body->bytes.data() + s->pos, want);
  } else if (int e = pread_exact(s->body->fd, s->pos, reinterpret_cast<uint8_t*>(buf), want); e != 0) {
    s->read_error = e;
    return CURL_READFUNC_ABORT;
  }
  s->pos += want;
  if (s->body->watch) {
    if (auto w = (*s->body->watch)(s->pos); !w) {
      s->stopped = std::move(w.error());
      return CURL_READFUNC_ABORT;
    }
  }
  return want;
}

// Only absolute seeks inside the body are accepted. Because on_read continues from pos, a seek to
// 0 replays the whole body.
int on_seek(void* ud, curl_off_t offset, int origin) {
  auto* s = static_cast<Source*>(ud);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > s->body->length()) return CURL_SEEKFUNC_FAIL;
  s->pos = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Curl failures that perform may retry. Every other curl code fails on the first attempt.
bool transient_curl(CURLcode c) {
  return c == CURLE_COULDNT_CONNECT || c == CURLE_OPERATION_TIMEDOUT || c == CURLE_SEND_ERROR ||
         c == CURLE_RECV_ERROR || c == CURLE_GOT_NOTHING || c == CURLE_PARTIAL_FILE || c == CURLE_HTTP2 ||
         c == CURLE_HTTP2_STREAM;
}

// Only these 5xx statuses are retried; other statuses are returned after one attempt.
bool transient_status(long s) { return s == 500 || s == 502 || s == 503 || s == 504; }

struct Request {
  const char* method = "GET";
  std::string key;  // relative to the prefix; empty for the bucket itself
  std::vector<std::pair<std::string, std::string>> query;
  const Body* body = nullptr;
  // Makes perform_once send If-None-Match: *.
  bool create_only = false;
  // -1 keeps a successful answer in memory instead of writing it to a file.
  int sink_fd = -1;
  uint64_t max_bytes = 0;
  const Watch* watch = nullptr;  // follows the body written to sink_fd
};

struct Response {
  long status = 0;
  Bytes body;            // the answer's body when it was not written to the sink
  uint64_t size = 0;     // bytes of a successful body, or Content-Length of a HEAD
  // put checks this to tell whether an earlier attempt may have stored the object.
  int attempts = 0;
};

class S3Transport final : public Transport {
 public:
  // Takes ownership of the curl handle, which every request on this transport reuses.
  S3Transport(Location where, Credentials creds, std::optional<std::string> ca, CURL* handle)
      : loc_(std::move(where)), creds_(std::move(creds)), ca_(std::move(ca)), handle_(handle) {}

  std::string describe() const override { return loc_.url; }

  Result<std::optional<Bytes>> get(std::string_view key, uint64_t max_bytes) override {
    Request r;
    r.key = std::string(key);
    r.max_bytes = max_bytes;
    LOM_TRY_ASSIGN(auto res, perform(r));
    // A 404 means the key is absent, unless the error Code is NoSuchBucket, which goes to failure
    // instead.
    if (res.status == 404 && error_code_of(as_text(res.body)) != "NoSuchBucket") return std::optional<Bytes>();
    if (res.status != 200) return std::unexpected(failure(res, key));
    received_ += res.body.size();
    return std::optional<Bytes>(std::move(res.body));
  }

  Result<std::optional<uint64_t>> get_to(std::string_view key, int fd, uint64_t max_bytes,
                                         const Watch* watch) override {
    Request r;
    r.key = std::string(key);
    r.sink_fd = fd;
    r.max_bytes = max_bytes;
    r.watch = watch;
    LOM_TRY_ASSIGN(auto res, perform(r));
    if (res.status == 404 && error_code_of(as_text(res.body)) != "NoSuchBucket") return std::optional<uint64_t>();
    if (res.status != 200) return std::unexpected(failure(res, key));
    received_ += res.size;
    return std::optional<uint64_t>(res.size);
  }

  Result<std::optional<uint64_t>> size_of(std::string_view key) override {
    Request r;
    r.method = "HEAD";
    r.key = std::string(key);
    LOM_TRY_ASSIGN(auto res, perform(r));
    // HEAD answers carry no body and so no error Code. Every 404 here reads as absent, including a
    // missing bucket.
    if (res.status == 404) return std::optional<uint64_t>();
    if (res.status != 200) return std::unexpected(failure(res, key));
    return std::optional<uint64_t>(res.size);
  }

  Result<PutResult> put(std::string_view key, const Body& body, PutMode mode) override {
    Request r;
    r.method = "PUT";
    r.key = std::string(key);
    r.body = &body;
    r.create_only = mode == PutMode::CreateOnly;
    LOM_TRY_ASSIGN(auto res, perform(r));
    if (res.status == 200) {
      sent_ += body.length();
      return PutResult::Stored;
    }
    if (res.status == 412 && r.create_only) {
      // A try whose answer was lost may have stored the object: when the
      // stored bytes are these, this writer made it.
      if (res.attempts > 1 && body.fd < 0) {
        // The read is capped at the body's size, so a larger stored object makes get fail, and
        // that case is also reported as Exists.
        auto there = get(key, body.bytes.size());
        if (there && *there && std::equal(there->value().begin(), there->value().end(), body.bytes.begin(),
                                          body.bytes.end())) {
          sent_ += body.length();
          return PutResult::Stored;
        }
      }
      return PutResult::Exists;
    }
    return std::unexpected(failure(res, key));
  }

  Result<std::vector<std::string>> list(std::string_view prefix, std::string_view start_after,
                                        size_t max_keys) override {
    std::vector<std::string> keys;
    LOM_TRY(list_pages(prefix, start_after, false, max_keys, [&](ListPage& page) { keys = std::move(page.keys); }));
    return keys;
  }

  Result<std::vector<std::string>> list_folders(std::string_view prefix, size_t max_names) override {
    std::vector<std::string> names;
    // The "/" delimiter makes the store return common prefixes. These already arrive relative to
    // the remote's root from list_pages.
    LOM_TRY(list_pages(prefix, "", true, max_names, [&](ListPage& page) {
      for (auto& p : page.prefixes) {
        std::string_view n(p);
        // Removes the asked prefix and any trailing '/': prefix "tips/" with common prefix
        // "tips/x/" gives "x". Names keep the store's order.
        n.remove_prefix(std::min(n.size(), prefix.size()));
        while (n.ends_with('/')) n.remove_suffix(1);
        names.emplace_back(n);
      }
    }));
    return names;
  }

 private:
  // Lists every page; `done` gets the keys (without the remote's prefix)
  // and the common prefixes (relative to the remote's root) of all pages.
  template <class Done>
  Status list_pages(std::string_view prefix, std::string_view start_after, bool folders, size_t max_entries,
                    Done&& done) {
    // Prefix and start_after are made absolute by prepending the remote's own prefix inside the
    // bucket.
    const std::string full_prefix = loc_.prefix + std::string(prefix);
    ListPage all;
    std::string token;
    for (size_t page_no = 0;; ++page_no) {
      Request r;
      r.query = {{"list-type", "2"}, {"prefix", full_prefix}};
      if (!start_after.empty()) r.query.emplace_back("start-after", loc_.prefix + std::string(start_after));
      if (!token.empty()) r.query.emplace_back("continuation-token", token);
      if (folders) r.query.emplace_back("delimiter", "/");
      r.max_bytes = kListBodyMax;
      LOM_TRY_ASSIGN(auto res, perform(r));
      if (res.status != 200) return std::unexpected(failure(res, prefix));
      // A 200 answer that is not a ListBucketResult is treated as damage.
      LOM_TRY_ASSIGN(auto page, parse_list_page(as_text(res.body)));
      for (auto& k : page.keys) {
        // Keys outside the asked prefix are refused as damage rather than skipped.
        if (!k.starts_with(full_prefix)) {
          return std::unexpected(LomError::remote_damaged(fmt::format("{} listed a key outside {}", describe(), full_prefix)));
        }
        // With loc_.prefix "backups/", the key "backups/tips/x" becomes "tips/x".
        all.keys.push_back(k.substr(loc_.prefix.size()));
      }
      for (auto& p : page.prefixes) {
        if (!p.starts_with(full_prefix)) {
          return std::unexpected(LomError::remote_damaged(fmt::format("{} listed a key outside {}", describe(), full_prefix)));
        }
        all.prefixes.push_back(p.substr(loc_.prefix.size()));
      }
      // Counts entries across all pages so far, so going past the limit fails as soon as it
      // happens.
      if (all.keys.size() + all.prefixes.size() > max_entries) {
        return std::unexpected(LomError::remote_damaged(
            fmt::format("{} holds more than {} entries under {}", describe(), max_entries, prefix)));
      }
      if (!page.truncated) break;
      // A truncated page must bring a new, non-empty token. An empty token, a repeated token, or
      // more than max_entries pages counts as a listing that never ends.
      if (page.next_token.empty() || page.next_token == token || page_no > max_entries) {
        return std::unexpected(LomError::remote_damaged(fmt::format("{} gave a listing that does not end", describe())));
      }
      token = page.next_token;
    }
    // Keys are sorted; prefixes are left in the store's order.
    std::sort(all.keys.begin(), all.keys.end());
    done(all);
    return {};
  }

  // Builds endpoint/bucket, then the encoded prefix+key with '/' kept, then the canonical query.
  // Prefix "p/" and key "a b" give ".../bucket/p/a%20b".
  std::string url_for(const Request& r) const {
    std::string url = loc_.endpoint + "/" + loc_.bucket;
    if (!r.key.empty()) url += "/" + uri_encode(loc_.prefix + r.key, true);
    if (!r.query.empty()) url += "?" + canonical_query(r.query);
    return url;
  }

  // The store's Code is already reduced by error_code_of to letters and digits. A 403 gets a hint
  // for the three codes that point at keys or the clock. A 404 NoSuchBucket names the bucket.
  // Statuses of 500 or above become unreachable, and everything else becomes refused, naming the
  // key.
  LomError failure(const Response& res, std::string_view key) const {
    const std::string code = error_code_of(as_text(res.body));
    const std::string tag = code.empty() ? fmt::format("HTTP {}", res.status) : fmt::format("HTTP {} {}", res.status, code);
    if (res.status == 403) {
      if (code == "InvalidAccessKeyId") return LomError::remote_refused(fmt::format("{}: the store does not know the access key ({})", describe(), tag));
      if (code == "SignatureDoesNotMatch") return LomError::remote_refused(fmt::format("{}: the secret key does not match the access key ({})", describe(), tag));
      if (code == "RequestTimeTooSkewed") return LomError::remote_refused(fmt::format("{}: this machine's clock is too far off ({})", describe(), tag));
      return LomError::remote_refused(fmt::format("{}: access denied ({})", describe(), tag));
    }
    if (res.status == 404 && code == "NoSuchBucket") {
      return LomError::remote_refused(fmt::format("{}: there is no bucket {} at {} ({})", describe(), loc_.bucket, loc_.endpoint, tag));
    }
    if (res.status >= 500) return LomError::remote_unreachable(fmt::format("{}: the store failed ({})", describe(), tag));
    return LomError::remote_refused(fmt::format("{}: {} for {}", describe(), tag, key.empty() ? std::string_view("the bucket") : key));
  }

  Result<Response> perform(const Request& r) {
    // A refused connection or a stalled answer is tried twice (a store that
    // is down should not hold the painter for minutes); other failures on
    // the way four times.
    static const int kDelaysMs[] = {250, 1000, 3000};
    Response res;
    for (int attempt = 1;; ++attempt) {
      bool transient = false;
      CURLcode code = CURLE_OK;
      std::string detail;
      auto one = perform_once(r, res, transient, code, detail);
      res.attempts = attempt;
      const int limit = code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT ? 2 : 4;
      if (!transient || attempt >= limit) {
        // A transient status such as 503 that survives its last attempt comes back as a Response,
        // not an error; callers map it through failure.
        if (!one) return std::unexpected(one.error());
        return res;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kDelaysMs[attempt - 1]));
    }
  }

  Status perform_once(const Request& r, Response& res, bool& transient, CURLcode& code, std::string& detail) {
    CURL* h = handle_.get();
    // Resetting clears every option set by the previous request, while the handle and its live
    // connections are kept.
    curl_easy_reset(h);
    // Each attempt starts from an empty Response.
    res = Response{};
    // The hash is computed before sending, so an fd body is read once for hashing and again while
    // uploading, on every attempt.
    std::string body_hash = kEmptyHash;
    if (r.body != nullptr) {
      if (r.body->fd >= 0) {
        LOM_TRY_ASSIGN(auto hh, sha256_of_fd(r.body->fd, r.body->size));
        body_hash = std::move(hh);
      } else {
        body_hash = sha256_hex(r.body->bytes);
      }
    }
    std::unique_ptr<curl_slist, SlistFree> headers;
    // curl_slist_append returns the new head of the list; `headers` stays its only owner.
    auto add = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
    add("x-amz-content-sha256: " + body_hash);
    if (!creds_.session_token.empty()) add("x-amz-security-token: " + creds_.session_token);
    if (r.create_only) add("If-None-Match: *");

    if (r.sink_fd >= 0) {
      // The sink file is emptied on each attempt, so a retry never appends to a partial earlier
      // answer.
      if (::ftruncate(r.sink_fd, 0) != 0 || ::lseek(r.sink_fd, 0, SEEK_SET) != 0) return std::unexpected(LomError::io(errno));
    }
    Sink sink;
    sink.handle = h;
    sink.fd = r.sink_fd;
    sink.max_ok = r.max_bytes;
    sink.watch = r.watch;
    Source source;
    source.body = r.body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string url = url_for(r);
    // Provider string for curl's SigV4 signing, built from the credentials' region.
    const std::string sigv4 = "aws:amz:" + creds_.region + ":s3";

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only http and https are allowed. Redirects are not followed, so they come back as their own
    // status.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, creds_.access_key.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, creds_.secret_key.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Connecting may take 10 s. Staying below 1024 bytes/s for 30 s aborts with
    // CURLE_OPERATION_TIMEDOUT, which perform retries only once.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (ca_) curl_easy_setopt(h, CURLOPT_CAINFO, ca_->c_str());
    if (std::strcmp(r.method, "HEAD") == 0) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (std::strcmp(r.method, "PUT") == 0) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body->length()));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &source);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    code = curl_easy_perform(h);
    // The callbacks' own flags are checked before curl's code, since an abort from a callback
    // shows up only as a generic curl error.
    if (sink.stopped) return std::unexpected(std::move(*sink.stopped));
    if (source.stopped) return std::unexpected(std::move(*source.stopped));
    if (sink.too_big) {
      return std::unexpected(LomError::remote_damaged(
          fmt::format("{}: {} holds more than the {} bytes allowed", describe(), r.key.empty() ? "a listing" : r.key, r.max_bytes)));
    }
    if (sink.write_error != 0) return std::unexpected(LomError::io(sink.write_error));
    if (source.read_error != 0) return std::unexpected(LomError::io(source.read_error));
    // Only transport failures reach here; `transient` tells perform whether to try again.
    if (code != CURLE_OK) {
      transient = transient_curl(code);
      detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      return std::unexpected(LomError::remote_unreachable(fmt::format("{} at {}: {}", describe(), loc_.endpoint, detail)));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
    if (std::strcmp(r.method, "HEAD") == 0) {
      curl_off_t len = -1;
      curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      // A missing (-1) or zero Content-Length gives 0.
      res.size = len > 0 ? static_cast<uint64_t>(len) : 0;
    } else {
      res.size = sink.written;
    }
    res.body = std::move(sink.memory);
    // Any HTTP status, including an error status, returns success from this function; perform
    // decides on retries using `transient`.
    transient = transient_status(res.status);
    return {};
  }

  Location loc_;
  Credentials creds_;
  std::optional<std::string> ca_;
  std::unique_ptr<CURL, CurlFree> handle_;
};

}  // namespace

std::string sha256_hex(ByteView data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_of(md, len);
}

// Unreserved bytes are kept, and every other byte becomes %XX in uppercase hex. "a b/c" gives
// "a%20b/c" with keep_slash, and "a%20b%2Fc" without it.
std::string uri_encode(std::string_view s, bool keep_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// Pairs are sorted after encoding, by key and then value: {prefix "a/", list-type "2"} gives
// "list-type=2&prefix=a%2F".
std::string canonical_query(std::vector<std::pair<std::string, std::string>> params) {
  for (auto& [k, v] : params) {
    k = uri_encode(k, false);
    v = uri_encode(v, false);
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

Result<ListPage> parse_list_page(std::string_view xml) {
  XmlState s;
  if (!parse_xml(xml, s) || s.root != "ListBucketResult") {
    return std::unexpected(LomError::remote_damaged("the store's listing is not a ListBucketResult"));
  }
  return std::move(s.page);
}

// Returns "" for anything that is not well-formed XML with an Error root. Otherwise it keeps only
// letters and digits of Code, at most 64 of them.
std::string error_code_of(std::string_view xml) {
  XmlState s;
  if (!parse_xml(xml, s) || s.root != "Error") return {};
  std::string out;
  for (char c : s.code) {
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) && out.size() < 64) out.push_back(c);
  }
  return out;
}

// Credentials are found first, so a missing key fails before any handle is made. AWS_CA_BUNDLE is
// honoured only for https endpoints; it is opened once to check it can be read, then closed, and
// its path is passed to curl.
Result<std::unique_ptr<Transport>> open_s3(const Location& where) {
  LOM_TRY_ASSIGN(auto creds, find_credentials(where.endpoint, where.url));
  std::optional<std::string> ca;
  if (where.endpoint.starts_with("https://")) {
    if (const char* bundle = std::getenv("AWS_CA_BUNDLE"); bundle != nullptr && *bundle != '\0') {
      int fd = ::open(bundle, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return std::unexpected(LomError::remote_setting(
            fmt::format("AWS_CA_BUNDLE names {}, which can't be read: {}", lossy_utf8(bundle), os_error_text(errno))));
      }
      ::close(fd);
      ca = bundle;
    }
  }
  global_init();
  CURL* h = curl_easy_init();
  if (h == nullptr) return std::unexpected(LomError::io_text("libcurl: cannot make a handle"));
  return std::unique_ptr<Transport>(new S3Transport(where, std::move(creds), std::move(ca), h));
}

}  // namespace lom::remote
