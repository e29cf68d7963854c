// Canonical base64: the channel's keys and envelopes, the catalog's payload and signature.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "fuzz_check.h"
#include "updater/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto bytes = varnock::base64_decode(text);
  // One accepted text per byte string: what decodes must encode back to the same text.
  if (bytes) FUZZ_CHECK(varnock::base64_encode(*bytes) == text);
  // The updater's reader follows the same rules.
  auto catalog_bytes = varnock::updater::decode_base64_canonical(text);
  FUZZ_CHECK(bytes.has_value() == catalog_bytes.has_value());
  if (bytes) FUZZ_CHECK(*bytes == *catalog_bytes);
  auto signature = varnock::updater::decode_signature(text);
  FUZZ_CHECK(signature.has_value() == (bytes && bytes->size() == 64));

  const std::string encoded = varnock::base64_encode(data, size);
  auto back = varnock::base64_decode(encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->size() == size && std::equal(back->begin(), back->end(), data));
  return 0;
}
