// The updater's own files read back after a crash or tampering: the rollback floor
// "high-water.json" and the install journal "transaction.json".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "updater/high_water.h"
#include "updater/install_journal.h"

namespace up = varnock::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto floor = up::deserialize_high_water(text)) {
    auto again = up::deserialize_high_water(up::serialize_high_water(*floor));
    FUZZ_CHECK(again.has_value() && *again == *floor);
  }

  if (auto journal = up::deserialize_journal(text)) {
    // Written again, the journal reads back the same (a path that is not UTF-8 is not written).
    if (auto written = up::serialize_journal(*journal)) {
      auto again = up::deserialize_journal(*written);
      FUZZ_CHECK(again.ok() && *again == *journal);
    }
    (void)up::older_folder(*journal);
  }
  return 0;
}
