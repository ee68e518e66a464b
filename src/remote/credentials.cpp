/*
 * Finds the keys that sign requests to an S3 remote. The environment is tried first. If neither
 * key variable is set, the per-user JSON file is used, found through XDG_CONFIG_HOME or HOME.
 * find_credentials opens that file without following a link and checks its type, owner, mode bits
 * and size before reading it. It then passes the text to credentials_from_text, which picks the
 * entry for the endpoint or else "default" and checks every key with plain_token. Both ways end in
 * checked_region, which takes the region from the environment, the file or kDefaultRegion.
 */
#include "remote/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/durable.hpp"
#include "base/json.hpp"
#include "base/try.hpp"

namespace lom::remote {

namespace {

// Compared with the size from fstat before the read buffer is allocated, so a 100 KiB file is
// refused without reading any of it.
constexpr size_t kFileMax = 64 * 1024;
// Used by checked_region when neither the environment nor the file entry names a region.
constexpr const char* kDefaultRegion = "us-east-1";

// An unset variable and one set to the empty string both give "", so callers treat them the same
// way.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Keys and tokens travel in HTTP headers: printable ASCII without spaces.
bool plain_token(std::string_view s) {
  // Each byte must lie strictly between space (0x20) and DEL (0x7f), so a tab, a newline or any
  // byte of 0x80 or above fails.
  if (s.empty() || s.size() > 4096) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Only lowercase letters, digits and '-' are allowed, up to 64 bytes: "us-east-1" passes, while
// "US_EAST" and "" fail.
bool plain_region(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// AWS_REGION wins over AWS_DEFAULT_REGION. An empty result tells callers that the environment
// names no region.
std::string region_from_env() {
  std::string r = env_or_empty("AWS_REGION");
  if (r.empty()) r = env_or_empty("AWS_DEFAULT_REGION");
  return r;
}

// A region from the file is checked by the caller before it gets here, so the only raw value this
// message can quote comes from the environment.
Result<std::string> checked_region(std::string r) {
  if (r.empty()) return std::string(kDefaultRegion);
  if (!plain_region(r)) return std::unexpected(LomError::remote_setting(fmt::format("the region \"{}\" is not a region name", lossy_utf8(r))));
  return r;
}

}  // namespace

// XDG_CONFIG_HOME is used as given; otherwise HOME gets ".config" appended. An empty value counts
// as unset. With only HOME=/home/u set, the result is /home/u/.config/lom/credentials.json.
std::optional<std::filesystem::path> credentials_file() {
  std::filesystem::path home;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    home = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = std::filesystem::path(h) / ".config";
  } else {
    return std::nullopt;
  }
  return home / "lom" / "credentials.json";
}

Result<std::optional<Credentials>> credentials_from_text(std::string_view text, const std::string& endpoint,
                                                         const std::filesystem::path& file) {
  const std::string where = path_text(file);
  // The messages name what is wrong and where, never a value or a name
  // of the file: a key in the wrong place would show on the screen.
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(LomError::remote_setting(fmt::format("{} is not readable JSON: {}", where, doc.error())));
  if (!json::check_object(**doc, "")) {
    return std::unexpected(LomError::remote_setting(fmt::format("{} is not an object of endpoints, each named once", where)));
  }
  // An entry named exactly as the endpoint wins over "default". Once one is found, the other is
  // never consulted, even if the chosen one is malformed.
  const json::Value* entry = json::member_opt(**doc, endpoint.c_str());
  if (entry == nullptr) entry = json::member_opt(**doc, "default");
  // A file with no matching entry is not an error here. find_credentials turns this case into its
  // "no credentials" message.
  if (entry == nullptr) return std::optional<Credentials>();
  // The message names the entry as "default" when that member was chosen, and otherwise by the
  // endpoint string the caller passed in.
  auto bad = [&](const std::string& why) {
    return LomError::remote_setting(fmt::format("{}: the entry for {} {}", where, entry == json::member_opt(**doc, "default") ? "\"default\"" : endpoint, why));
  };
  if (!json::check_object(*entry, "")) return std::unexpected(bad("is not an object naming each field once"));
  auto ak = json::get_string(*entry, "accessKeyId");
  auto sk = json::get_string(*entry, "secretAccessKey");
  if (!ak || !sk) return std::unexpected(bad("needs \"accessKeyId\" and \"secretAccessKey\""));
  auto token = json::get_opt_string(*entry, "sessionToken");
  auto region = json::get_opt_string(*entry, "region");
  // Absent optional fields are fine, but when present they must be strings. A failed lookup is
  // reported without echoing the value.
  if (!token || !region) return std::unexpected(bad("has a value that is not text"));
  Credentials c;
  c.access_key = std::move(*ak);
  c.secret_key = std::move(*sk);
  // A missing token is stored as empty, and Credentials reads empty as no token. For the same
  // reason, the token is validated only when non-empty.
  c.session_token = token->value_or("");
  if (!plain_token(c.access_key) || !plain_token(c.secret_key) ||
      (!c.session_token.empty() && !plain_token(c.session_token))) {
    return std::unexpected(bad("holds a key with spaces or characters that are not plain ASCII"));
  }
  // An environment region overrides the entry's region, and the entry's region is validated only
  // when it will actually be used. For example, with AWS_REGION=eu-west-1 set, a malformed
  // "region" in the file is ignored.
  std::string r = region_from_env();
  if (r.empty()) {
    r = region->value_or("");
    if (!r.empty() && !plain_region(r)) return std::unexpected(bad("has a \"region\" that is not a region name"));
  }
  LOM_TRY_ASSIGN(auto checked, checked_region(std::move(r)));
  c.region = std::move(checked);
  return std::optional<Credentials>(std::move(c));
}

// Once either AWS key variable is set, the file is never opened. The environment fully takes
// precedence.
Result<Credentials> find_credentials(const std::string& endpoint, const std::string& remote_name) {
  const std::string ak = env_or_empty("AWS_ACCESS_KEY_ID");
  const std::string sk = env_or_empty("AWS_SECRET_ACCESS_KEY");
  if (!ak.empty() || !sk.empty()) {
    // A half-set pair is an error that names the missing variable; it does not fall back to the
    // file.
    if (ak.empty() || sk.empty()) {
      return std::unexpected(LomError::remote_setting(fmt::format(
          "{} is set but {} is not", ak.empty() ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID",
          ak.empty() ? "AWS_ACCESS_KEY_ID" : "AWS_SECRET_ACCESS_KEY")));
    }
    Credentials c;
    c.access_key = ak;
    c.secret_key = sk;
    c.session_token = env_or_empty("AWS_SESSION_TOKEN");
    if (!plain_token(c.access_key) || !plain_token(c.secret_key) ||
        (!c.session_token.empty() && !plain_token(c.session_token))) {
      return std::unexpected(LomError::remote_setting(
          "the AWS_* key variables hold spaces or characters that are not plain ASCII"));
    }
    LOM_TRY_ASSIGN(auto region, checked_region(region_from_env()));
    c.region = std::move(region);
    return c;
  }

  auto file = credentials_file();
  // One message serves three cases: no HOME, no file, and a file without a fitting entry. When no
  // path can be built, it shows the default location spelled with $HOME.
  const std::string none = fmt::format(
      "no credentials for {}: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or put them in {} "
      "(readable only by you)",
      remote_name, file ? path_text(*file) : std::string("$HOME/.config/lom/credentials.json"));
  if (!file) return std::unexpected(LomError::remote_setting(none));
  // O_NOFOLLOW makes the open fail with ELOOP when the last component is a symbolic link. That
  // case gets its own message below.
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(LomError::remote_setting(none));
    if (errno == ELOOP) {
      return std::unexpected(LomError::remote_setting(fmt::format("{} is a symbolic link; keep the credentials in a file of your own", path_text(*file))));
    }
    return std::unexpected(io_at(*file, errno));
  }
  // Fd owns the descriptor, so every early return below closes it.
  const Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_at(*file, errno));
  // Checked before a byte is read: a file others can read has leaked already,
  // and one they can write could send the keys elsewhere.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    // Any group or other permission bit (mask 077) fails the check: 0600 passes but 0640 does not.
    // A non-regular file, or one owned by another effective uid, fails as well.
    return std::unexpected(LomError::remote_setting(fmt::format(
        "{} can be read or changed by others; make it yours alone (chmod 600 {}) and use new keys if it leaked",
        path_text(*file), path_text(*file))));
  }
  if (static_cast<uint64_t>(st.st_size) > kFileMax) {
    return std::unexpected(LomError::remote_setting(fmt::format("{} is larger than {} bytes", path_text(*file), kFileMax)));
  }
  // The buffer is sized from fstat and filled from offset 0. A nonzero return is an errno,
  // reported against the path.
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (int e = pread_exact(fd, 0, reinterpret_cast<uint8_t*>(text.data()), text.size()); e != 0) {
    return std::unexpected(io_at(*file, e));
  }
  LOM_TRY_ASSIGN(auto c, credentials_from_text(text, endpoint, *file));
  // The file exists and passed every check but holds neither the endpoint's entry nor "default",
  // so the same "no credentials" message applies.
  if (!c) return std::unexpected(LomError::remote_setting(none));
  return std::move(*c);
}

}  // namespace lom::remote
