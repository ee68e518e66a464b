// credentials: the keys an S3 remote is signed with.
//
// Taken from the environment (AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY,
// with AWS_SESSION_TOKEN when set), or else from the per-user file
// "credentials.json" in $XDG_CONFIG_HOME/lom (default ~/.config/lom): an
// object whose members are endpoint urls or "default", each holding
// "accessKeyId", "secretAccessKey" and optionally "sessionToken" and
// "region". The file is refused unless it is a regular file owned by the
// user that no one else may read or write. The region is AWS_REGION,
// AWS_DEFAULT_REGION, the file's "region", or us-east-1.
// No message made here holds a key or any value or name read from the
// file (a key typed into the wrong field must not reach the screen), and
// nothing here writes anywhere.
// Errors: RemoteSetting. Pure reads; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace lom::remote {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty when none
  std::string region;
};

// The per-user file, or nothing when neither XDG_CONFIG_HOME nor HOME is set.
std::optional<std::filesystem::path> credentials_file();
// The credentials for `endpoint` ("s3://bucket/prefix" names the remote in messages).
Result<Credentials> find_credentials(const std::string& endpoint, const std::string& remote_name);
// Parses the file's text for `endpoint`; nothing when it has no entry that fits.
Result<std::optional<Credentials>> credentials_from_text(std::string_view text, const std::string& endpoint,
                                                         const std::filesystem::path& file);

}  // namespace lom::remote
