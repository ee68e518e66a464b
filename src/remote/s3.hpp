// s3: a remote in an S3 bucket, any S3-compatible store (path-style
// addressing: {endpoint}/{bucket}/{prefix}{key}).
//
// Requests are signed by libcurl (CURLOPT_AWS_SIGV4). Two things the
// signer leaves to the caller are done here: the x-amz-content-sha256
// header carries the SHA-256 of the body (stores refuse the signature
// without it), and the query string is sorted and percent-encoded before
// curl signs it as written. CreateOnly is "If-None-Match: *", which the
// store decides atomically (412 when the key exists).
// HTTPS verifies the certificate; AWS_CA_BUNDLE, when set, names the
// certificates for https endpoints only (an unreadable bundle is an error).
// No redirects are followed, and only http and https are spoken. A request
// that fails on the way (connection lost, 500/502/503/504) is tried up to
// four times, puts too (their bodies are the same each time); a refused
// connection or an answer stalled for 30 s (under 1 KiB/s) twice.
// Listings and error answers are parsed with expat; a DOCTYPE ends the parse.
// Errors: see transport.hpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/transport.hpp"

namespace lom::remote {

Result<std::unique_ptr<Transport>> open_s3(const Location& where);

// Percent-encodes for a request (RFC 3986 unreserved kept; "/" kept when `keep_slash`).
std::string uri_encode(std::string_view s, bool keep_slash);
// "k1=v1&k2=v2", sorted by name, names and values percent-encoded.
std::string canonical_query(std::vector<std::pair<std::string, std::string>> params);

// One page of a ListObjectsV2 answer.
struct ListPage {
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;  // CommonPrefixes (with a delimiter)
  bool truncated = false;
  std::string next_token;
};
// Parses a ListObjectsV2 answer; RemoteDamaged when it is not one.
Result<ListPage> parse_list_page(std::string_view xml);
// The <Code> of an S3 error answer reduced to letters and digits, or "".
std::string error_code_of(std::string_view xml);
// SHA-256 as 64 lowercase hex digits.
std::string sha256_hex(ByteView data);

}  // namespace lom::remote
