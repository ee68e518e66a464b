// Temporary stand-ins for the document codec until it lands; removed on merge.
#include "kra.hpp"

namespace lom::kra {
namespace {
// Every codec entry point below fails with this I/O error, except referenced_streams.
LomError not_yet() { return LomError::io_text("the document codec is not built yet"); }
}  // namespace
Result<std::shared_ptr<const KraManifest>> load_manifest(Repo&, std::string_view, std::string_view) {
  return std::unexpected(not_yet());
}
Result<KraManifest> load_manifest_memo(Repo&, std::string_view, std::string_view, delta::ReconstructMemo&) {
  return std::unexpected(not_yet());
}
// Returns an empty list instead of an error, so code that walks a manifest's references finds
// none.
std::vector<std::pair<std::string, std::string>> referenced_streams(std::string_view, const KraManifest&) { return {}; }
Result<std::string> commit_kra(Repo&, std::string_view, ByteView, const KraManifest*) { return std::unexpected(not_yet()); }
Result<Bytes> reconstruct_kra(Repo&, std::string_view, const KraManifest&) { return std::unexpected(not_yet()); }
Status write_kra_from(Repo&, std::string_view, const std::vector<KraEntry>&, int) { return std::unexpected(not_yet()); }
Status materialize_kra_into(Repo&, std::string_view, std::string_view, std::string_view, int, int) {
  return std::unexpected(not_yet());
}
}  // namespace lom::kra
