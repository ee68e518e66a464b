// layout: what a remote holds, and the text of each of its records.
//
//   lom-remote.json              marks the remote: {"format":"lom-remote","version":1}
//   packs/{id}.pack              objects, as "LOMP2" packs named like the store's
//                                own (the BLAKE3 of the compressed index)
//   versions/{id}.lomv           version records, named by the BLAKE3 of their bytes
//   tips/{hex of branch}/{n}     tip records: n counts up from 1 in 20 digits;
//                                the highest is the branch's tip
//
// Packs and version records are immutable and named by their content, so
// writing one twice is harmless and a reader can verify what it got. Tip
// records are only ever created, never replaced: a push creates number n+1
// where it read n, and the store lets exactly one of two such pushes make it.
//
// A version record (zstd of lines) holds a header line {"format":
// "lom-versions","version":1,"after":[records],"packs":[packs],"commits":N,
// "streams":M}, then N commit lines exactly as in "commits.log" (oldest
// first) and M stream lines {"key":K,"versions":[[id],[id,base],...]} (in
// chain order). Stream keys leave the document's name out ("manifest",
// "entry:{path}", "tile:{path}:{x},{y}"), so any document can take them in;
// "after" names the records that hold what this one builds on.
// Everything read from a remote is untrusted: decoders check every field
// and give RemoteDamaged. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "objects/chains.hpp"
#include "repo/repo.hpp"

namespace lom::sharing {

inline constexpr std::string_view kMarkerKey = "lom-remote.json";
inline constexpr uint64_t kFormatVersion = 1;
// Caps on what is read from a remote.
inline constexpr uint64_t kMarkerMax = 4096;
inline constexpr uint64_t kTipMax = 4096;
inline constexpr uint64_t kRecordMax = 256ull << 20;
inline constexpr uint64_t kPackMax = (4ull << 30) + (64ull << 20);

std::string marker_text();
// Ok for this format; RemoteDamaged for anything else (a newer format says so).
Status check_marker(ByteView bytes, std::string_view where);

std::string pack_key(std::string_view pack_name);
std::string record_key(std::string_view record);
// The pack or record a key names, when it is one (the inverse of the two above).
std::optional<std::string> pack_of_key(std::string_view key);
std::optional<std::string> record_of_key(std::string_view key);
std::string branch_folder(std::string_view branch);  // "tips/{hex}/"
std::string tip_key(std::string_view branch, uint64_t number);
// The branch a folder name under "tips/" spells, when it is hexadecimal UTF-8.
std::optional<std::string> branch_of_folder(std::string_view hex);
// The number of a tip record key inside `folder`, when it is one.
std::optional<uint64_t> tip_number(std::string_view key, std::string_view folder);

bool is_lower_hex(std::string_view s, size_t length);
bool is_pack_name(std::string_view s);

struct TipRecord {
  std::string branch;
  std::string commit;
  std::string record;
  uint64_t number = 0;
};
std::string encode_tip(const TipRecord& t);
// Checks that the record names `branch` and `number` (those of its key).
Result<TipRecord> decode_tip(ByteView bytes, std::string_view branch, uint64_t number);

struct StreamVersions {
  std::string key;               // without the document's name
  std::vector<Version> versions; // chain order; depth is not carried
};

struct VersionRecord {
  std::vector<std::string> after;
  std::vector<std::string> packs;
  std::vector<Commit> commits;
  std::vector<StreamVersions> streams;
};
Result<Bytes> encode_record(const VersionRecord& r);
// The lines inside the zstd frame, and their reader.
std::string record_text(const VersionRecord& r);
Result<VersionRecord> parse_record_text(std::string_view text);
Result<VersionRecord> decode_record(ByteView bytes);
// A commit record from a remote: ids, parents, files and texts in bounds.
Status check_commit(const Commit& c);

// Stream keys on a remote: "kra:{doc}:" dropped, and put back.
std::optional<std::string> remote_key_of(std::string_view local_key, std::string_view doc);
std::string local_key_of(std::string_view remote_key, std::string_view doc);
bool valid_stream_key(std::string_view remote_key);

}  // namespace lom::sharing
