/*
 * Names the objects a remote holds and reads and writes the text of its marker, tip records and
 * version records. Encoders write fields in a fixed order. Decoders take bytes from the remote and
 * turn every failure into RemoteDamaged through damaged(); they insist on lower-case hex
 * identifiers of fixed length, bound every size and reject duplicates. A version record is a
 * header line whose counts say how many commit lines (checked by check_commit) and stream lines
 * (parse_stream_line) follow, and the text must end exactly there. No function keeps state between
 * calls.
 */
#include "sharing/layout.hpp"

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/try.hpp"
#include "objects/codec.hpp"

namespace lom::sharing {

namespace {

constexpr std::string_view kTipsFolder = "tips/";
// The largest uint64_t has 20 decimal digits, so every tip number fits, and zero-padded keys sort
// as text in the same order as their numbers.
constexpr size_t kTipDigits = 20;
// Bounds on a record's parts: far above any real document, far below what
// would exhaust memory.
constexpr size_t kMaxListed = 1u << 20;
// Caps the parents check_commit accepts on one commit.
constexpr size_t kMaxParents = 64;
// Caps a commit's message and author in check_commit.
constexpr size_t kMaxText = 1u << 20;
// Caps stream keys and document paths.
constexpr size_t kMaxKey = 4096;

// Every decoding failure in this file becomes RemoteDamaged through here.
LomError damaged(std::string what) { return LomError::remote_damaged(std::move(what)); }

// An empty string is not all digits, so signed_decimal rejects "" and a lone "-".
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "-12" or "64": a tile coordinate as the manifest writes it.
bool signed_decimal(std::string_view s) {
  // Only one leading minus is stripped: "--1" fails, and at most 19 digits may follow it.
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return all_digits(s) && s.size() <= 19;
}

bool no_controls(std::string_view s) {
  // Bytes are read unsigned, so those at or above 0x80 pass here and are left to the UTF-8 check;
  // C0 controls and DEL are refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return is_valid_utf8(s);
}

// The array's size is checked before any string is copied; a member that is not an array, or an
// element that is not a string, gives a JSON error text for the caller to wrap.
json::JResult<std::vector<std::string>> string_list(const json::Value& obj, const char* key) {
  LOM_TRY_ASSIGN(auto arr, json::member(obj, key));
  if (!arr->IsArray()) return std::unexpected(json::type_error(*arr, "a sequence"));
  if (arr->Size() > kMaxListed) return std::unexpected(fmt::format("\"{}\" lists too many names", key));
  std::vector<std::string> out;
  for (const auto& e : arr->GetArray()) {
    LOM_TRY_ASSIGN(auto s, json::as_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

std::string stream_line(const StreamVersions& s) {
  json::Writer w;
  w.begin_object().key("key").str(s.key).key("versions").begin_array();
  for (const Version& v : s.versions) {
    // A version with no base is written as a one-element array [id]; one with a base is written as
    // [id, base].
    w.begin_array().str(v.id);
    if (v.base) w.str(*v.base);
    w.end_array();
  }
  w.end_array().end_object();
  return w.take();
}

Result<StreamVersions> parse_stream_line(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return std::unexpected(damaged("a stream line does not parse: " + doc.error()));
  const json::Value& v = **doc;
  if (auto c = json::check_object(v, "a stream line"); !c) return std::unexpected(damaged(c.error()));
  auto key = json::get_string(v, "key");
  auto versions = json::member(v, "versions");
  if (!key || !versions || !(*versions)->IsArray()) return std::unexpected(damaged("a stream line lacks its key or versions"));
  StreamVersions s;
  s.key = std::move(*key);
  if (!valid_stream_key(s.key)) return std::unexpected(damaged("a stream key is not one lom writes: " + lossy_utf8(s.key.substr(0, 200))));
  const auto& arr = (*versions)->GetArray();
  if (arr.Empty() || arr.Size() > kMaxListed) return std::unexpected(damaged("stream " + s.key + " lists no versions or too many"));
  // Holds views into the strings of s.versions, so it is filled only after the vector has stopped
  // growing; a push_back could otherwise move the strings the views point at.
  std::set<std::string_view> ids;
  for (const auto& e : arr) {
    // Each version must be exactly [id] or [id, base], with strings only.
    if (!e.IsArray() || e.Size() < 1 || e.Size() > 2 || !e[0].IsString() || (e.Size() == 2 && !e[1].IsString())) {
      return std::unexpected(damaged("stream " + s.key + " has a malformed version"));
    }
    Version ver;
    ver.id.assign(e[0].GetString(), e[0].GetStringLength());
    if (e.Size() == 2) ver.base = std::string(e[1].GetString(), e[1].GetStringLength());
    // Both id and base must be 64 lower-case hex digits, and a version may not be its own base.
    if (!is_lower_hex(ver.id, 64) || (ver.base && !is_lower_hex(*ver.base, 64)) || (ver.base && *ver.base == ver.id)) {
      return std::unexpected(damaged("stream " + s.key + " names a version that is not an object identifier"));
    }
    s.versions.push_back(std::move(ver));
  }
  for (const Version& ver : s.versions) {
    if (!ids.insert(ver.id).second) return std::unexpected(damaged("stream " + s.key + " lists a version twice"));
  }
  return s;
}

}  // namespace

// The doubled braces are fmt escapes, so the text is the JSON object with kFormatVersion as its
// version.
std::string marker_text() { return fmt::format("{{\"format\":\"lom-remote\",\"version\":{}}}", kFormatVersion); }

Status check_marker(ByteView bytes, std::string_view where) {
  auto doc = json::parse(as_text(bytes));
  if (!doc || !(*doc)->IsObject()) return std::unexpected(damaged(fmt::format("{}: {} is not a lom remote's mark", where, kMarkerKey)));
  auto format = json::get_string(**doc, "format");
  auto version = json::get_u64(**doc, "version");
  // A text that does not parse, or lacks the format or version, is treated as not a mark at all;
  // only a well-formed mark with another version number gets the message about the format.
  if (!format || *format != "lom-remote" || !version) {
    return std::unexpected(damaged(fmt::format("{}: {} is not a lom remote's mark", where, kMarkerKey)));
  }
  if (*version != kFormatVersion) {
    return std::unexpected(damaged(fmt::format("{} was written in format {} by a newer lom; this one reads format {}",
                                               where, *version, kFormatVersion)));
  }
  return {};
}

std::string pack_key(std::string_view pack_name) { return "packs/" + std::string(pack_name); }
std::string record_key(std::string_view record) { return "versions/" + std::string(record) + ".lomv"; }

std::optional<std::string> pack_of_key(std::string_view key) {
  // "packs/" is 6 characters, and the rest must be a pack name as is_pack_name checks it.
  if (!key.starts_with("packs/")) return std::nullopt;
  key.remove_prefix(6);
  if (!is_pack_name(key)) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> record_of_key(std::string_view key) {
  // "versions/" is 9 characters and ".lomv" is 5; what lies between them must be 64 hex digits.
  if (!key.starts_with("versions/") || !key.ends_with(".lomv")) return std::nullopt;
  key.remove_prefix(9);
  key.remove_suffix(5);
  if (!is_lower_hex(key, 64)) return std::nullopt;
  return std::string(key);
}

// Spells each byte as two lower-case hex digits, high nibble first, so a branch with '/' in its
// name still makes one folder: "main" gives "tips/6d61696e/".
std::string branch_folder(std::string_view branch) {
  static const char* digits = "0123456789abcdef";
  std::string out(kTipsFolder);
  for (unsigned char c : branch) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  out.push_back('/');
  return out;
}

std::string tip_key(std::string_view branch, uint64_t number) {
  // For example ("main", 3) gives "tips/6d61696e/00000000000000000003".
  return fmt::format("{}{:020}", branch_folder(branch), number);
}

std::optional<std::string> branch_of_folder(std::string_view hex) {
  // The inverse of branch_folder: it rejects an empty, odd-length or over-512-digit name,
  // upper-case digits, and bytes that do not form valid UTF-8.
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 512) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<uint64_t> tip_number(std::string_view key, std::string_view folder) {
  if (!key.starts_with(folder)) return std::nullopt;
  std::string_view rest = key.substr(folder.size());
  // The key must be the folder followed by exactly 20 digits and nothing else.
  if (rest.size() != kTipDigits || !all_digits(rest)) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // Zero is refused because tip numbers count from 1; 20 digits above the uint64_t maximum make
  // from_chars fail, which also gives nullopt.
  if (ec != std::errc() || p != rest.data() + rest.size() || n == 0) return std::nullopt;
  return n;
}

bool is_lower_hex(std::string_view s, size_t length) {
  // Upper-case digits are refused, so each identifier has only one spelling.
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// 64 hex digits plus ".pack" make 69 characters.
bool is_pack_name(std::string_view s) { return s.size() == 69 && s.ends_with(".pack") && is_lower_hex(s.substr(0, 64), 64); }

std::string encode_tip(const TipRecord& t) {
  json::Writer w;
  w.begin_object();
  w.key("format").str("lom-tip");
  w.key("version").u64(kFormatVersion);
  w.key("branch").str(t.branch);
  w.key("number").u64(t.number);
  w.key("commit").str(t.commit);
  w.key("record").str(t.record);
  w.end_object();
  return w.take();
}

Result<TipRecord> decode_tip(ByteView bytes, std::string_view branch, uint64_t number) {
  auto doc = json::parse(as_text(bytes));
  // Used as the prefix of every error below, naming the key the bytes were read from.
  const std::string what = fmt::format("the tip record {} of branch {}", number, branch);
  if (!doc) return std::unexpected(damaged(what + " does not parse: " + doc.error()));
  const json::Value& v = **doc;
  if (auto c = json::check_object(v, "a tip record"); !c) return std::unexpected(damaged(what + ": " + c.error()));
  auto format = json::get_string(v, "format");
  auto version = json::get_u64(v, "version");
  auto b = json::get_string(v, "branch");
  auto n = json::get_u64(v, "number");
  auto commit = json::get_string(v, "commit");
  auto record = json::get_string(v, "record");
  if (!format || *format != "lom-tip" || !version || *version != kFormatVersion || !b || !n || !commit || !record) {
    return std::unexpected(damaged(what + " is not a tip record of this format"));
  }
  // The branch and number inside must equal those of the key, so a record copied under another key
  // is refused.
  if (*b != branch || *n != number) return std::unexpected(damaged(what + " names another branch or number"));
  // A commit id is 12 hex digits and a record name is 64.
  if (!is_lower_hex(*commit, 12) || !is_lower_hex(*record, 64)) {
    return std::unexpected(damaged(what + " names a commit or record that is not an identifier"));
  }
  return TipRecord{std::move(*b), std::move(*commit), std::move(*record), *n};
}

Status check_commit(const Commit& c) {
  auto bad = [&](std::string_view why) {
    // Clips the id to 64 characters and makes it valid UTF-8 before it goes into the message, so a
    // huge or broken id cannot swell the error.
    return std::unexpected(damaged(fmt::format("commit {} {}", lossy_utf8(c.id.substr(0, 64)), why)));
  };
  if (!is_lower_hex(c.id, 12)) return bad("has an id that is not 12 hexadecimal digits");
  if (c.parents.size() > kMaxParents) return bad("has too many parents");
  for (const auto& p : c.parents) {
    // A commit that names itself as a parent is refused.
    if (!is_lower_hex(p, 12) || p == c.id) return bad("names a parent that is not a commit id");
  }
  if (c.restored_from && !is_lower_hex(*c.restored_from, 12)) return bad("was restored from something that is not a commit id");
  if (c.message.size() > kMaxText || c.author.size() > kMaxText || c.hash.size() > 256 || c.timestamp.size() > 64 ||
      c.branch.size() > 256) {
    return bad("holds texts too long for a commit");
  }
  // A commit may touch at most one document.
  if (c.files.size() > 1) return bad("names more than one document");
  for (const auto& f : c.files) {
    if (f.path.size() > kMaxKey || !no_controls(f.path)) return bad("names a document path lom cannot use");
    // A deleted document may not name content; an added or modified one must name 64-hex content
    // and be marked is_kra; any other status is refused.
    if (f.status == FileStatus::Deleted) {
      if (f.content) return bad("deletes a document and names its content");
    } else if (f.status == FileStatus::Added || f.status == FileStatus::Modified) {
      if (!f.content || !is_lower_hex(*f.content, 64) || !f.is_kra) return bad("names a document without its content");
    } else {
      return bad("has a file status lom does not write");
    }
    if (f.file_hash && !is_lower_hex(*f.file_hash, 64)) return bad("names a file hash that is not one");
  }
  return {};
}

std::string record_text(const VersionRecord& r) {
  json::Writer h;
  h.begin_object();
  h.key("format").str("lom-versions");
  h.key("version").u64(kFormatVersion);
  h.key("after").begin_array();
  for (const auto& a : r.after) h.str(a);
  h.end_array();
  h.key("packs").begin_array();
  for (const auto& p : r.packs) h.str(p);
  h.end_array();
  // The counts are the vector sizes, and parse_record_text reads exactly that many commit lines
  // and stream lines after the header.
  h.key("commits").u64(r.commits.size());
  h.key("streams").u64(r.streams.size());
  h.end_object();
  std::string text = h.take();
  text.push_back('\n');
  text += commit_lines(r.commits);
  for (const auto& s : r.streams) {
    text += stream_line(s);
    text.push_back('\n');
  }
  return text;
}

// zstd at level 3.
Result<Bytes> encode_record(const VersionRecord& r) { return codec::zstd_compress(as_bytes(record_text(r)), 3); }

Result<VersionRecord> decode_record(ByteView bytes) {
  auto plain = codec::zstd_decompress(bytes);
  if (!plain) return std::unexpected(damaged("a version record does not decompress: " + plain.error().message()));
  return parse_record_text(as_text(*plain));
}

Result<VersionRecord> parse_record_text(std::string_view text) {
  size_t pos = 0;
  // Yields nothing at the end of the text or when the last piece has no line feed, so an
  // unterminated final line counts as missing.
  auto next_line = [&]() -> std::optional<std::string_view> {
    if (pos >= text.size()) return std::nullopt;
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;  // every line ends in a line feed
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return line;
  };
  auto header_line = next_line();
  if (!header_line) return std::unexpected(damaged("a version record is empty"));
  auto doc = json::parse(*header_line);
  if (!doc) return std::unexpected(damaged("a version record's header does not parse: " + doc.error()));
  const json::Value& h = **doc;
  if (auto c = json::check_object(h, "a record header"); !c) return std::unexpected(damaged(c.error()));
  auto format = json::get_string(h, "format");
  auto version = json::get_u64(h, "version");
  if (!format || *format != "lom-versions" || !version) return std::unexpected(damaged("a version record has an unknown format"));
  if (*version != kFormatVersion) {
    return std::unexpected(damaged(fmt::format("a version record is in format {} of a newer lom", *version)));
  }
  auto after = string_list(h, "after");
  auto packs = string_list(h, "packs");
  auto ncommits = json::get_u64(h, "commits");
  auto nstreams = json::get_u64(h, "streams");
  if (!after || !packs || !ncommits || !nstreams) return std::unexpected(damaged("a version record's header lacks its lists or counts"));
  VersionRecord r;
  for (auto& a : *after) {
    if (!is_lower_hex(a, 64)) return std::unexpected(damaged("a version record builds on something that is not a record name"));
  }
  for (auto& p : *packs) {
    if (!is_pack_name(p)) return std::unexpected(damaged("a version record names a pack that is not a pack name"));
  }
  r.after = std::move(*after);
  r.packs = std::move(*packs);
  // The counts are bounded before the loops; each loop also stops with an error as soon as the
  // lines run out.
  if (*ncommits > kMaxListed || *nstreams > (uint64_t{1} << 24)) return std::unexpected(damaged("a version record claims too much"));
  std::set<std::string> commit_ids;
  for (uint64_t i = 0; i < *ncommits; ++i) {
    auto line = next_line();
    if (!line) return std::unexpected(damaged("a version record ends before its commits do"));
    auto c = parse_commit(*line);
    if (!c) return std::unexpected(damaged("a commit line of a version record does not parse: " + c.error()));
    LOM_TRY(check_commit(*c));
    // A commit id given twice in one record is refused.
    if (!commit_ids.insert(c->id).second) return std::unexpected(damaged("a version record lists commit " + c->id + " twice"));
    r.commits.push_back(std::move(*c));
  }
  std::set<std::string> keys;
  for (uint64_t i = 0; i < *nstreams; ++i) {
    auto line = next_line();
    if (!line) return std::unexpected(damaged("a version record ends before its streams do"));
    LOM_TRY_ASSIGN(auto s, parse_stream_line(*line));
    // A stream key given twice in one record is refused.
    if (!keys.insert(s.key).second) return std::unexpected(damaged("a version record lists stream " + s.key + " twice"));
    r.streams.push_back(std::move(s));
  }
  // Bytes left after the announced lines are refused: a header with commits 2 and streams 1 must
  // be followed by exactly three lines.
  if (pos != text.size()) return std::unexpected(damaged("a version record holds more than its header announces"));
  return r;
}

std::optional<std::string> remote_key_of(std::string_view local_key, std::string_view doc) {
  // With doc "a.kra", "kra:a.kra:manifest" gives "manifest"; keys of any other document give
  // nothing.
  const std::string head = "kra:" + std::string(doc) + ":";
  if (!local_key.starts_with(head)) return std::nullopt;
  return std::string(local_key.substr(head.size()));
}

std::string local_key_of(std::string_view remote_key, std::string_view doc) {
  // Puts the prefix back without checking the key; callers are expected to validate it with
  // valid_stream_key.
  return "kra:" + std::string(doc) + ":" + std::string(remote_key);
}

bool valid_stream_key(std::string_view k) {
  if (k.empty() || k.size() > kMaxKey || !no_controls(k)) return false;
  if (k == "manifest") return true;
  // An entry key needs a non-empty path after "entry:".
  if (k.starts_with("entry:")) return k.size() > 6;
  if (!k.starts_with("tile:")) return false;
  std::string_view rest = k.substr(5);
  // The last colon is taken, so the path may itself hold colons; "tile:a:b:3,-4" has path "a:b"
  // and position 3,-4, while colon 0 means an empty path.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view pos = rest.substr(colon + 1);
  // The first comma splits x from y; in "1,2,3" the y part "2,3" fails signed_decimal.
  const size_t comma = pos.find(',');
  if (comma == std::string_view::npos) return false;
  return signed_decimal(pos.substr(0, comma)) && signed_decimal(pos.substr(comma + 1));
}

}  // namespace lom::sharing
