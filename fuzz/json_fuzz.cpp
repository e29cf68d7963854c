// The strict reader of every JSON text that comes from a device, the page or a download.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"

namespace {

// Infinite or NaN numbers are written as null, so such values cannot come back unchanged.
bool all_finite(const varnock::Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (!all_finite(item)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = varnock::parse_json_strict(text);
  // The shell's own reader and the library's answer alike: same refusals, same values and kinds.
  auto library = varnock::parse_json_strict_by_library(text);
  FUZZ_CHECK(value.has_value() == library.has_value());
  if (value) FUZZ_CHECK(varnock::to_json_text(*value) == varnock::to_json_text(*library));
  if (!value) return 0;
  // What the shell writes back out must read back as the same value.
  const std::string written = varnock::to_json_text(*value);
  auto again = varnock::parse_json_strict(written);
  FUZZ_CHECK(again.has_value());
  if (all_finite(*value)) FUZZ_CHECK(*again == *value);
  // A shallower limit may refuse, but never crash.
  (void)varnock::parse_json_strict(text, 3);
  return 0;
}
