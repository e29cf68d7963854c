// The downloaded release catalog: envelope, offer and manifest readers, the signature and every
// named check, then the rollback floor. The first byte chooses: even, the bytes are the catalog as
// fetched; odd, they are an offer that is signed here first, so the checks behind the signature
// are reached.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json.h"
#include "fuzz_check.h"
#include "updater/catalog.h"
#include "updater/high_water.h"
#include "updater/update_lane.h"

namespace up = varnock::updater;

namespace {

constexpr std::uint64_t kNow = 1800000000;

const varnock::Ed25519KeyPair& signing_key() {
  static const varnock::Ed25519KeyPair pair = [] {
    std::array<std::uint8_t, 32> seed{};
    const std::string_view text = "varnock-fuzz-catalog-signing-key";
    std::copy(text.begin(), text.end(), seed.begin());
    return varnock::ed25519_key_pair_from_seed(seed);
  }();
  return pair;
}

const up::UpdateLane& lane() {
  static const up::UpdateLane l = [] {
    up::UpdateLane copy = *up::select_update_lane(up::kUpdateIdentifier, "windows", "x86_64");
    copy.public_key = varnock::base64_encode(signing_key().public_key.data(), signing_key().public_key.size());
    return copy;
  }();
  return l;
}

std::string signed_catalog(std::string_view payload) {
  const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  const auto message = up::catalog_signed_message(bytes);
  const auto signature = varnock::ed25519_sign(signing_key(), message);
  return varnock::to_json_text(varnock::Json{
      {"schema", 1},
      {"payload", varnock::base64_encode(payload)},
      {"signature", varnock::base64_encode(signature.data(), signature.size())},
  });
}

void check_catalog(std::string_view catalog, std::string_view signed_payload, bool was_signed) {
  auto verified = up::verify_signed_catalog(catalog, lane(), kNow);
  if (was_signed) {
    if (!verified) {
      const auto kind = verified.error().kind;
      FUZZ_CHECK(kind != up::UpdateErrorKind::Signature);
      // Only an oversized catalog fails before the offer is read.
      if (kind == up::UpdateErrorKind::Envelope) FUZZ_CHECK(catalog.size() > up::kMaxCatalogBytes);
    } else {
      // An accepted offer is exactly what its reader makes of the signed bytes.
      auto offer = up::deserialize_offer(signed_payload);
      FUZZ_CHECK(offer.ok());
      FUZZ_CHECK(*offer == *verified);
    }
  }
  const up::HighWater floors[] = {{}, {5, "0.1.49"}};
  for (const auto& floor : floors) {
    auto accepted = up::accept_update_offer(catalog, lane(), up::kRunningVersion, kNow, floor);
    if (accepted) {
      FUZZ_CHECK(verified.ok());
      FUZZ_CHECK(accepted->sequence >= floor.sequence);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool sign = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)up::deserialize_envelope(text);
  (void)up::deserialize_offer(text);
  if (sign) {
    check_catalog(signed_catalog(text), text, true);
  } else {
    check_catalog(text, {}, false);
  }

  // Versions: what is accepted is written back the same way.
  if (auto version = up::parse_version(text)) {
    FUZZ_CHECK(std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                   std::to_string(version->patch) ==
               text);
  }
  return 0;
}
