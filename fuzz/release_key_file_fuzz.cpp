// The release key file: the maintainer's command reads it from disk, where another program may have
// put anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/key_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = varnock::parse_key_file(text);
  if (!key) return 0;
  // One form only: what is read writes back as the very same text, with a cost inside the bounds.
  FUZZ_CHECK(varnock::write_key_file(*key) == text);
  FUZZ_CHECK(varnock::is_sane_key_file_cost(key->cost));
  FUZZ_CHECK(size <= varnock::kMaxKeyFileBytes);
  return 0;
}
