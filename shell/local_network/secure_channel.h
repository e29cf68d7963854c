#pragma once
// The channel every Tournament Wi-Fi device speaks: a P-256 handshake on the first line, then one
// AES-256-GCM envelope per line in each direction with strictly rising sequence numbers.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/secure_crypto.h"

namespace varnock::local_network {

inline constexpr std::string_view kChannelDomain = "varnock-secure-channel/v1";
inline constexpr std::string_view kEnvelopeDomain = "varnock-secure-envelope/v1";
inline constexpr std::string_view kDeviceToShellLabel = "device-to-shell";
inline constexpr std::string_view kShellToDeviceLabel = "shell-to-device";
inline constexpr std::string_view kConfirmLabel = "handshake-confirm";
inline constexpr int kSecureVersion = 1;
inline constexpr std::size_t kHandshakeNonceSize = 32;
inline constexpr std::size_t kMaxPlaintext = 262'144;

using ListenerKey = crypto::P256PrivateKey;

// The channel state of one connection; owned by that connection's thread alone.
struct SecureSession {
  std::uint64_t receive_sequence = 0;
  std::uint64_t send_sequence = 0;
  std::optional<crypto::SecretBytes> receive_key;
  std::optional<crypto::SecretBytes> send_key;
  // The device's public point from its hello; the judge side keys its approval memory on it.
  Bytes device_public_key;
  // Kept ready for every envelope of the connection.
  crypto::GcmContext receive_cipher;
  crypto::GcmContext send_cipher;

  bool established() const { return receive_key.has_value() && send_key.has_value(); }
};

// Lower-case hex SHA-256 of the device's public point; empty before the handshake.
std::string device_key_fingerprint(const SecureSession& session);

// The "secureServerHello" text on success; none (session untouched) on any failure.
std::optional<std::string> accept_secure_handshake(SecureSession& session, std::string_view line,
                                                   const ListenerKey& listener_key,
                                                   const std::string& network_session_id);
// The same with the server nonce given (known-answer tests).
std::optional<std::string> accept_secure_handshake_with_nonce(
    SecureSession& session, std::string_view line, const ListenerKey& listener_key,
    const std::string& network_session_id, const std::array<std::uint8_t, kHandshakeNonceSize>& server_nonce);

// The plaintext of one device envelope; none (session untouched) on any failure.
std::optional<std::string> open_sealed_message(SecureSession& session, std::string_view line);
// The same without a copy: the envelope is decoded and decrypted inside `line`'s own bytes, which
// it uses up whatever the outcome; the answer views the plaintext there.
std::optional<std::string_view> open_sealed_message_in_place(SecureSession& session, std::string& line);

// The "secureEnvelope" text for one outgoing message; none without a send key or over the limit.
std::optional<std::string> seal_message(SecureSession& session, std::string_view plaintext);
// The same written into `line` (its content replaced, its storage kept, with room for the line feed
// after it), sealed and encoded in place; false as above, leaving `line` empty.
bool seal_message_into(SecureSession& session, std::string_view plaintext, std::string& line);

std::string new_uuid_v4();

// The named steps of the handshake, visible for tests.
std::array<std::uint8_t, 32> derive_channel_salt(const std::uint8_t* client_nonce,
                                                 const std::uint8_t* server_nonce,
                                                 std::string_view network_session_id);
std::optional<crypto::SecretBytes> derive_channel_key(const std::array<std::uint8_t, 32>& salt,
                                                      const crypto::SecretBytes& z,
                                                      std::string_view label);
Bytes build_channel_transcript(const std::uint8_t* client_public_key, const std::uint8_t* client_nonce,
                               const std::uint8_t* server_public_key, const std::uint8_t* server_nonce,
                               std::string_view network_session_id);
// The associated data of an envelope: domain, label and sequence joined by "|".
std::string envelope_associated_data(std::string_view label, std::uint64_t sequence);

}  // namespace varnock::local_network
