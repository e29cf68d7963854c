// The page's answers to an update offer, read from the address it navigates to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_check.h"
#include "updater/update_answer.h"

namespace up = varnock::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto address = varnock::Url::parse(text);
  if (!address) return 0;
  for (std::string_view nonce : {"3b1f0c8e6a7d4e2f9c0b5a6d7e8f9012", ""}) {
    auto answer = up::parse_update_navigation(*address, nonce);
    if (!answer) continue;
    FUZZ_CHECK(address->host() == std::string(up::kUpdateHost));
    if (answer->kind != up::UpdateAnswer::Kind::Gate) FUZZ_CHECK(!answer->reason);
    if (answer->reason) {
      // The reason shown to the organizer is bounded.
      auto limited = up::limit_gate_reason(answer->reason);
      FUZZ_CHECK(limited && *limited == *answer->reason);
    }
  }
  auto limited = up::limit_gate_reason(std::string(text));
  FUZZ_CHECK(limited && limited->size() <= text.size());
  return 0;
}
