// Answers of an S3 store: a listing either parses or is refused, an error
// answer gives a code of letters and digits, whatever the bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote/s3.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lom::remote::parse_list_page(text);
  for (char c : lom::remote::error_code_of(text)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) std::abort();
  }
  return 0;
}
