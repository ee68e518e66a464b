// Temporary stand-ins for the object store until it lands; removed on merge.
#include <unistd.h>

#include "pack.hpp"
#include "repo_chains.hpp"

namespace lom {
ChainStore::ChainStore(std::filesystem::path d) : dir_(std::move(d)) {}
Status ChainStore::flush() { return {}; }
Status ChainStore::report_failures() { return {}; }
bool ChainStore::has_failures() { return false; }
std::optional<Chain> ChainStore::chain(std::string_view) { return std::nullopt; }
PackFile::~PackFile() {
  if (fd >= 0) ::close(fd);
}
}  // namespace lom

#include "kra.hpp"

namespace lom::kra {
namespace {
LomError not_yet() { return LomError::io_text("the document codec is not built yet"); }
}  // namespace
Result<std::shared_ptr<const KraManifest>> load_manifest(Repo&, std::string_view, std::string_view) {
  return std::unexpected(not_yet());
}
Result<KraManifest> load_manifest_memo(Repo&, std::string_view, std::string_view, delta::ReconstructMemo&) {
  return std::unexpected(not_yet());
}
std::vector<std::pair<std::string, std::string>> referenced_streams(std::string_view, const KraManifest&) { return {}; }
Result<std::string> commit_kra(Repo&, std::string_view, ByteView, const KraManifest*) { return std::unexpected(not_yet()); }
Result<Bytes> reconstruct_kra(Repo&, std::string_view, const KraManifest&) { return std::unexpected(not_yet()); }
Status write_kra_from(Repo&, std::string_view, const std::vector<KraEntry>&, int) { return std::unexpected(not_yet()); }
Status materialize_kra_into(Repo&, std::string_view, std::string_view, std::string_view, int, int) {
  return std::unexpected(not_yet());
}
}  // namespace lom::kra
namespace lom::delta {
bool object_exists(Repo&, std::string_view) { return false; }
}  // namespace lom::delta
namespace lom {
std::map<std::string, Chain> ChainStore::export_all() { return {}; }
std::optional<Chains> read_chains_file(const std::filesystem::path&) { return std::nullopt; }
std::optional<std::vector<PackEntry>> pack_header(int) { return std::nullopt; }
}  // namespace lom
namespace lom::delta {
Result<SharedBytes> reconstruct_cached(Repo&, std::string_view, std::string_view, ReconstructMemo&) {
  return std::unexpected(LomError::io_text("not built"));
}
}  // namespace lom::delta
