#include "remote/transport.hpp"

#include <fmt/format.h>

#include "base/try.hpp"

namespace lom::remote {

namespace {

// The character set shared by key segments, S3 prefixes and endpoint hosts; endpoints add ':', '['
// and ']'.
bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Each segment of "a/b/c": non-empty, of key characters, not starting with ".".
bool valid_segments(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    // With no slash left, the segment runs to the end. "a//b" and "a/" both yield an empty segment
    // and are refused.
    std::string_view seg = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg.front() == '.') return false;
    for (char c : seg) {
      if (!key_char(c)) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Narrower than key_char: no capitals and no underscore.
bool bucket_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

LomError bad_url(std::string_view url, std::string_view why) {
  return LomError::remote_setting(fmt::format("{}: {}", lossy_utf8(url), why));
}

// "https://host[:port]" (a bare "host[:port]" means https), without a path.
Result<std::string> normal_endpoint(std::string_view e) {
  std::string scheme = "https://";
  std::string_view rest = e;
  if (e.starts_with("https://")) {
    rest = e.substr(8);
  } else if (e.starts_with("http://")) {
    scheme = "http://";
    rest = e.substr(7);
  } else if (e.find("://") != std::string_view::npos) {
    return std::unexpected(bad_url(e, "an endpoint is https://host[:port] (or http:// for a plain one)"));
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 255) return std::unexpected(bad_url(e, "the endpoint names no host"));
  for (char c : rest) {
    // The colon and brackets allow a port and a bracketed IPv6 literal.
    bool ok = key_char(c) || c == ':' || c == '[' || c == ']';
    if (!ok) return std::unexpected(bad_url(e, "an endpoint is a host and a port, without a path"));
  }
  return scheme + std::string(rest);
}

}  // namespace

// The length cap is checked before the segments are scanned.
bool is_valid_key(std::string_view key) { return key.size() <= 512 && valid_segments(key); }

Result<Location> parse_location(std::string_view url, const std::optional<std::string>& endpoint,
                                const fs::path& cwd) {
  if (url.empty()) return std::unexpected(LomError::remote_setting("the url is empty"));
  if (!is_valid_utf8(url)) return std::unexpected(bad_url(url, "the url is not UTF-8"));
  Location loc;
  if (url.starts_with("s3://")) {
    loc.kind = Location::Kind::S3;
    std::string_view rest = url.substr(5);
    size_t slash = rest.find('/');
    std::string_view bucket = rest.substr(0, slash);
    std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    if (bucket.size() < 3 || bucket.size() > 63) return std::unexpected(bad_url(url, "a bucket name has 3-63 characters"));
    for (char c : bucket) {
      if (!bucket_char(c)) return std::unexpected(bad_url(url, "a bucket name has lower-case letters, digits, dots and dashes"));
    }
    if (!prefix.empty() && (prefix.size() > 256 || !valid_segments(prefix))) {
      return std::unexpected(
          bad_url(url, "the path after the bucket is made of letters, digits, '.', '_' and '-' between single slashes"));
    }
    loc.bucket = std::string(bucket);
    // The stored prefix always ends in "/", while the url is rebuilt without the trailing slash.
    loc.prefix = prefix.empty() ? std::string() : std::string(prefix) + "/";
    loc.url = "s3://" + loc.bucket + (prefix.empty() ? std::string() : "/" + std::string(prefix));
    LOM_TRY_ASSIGN(loc.endpoint, normal_endpoint(endpoint.value_or("https://s3.amazonaws.com")));
    return loc;
  }
  if (endpoint) return std::unexpected(bad_url(url, "--endpoint is only for s3:// remotes"));
  std::string_view path = url;
  if (url.starts_with("file://")) {
    path = url.substr(7);
    if (!path.starts_with('/')) return std::unexpected(bad_url(url, "a file:// url names an absolute path"));
  } else if (url.find("://") != std::string_view::npos) {
    return std::unexpected(bad_url(url, "a remote is a folder or s3://bucket/prefix"));
  }
  // An embedded NUL would cut the path short wherever it is handed to the system as a C string.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(bad_url(url, "the path holds a NUL"));
  fs::path p(path);
  if (p.is_relative()) p = cwd / p;
  p = p.lexically_normal();
  // A trailing slash leaves an empty filename. With cwd "/home", "docs/" normalises to
  // "/home/docs/" and becomes "/home/docs", while "/" stays as it is.
  if (p.has_filename() == false && p != p.root_path()) p = p.parent_path();
  loc.kind = Location::Kind::Folder;
  loc.folder = p;
  loc.url = path_text(p);
  return loc;
}

}  // namespace lom::remote
