// transport: the few operations lom needs from a place that shares a
// document's history, over two backends behind one interface — a folder
// (an external disk, a network share, a synced folder) and an S3 bucket
// (any S3-compatible object store, signed with SigV4 by libcurl).
//
// Keys are relative to the remote's root (folder or bucket prefix), made of
// [A-Za-z0-9._-] segments joined by "/" (`is_valid_key`). Every read is
// capped by the caller; a remote is untrusted input. No text this module
// produces holds a credential.
// Errors: RemoteSetting (bad url, endpoint, credentials or CA bundle),
// RemoteUnreachable (connection, timeouts, server failures after retries,
// a folder that is not there), RemoteRefused (the store answered no:
// credentials, a missing bucket, permissions), RemoteDamaged (an answer
// larger than its cap or malformed), IoAt for local files.
// A transport is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace lom::remote {

namespace fs = std::filesystem;

// Where a remote lives, as `parse_location` normalised it.
struct Location {
  enum class Kind { Folder, S3 };
  Kind kind = Kind::Folder;
  std::string url;        // an absolute folder path, or "s3://bucket" or "s3://bucket/prefix"
  std::string endpoint;   // S3 only: "https://host[:port]" or, when asked for, "http://..."
  fs::path folder;        // Folder only
  std::string bucket;     // S3 only
  std::string prefix;     // S3 only: "" or "a/b/" (always ending in "/")
};

// Reads a remote's url: a folder path (absolute, or relative to `cwd`),
// "file:///path", or "s3://bucket[/prefix]" with an endpoint ("host[:port]"
// means https; plain http only when spelled "http://"). The S3 endpoint
// defaults to https://s3.amazonaws.com; a folder takes none.
Result<Location> parse_location(std::string_view url, const std::optional<std::string>& endpoint,
                                const fs::path& cwd);
// True for keys of [A-Za-z0-9._-] segments joined by single "/", none empty,
// none starting with ".", at most 512 bytes.
bool is_valid_key(std::string_view key);

enum class PutMode { Replace, CreateOnly };
enum class PutResult { Stored, Exists };

// Follows one transfer as its bytes move: called with how many of them
// have moved so far (from 0 again when a try starts over). An error it
// returns ends the transfer, which fails with that error.
using Watch = std::function<Status(uint64_t moved)>;

// The bytes a put sends: a buffer, or `size` bytes of an open file from
// offset 0; `watch`, when given, follows them out.
struct Body {
  ByteView bytes;
  int fd = -1;
  uint64_t size = 0;
  const Watch* watch = nullptr;
  uint64_t length() const { return fd >= 0 ? size : bytes.size(); }
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The remote as the user named it, for messages (never a credential).
  virtual std::string describe() const = 0;
  // The object's bytes, or nothing when there is none; RemoteDamaged when
  // it holds more than `max_bytes`.
  virtual Result<std::optional<Bytes>> get(std::string_view key, uint64_t max_bytes) = 0;
  // Writes the object into `fd` from offset 0 (truncating what a failed try
  // left there) and returns its size, or nothing when there is none;
  // `watch`, when given, is called as the bytes land in `fd` (they can be
  // read there when it is called).
  virtual Result<std::optional<uint64_t>> get_to(std::string_view key, int fd, uint64_t max_bytes,
                                                 const Watch* watch) = 0;
  // The object's size, or nothing when there is none.
  virtual Result<std::optional<uint64_t>> size_of(std::string_view key) = 0;
  // Stores the object. CreateOnly never replaces one that exists (the store
  // decides atomically, so of two writers of one key exactly one gets
  // Stored); Replace is for content-named objects, where any copy is right.
  virtual Result<PutResult> put(std::string_view key, const Body& body, PutMode mode) = 0;
  // Keys that start with `prefix` and sort after `start_after`, ascending;
  // RemoteDamaged when there are more than `max_keys`.
  virtual Result<std::vector<std::string>> list(std::string_view prefix, std::string_view start_after,
                                                size_t max_keys) = 0;
  // The names of the "folders" right under `prefix` (which ends in "/").
  virtual Result<std::vector<std::string>> list_folders(std::string_view prefix, size_t max_names) = 0;

  uint64_t bytes_sent() const { return sent_; }
  uint64_t bytes_received() const { return received_; }

 protected:
  uint64_t sent_ = 0;      // body bytes of successful puts
  uint64_t received_ = 0;  // body bytes of successful gets
};


}  // namespace lom::remote
