#include "local_network/secure_channel.h"

#include <charconv>

#include "base/json.h"

namespace varnock::local_network {
namespace {

bool is_integer_one(const Json& v) {
  return (v.is_number_integer() || v.is_number_unsigned()) && v.get<std::int64_t>() == kSecureVersion;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0x0F];
  }
  return out;
}

std::optional<Bytes> decode_member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return base64_decode(it->get_ref<const std::string&>());
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every envelope is a flat object of plain ASCII strings and non-negative integers. Such a line is
// read here in one pass; anything else (escapes, other bytes, nesting, other numbers or literals,
// repeated names) answers none and goes to the strict reader, which has the last word.
std::optional<Json> read_flat_object(std::string_view s) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && is_json_space(s[i])) ++i;
  };
  auto read_string = [&](std::string_view& out) {
    if (i >= s.size() || s[i] != '"') return false;
    const std::size_t start = ++i;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++i;
    }
    if (i >= s.size()) return false;
    out = s.substr(start, i - start);
    ++i;
    return true;
  };
  skip_space();
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  skip_space();
  Json object = Json::object();
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view key;
      if (!read_string(key)) return std::nullopt;
      skip_space();
      if (i >= s.size() || s[i] != ':') return std::nullopt;
      ++i;
      skip_space();
      std::string name(key);
      if (object.contains(name)) return std::nullopt;
      if (i < s.size() && s[i] == '"') {
        std::string_view value;
        if (!read_string(value)) return std::nullopt;
        object[name] = std::string(value);
      } else if (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        const std::size_t start = i;
        if (s[i] == '0') {
          ++i;
        } else {
          while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
        if (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' || s[i] == 'E')) {
          return std::nullopt;
        }
        std::uint64_t number = 0;
        auto [end, ec] = std::from_chars(s.data() + start, s.data() + i, number);
        if (ec != std::errc() || end != s.data() + i) return std::nullopt;
        object[name] = number;
      } else {
        return std::nullopt;
      }
      skip_space();
      if (i >= s.size()) return std::nullopt;
      if (s[i] == ',') {
        ++i;
        skip_space();
        continue;
      }
      if (s[i] != '}') return std::nullopt;
      ++i;
      break;
    }
  }
  skip_space();
  if (i != s.size()) return std::nullopt;
  return object;
}

}  // namespace

std::string new_uuid_v4() { return crypto::new_uuid_v4(); }

std::string device_key_fingerprint(const SecureSession& session) {
  if (session.device_public_key.empty()) return {};
  auto digest = crypto::sha256(session.device_public_key);
  return hex_lower(digest.data(), digest.size());
}

std::array<std::uint8_t, 32> derive_channel_salt(const std::uint8_t* client_nonce,
                                                 const std::uint8_t* server_nonce,
                                                 std::string_view network_session_id) {
  Bytes input;
  input.reserve(2 * kHandshakeNonceSize + network_session_id.size());
  input.insert(input.end(), client_nonce, client_nonce + kHandshakeNonceSize);
  input.insert(input.end(), server_nonce, server_nonce + kHandshakeNonceSize);
  input.insert(input.end(), network_session_id.begin(), network_session_id.end());
  return crypto::sha256(input);
}

std::optional<crypto::SecretBytes> derive_channel_key(const std::array<std::uint8_t, 32>& salt,
                                                      const crypto::SecretBytes& z,
                                                      std::string_view label) {
  std::string info;
  info.reserve(kChannelDomain.size() + 1 + label.size());
  info.append(kChannelDomain).append("|").append(label);
  return crypto::hkdf_sha256(salt.data(), salt.size(), z, info, 32);
}

Bytes build_channel_transcript(const std::uint8_t* client_public_key, const std::uint8_t* client_nonce,
                               const std::uint8_t* server_public_key, const std::uint8_t* server_nonce,
                               std::string_view network_session_id) {
  Bytes t;
  t.reserve(kChannelDomain.size() + 1 + 2 * (crypto::kP256PointSize + kHandshakeNonceSize) +
            network_session_id.size());
  t.insert(t.end(), kChannelDomain.begin(), kChannelDomain.end());
  t.push_back(0);
  t.insert(t.end(), client_public_key, client_public_key + crypto::kP256PointSize);
  t.insert(t.end(), client_nonce, client_nonce + kHandshakeNonceSize);
  t.insert(t.end(), server_public_key, server_public_key + crypto::kP256PointSize);
  t.insert(t.end(), server_nonce, server_nonce + kHandshakeNonceSize);
  t.insert(t.end(), network_session_id.begin(), network_session_id.end());
  return t;
}

std::string envelope_associated_data(std::string_view label, std::uint64_t sequence) {
  std::string aad;
  aad.reserve(kEnvelopeDomain.size() + label.size() + 22);
  aad.append(kEnvelopeDomain).append("|").append(label).append("|").append(std::to_string(sequence));
  return aad;
}

std::optional<std::string> accept_secure_handshake(SecureSession& session, std::string_view line,
                                                   const ListenerKey& listener_key,
                                                   const std::string& network_session_id) {
  std::array<std::uint8_t, kHandshakeNonceSize> nonce{};
  if (!crypto::random_bytes(nonce.data(), nonce.size())) return std::nullopt;
  return accept_secure_handshake_with_nonce(session, line, listener_key, network_session_id, nonce);
}

std::optional<std::string> accept_secure_handshake_with_nonce(
    SecureSession& session, std::string_view line, const ListenerKey& listener_key,
    const std::string& network_session_id,
    const std::array<std::uint8_t, kHandshakeNonceSize>& server_nonce) {
  if (session.established()) return std::nullopt;
  auto parsed = parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& hello = *parsed;
  auto version = hello.find("secureVersion");
  if (version == hello.end() || !is_integer_one(*version)) return std::nullopt;
  auto type = hello.find("type");
  if (type == hello.end() || !type->is_string() || type->get_ref<const std::string&>() != "secureClientHello") {
    return std::nullopt;
  }
  auto client_key = decode_member(hello, "clientPublicKey");
  auto client_nonce = decode_member(hello, "clientNonce");
  if (!client_key || !client_nonce) return std::nullopt;
  if (client_key->size() != crypto::kP256PointSize || client_nonce->size() != kHandshakeNonceSize) {
    return std::nullopt;
  }
  auto z = listener_key.shared_x(client_key->data(), client_key->size());
  if (!z) return std::nullopt;

  const auto& server_public = listener_key.public_point();
  auto salt = derive_channel_salt(client_nonce->data(), server_nonce.data(), network_session_id);
  auto receive = derive_channel_key(salt, *z, kDeviceToShellLabel);
  auto send = derive_channel_key(salt, *z, kShellToDeviceLabel);
  auto confirm = derive_channel_key(salt, *z, kConfirmLabel);
  crypto::cleanse(salt.data(), salt.size());
  z.reset();  // wipes Z
  if (!receive || !send || !confirm) return std::nullopt;

  auto transcript = build_channel_transcript(client_key->data(), client_nonce->data(),
                                             server_public.data(), server_nonce.data(),
                                             network_session_id);
  auto proof = crypto::hmac_sha256(*confirm, transcript.data(), transcript.size());

  session.receive_key = std::move(*receive);
  session.send_key = std::move(*send);
  session.device_public_key = std::move(*client_key);

  // Members in byte-wise order, as the std::map-backed Json writes them.
  Json reply = {
      {"networkSessionID", network_session_id},
      {"proof", base64_encode(proof.data(), proof.size())},
      {"secureVersion", kSecureVersion},
      {"serverNonce", base64_encode(server_nonce.data(), server_nonce.size())},
      {"serverPublicKey", base64_encode(server_public.data(), server_public.size())},
      {"type", "secureServerHello"},
  };
  return to_json_text(reply);
}

std::optional<std::string> open_sealed_message(SecureSession& session, std::string_view line) {
  if (!session.receive_key) return std::nullopt;
  auto parsed = read_flat_object(line);
  if (!parsed) parsed = parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& env = *parsed;
  auto seq = env.find("sequence");
  if (seq == env.end() || !seq->is_number_unsigned() ||
      seq->get<std::uint64_t>() != session.receive_sequence) {
    return std::nullopt;
  }
  auto version = env.find("secureVersion");
  if (version == env.end() || !is_integer_one(*version)) return std::nullopt;
  auto type = env.find("type");
  if (type == env.end() || !type->is_string() || type->get_ref<const std::string&>() != "secureEnvelope") {
    return std::nullopt;
  }
  auto sealed = decode_member(env, "sealed");
  if (!sealed || sealed->size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) return std::nullopt;
  const std::uint64_t sequence = session.receive_sequence;
  auto plain = crypto::aes256gcm_open(*session.receive_key, sealed->data(),
                                      envelope_associated_data(kDeviceToShellLabel, sequence),
                                      sealed->data() + crypto::kGcmNonceSize,
                                      sealed->size() - crypto::kGcmNonceSize);
  if (!plain || plain->size() > kMaxPlaintext) return std::nullopt;
  session.receive_sequence = sequence + 1;
  return plain;
}

std::optional<std::string> seal_message(SecureSession& session, std::string_view plaintext) {
  std::uint8_t nonce[crypto::kGcmNonceSize];
  if (!crypto::random_bytes(nonce, sizeof nonce)) return std::nullopt;
  if (!session.send_key || plaintext.size() > kMaxPlaintext) return std::nullopt;
  const std::uint64_t sequence = session.send_sequence;
  auto body = crypto::aes256gcm_seal(*session.send_key, nonce,
                                     envelope_associated_data(kShellToDeviceLabel, sequence),
                                     reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                     plaintext.size());
  if (!body) return std::nullopt;
  Bytes sealed;
  sealed.reserve(sizeof nonce + body->size());
  sealed.insert(sealed.end(), nonce, nonce + sizeof nonce);
  sealed.insert(sealed.end(), body->begin(), body->end());
  // Built by hand: the envelope is the hot path and its member order is fixed.
  std::string out;
  const std::string sealed_text = base64_encode(sealed);
  out.reserve(sealed_text.size() + 80);
  out.append(R"({"sealed":")").append(sealed_text).append(R"(","secureVersion":1,"sequence":)");
  out.append(std::to_string(sequence)).append(R"(,"type":"secureEnvelope"})");
  session.send_sequence = sequence + 1;
  return out;
}

}  // namespace varnock::local_network
