// The first line a device sends (its hello) and every envelope after it.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/secure_crypto.h"
#include "fuzz_check.h"
#include "local_network/secure_channel.h"

namespace ln = varnock::local_network;
namespace crypto = varnock::crypto;

namespace {

std::shared_ptr<const crypto::P256PrivateKey> key_from(std::uint8_t first) {
  std::array<std::uint8_t, 32> scalar{};
  for (std::size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<std::uint8_t>(first + i);
  return crypto::P256PrivateKey::from_scalar(scalar.data());
}

const crypto::P256PrivateKey& listener_key() {
  static const auto key = key_from(1);
  return *key;
}

const crypto::P256PrivateKey& device_key() {
  static const auto key = key_from(7);
  return *key;
}

const std::string kSessionId = "2d6f8a52-8a43-4c7e-9a0e-3f1c5b2a9d10";
const std::array<std::uint8_t, ln::kHandshakeNonceSize> kServerNonce{9, 8, 7, 6, 5, 4, 3, 2, 1};

std::string valid_hello() {
  std::array<std::uint8_t, ln::kHandshakeNonceSize> client_nonce{};
  client_nonce.fill(0x42);
  const auto& point = device_key().public_point();
  return varnock::to_json_text(varnock::Json{
      {"clientNonce", varnock::base64_encode(client_nonce.data(), client_nonce.size())},
      {"clientPublicKey", varnock::base64_encode(point.data(), point.size())},
      {"secureVersion", 1},
      {"type", "secureClientHello"},
  });
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto cut = text.find('\n');
    lines.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return lines;
}

// Any hello, then any envelope lines; a failed open must leave the session as it was.
void raw_lines(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.empty()) return;
  ln::SecureSession session;
  auto reply = ln::accept_secure_handshake_with_nonce(session, lines[0], listener_key(), kSessionId, kServerNonce);
  if (reply) {
    FUZZ_CHECK(session.established());
    FUZZ_CHECK(varnock::parse_json_strict(*reply).has_value());
  } else {
    FUZZ_CHECK(!session.established());
    // Still read the envelopes, under a key of our own.
    session.receive_key = crypto::SecretBytes(32);
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto before = session.receive_sequence;
    auto plain = ln::open_sealed_message(session, lines[i]);
    FUZZ_CHECK(session.receive_sequence == (plain ? before + 1 : before));
  }
}

// Envelopes sealed properly under the agreed key, so the fuzzer reaches past authentication.
void sealed_lines(FuzzedDataProvider& in) {
  ln::SecureSession session;
  auto reply = ln::accept_secure_handshake_with_nonce(session, valid_hello(), listener_key(), kSessionId, kServerNonce);
  FUZZ_CHECK(reply.has_value());
  while (in.remaining_bytes() > 0) {
    const std::uint64_t sequence = session.receive_sequence + (in.ConsumeBool() ? in.ConsumeIntegral<std::uint8_t>() : 0);
    std::uint8_t nonce[crypto::kGcmNonceSize];
    for (auto& b : nonce) b = in.ConsumeIntegral<std::uint8_t>();
    const std::string plain = in.ConsumeRandomLengthString(4096);
    auto body = crypto::aes256gcm_seal(*session.receive_key, nonce,
                                       ln::envelope_associated_data(ln::kDeviceToShellLabel, sequence),
                                       reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    FUZZ_CHECK(body.has_value());
    varnock::Bytes sealed(nonce, nonce + sizeof nonce);
    sealed.insert(sealed.end(), body->begin(), body->end());
    // Member order and spacing are the device's choice.
    const std::string gap = in.ConsumeBool() ? " " : "";
    std::string line = "{" + gap + "\"type\":\"secureEnvelope\"," + gap + "\"sequence\":" +
                       std::to_string(sequence) + ",\"sealed\":\"" + varnock::base64_encode(sealed) +
                       "\",\"secureVersion\":1" + gap + "}";
    if (in.ConsumeBool()) line += in.ConsumeRandomLengthString(8);
    const auto before = session.receive_sequence;
    auto opened = ln::open_sealed_message(session, line);
    if (opened) {
      FUZZ_CHECK(*opened == plain);
      FUZZ_CHECK(sequence == before && session.receive_sequence == before + 1);
    } else {
      FUZZ_CHECK(session.receive_sequence == before);
    }
    // A replay of an accepted envelope is refused.
    if (opened) FUZZ_CHECK(!ln::open_sealed_message(session, line).has_value());

    auto outgoing = ln::seal_message(session, plain);
    FUZZ_CHECK(outgoing.has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    sealed_lines(in);
  } else {
    const std::string rest = in.ConsumeRemainingBytesAsString();
    raw_lines(rest);
  }
  return 0;
}
