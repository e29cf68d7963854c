/*
 * Runs the shell side of a device channel: a one-message handshake, then sealed JSON envelopes.
 * accept_secure_handshake reads the client hello and takes the listener key's shared x with the
 * client's P-256 point. From that it derives receive, send and confirm keys by HKDF-SHA256, with a
 * salt hashed from both nonces and the network session ID, and answers with an HMAC proof over the
 * handshake transcript. open_sealed_message_in_place and seal_message_into then carry each message
 * under GCM, binding the direction label and the sequence number into the associated data. Each
 * direction's counter advances by one only on success, so envelopes must be opened and sealed in
 * order.
 */
#include "local_network/secure_channel.h"

#include <charconv>
#include <cstring>

#include "base/json.h"
#include "base/json_scan.h"

namespace varnock::local_network {
namespace {

// Accepts signed or unsigned integer kinds only; a floating value such as 1.0 fails the kind check
// even though it compares equal.
bool is_integer_one(const Json& v) {
  return (v.is_number_integer() || v.is_number_unsigned()) && v.get<std::int64_t>() == kSecureVersion;
}

// Two lowercase digits per byte, high nibble first: the byte 0x0f becomes "0f".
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

// None when the member is absent or not a string. Otherwise this is whatever base64_decode makes
// of the text.
std::optional<Bytes> decode_member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return base64_decode(it->get_ref<const std::string&>());
}

// Exactly the four whitespace characters JSON allows between tokens.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Views into the line being read, valid only while that line is unchanged.
struct PlainEnvelope {
  std::string_view sealed;
  std::string_view type;
  std::uint64_t sequence = 0;
  std::uint64_t version = 0;
};

// Envelopes as devices write them: one flat object with the four members once each, plain ASCII
// strings and non-negative integers. Such a line is read here in one pass without a JSON tree;
// anything else (escapes, other bytes, other members, nesting, other numbers or literals, repeated
// names) answers none and goes to the strict reader, which has the last word.
std::optional<PlainEnvelope> read_plain_envelope(std::string_view s) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && is_json_space(s[i])) ++i;
  };
  // json_plain_run_end stops where the run of plain string bytes ends. Anything there other than
  // the closing quote gives the line up to the strict reader.
  auto read_string = [&](std::string_view& out) {
    if (i >= s.size() || s[i] != '"') return false;
    const std::size_t start = ++i;
    i = static_cast<std::size_t>(json_plain_run_end(s.data() + i, s.data() + s.size()) - s.data());
    if (i >= s.size() || s[i] != '"') return false;
    out = s.substr(start, i - start);
    ++i;
    return true;
  };
  // A leading zero is read alone, so "01" fails the next-character check, as do fractions and
  // exponents. A minus sign fails the first check, and from_chars refuses values past 2^64 - 1.
  auto read_number = [&](std::uint64_t& out) {
    const std::size_t start = i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    if (s[i] == '0') {
      ++i;
    } else {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
    if (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' || s[i] == 'E')) {
      return false;
    }
    auto [end, ec] = std::from_chars(s.data() + start, s.data() + i, out);
    return ec == std::errc() && end == s.data() + i;
  };
  PlainEnvelope env;
  // One bit per member: sealed 1, secureVersion 2, sequence 4, type 8. All four seen once gives
  // 15.
  unsigned seen = 0;
  skip_space();
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    skip_space();
    std::string_view key;
    if (!read_string(key)) return std::nullopt;
    skip_space();
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    skip_space();
    unsigned bit = 0;
    bool ok = false;
    if (key == "sealed") {
      bit = 1, ok = read_string(env.sealed);
    } else if (key == "secureVersion") {
      bit = 2, ok = read_number(env.version);
    } else if (key == "sequence") {
      bit = 4, ok = read_number(env.sequence);
    } else if (key == "type") {
      bit = 8, ok = read_string(env.type);
    }
    // An unknown key leaves ok false. A repeated key finds its bit already set. Either way the
    // fast path gives up.
    if (!ok || (seen & bit) != 0) return std::nullopt;
    seen |= bit;
    skip_space();
    if (i >= s.size()) return std::nullopt;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] != '}') return std::nullopt;
    ++i;
    break;
  }
  skip_space();
  // Trailing text other than whitespace, or a missing member, leaves the line to the strict
  // reader.
  if (i != s.size() || seen != 15) return std::nullopt;
  return env;
}

// The HKDF info of a channel key: domain and label joined by "|", written without allocating.
class ChannelKeyInfo {
 public:
  // The buffer fits the longest allowed label. A longer label is swapped for an empty one so the
  // copies stay inside text_, and the static_assert below keeps the three real labels within that
  // size.
  explicit ChannelKeyInfo(std::string_view label) {
    if (label.size() > kLongestLabel) label = {};  // the three labels of the handshake only
    std::memcpy(text_, kChannelDomain.data(), kChannelDomain.size());
    text_[kChannelDomain.size()] = '|';
    std::memcpy(text_ + kChannelDomain.size() + 1, label.data(), label.size());
    size_ = kChannelDomain.size() + 1 + label.size();
  }
  std::string_view view() const { return {text_, size_}; }

 private:
  static constexpr std::size_t kLongestLabel = 31;
  char text_[kChannelDomain.size() + 1 + kLongestLabel];
  std::size_t size_ = 0;
};
static_assert(kDeviceToShellLabel.size() <= 31 && kShellToDeviceLabel.size() <= 31 && kConfirmLabel.size() <= 31);

// The associated data of an envelope in either direction, written without allocating.
class AssociatedData {
 public:
  // Produces the same "domain|label|sequence" text as envelope_associated_data without a heap
  // allocation: sequence 7 gives the domain, "|", the label, "|7".
  AssociatedData(std::string_view label, std::uint64_t sequence) {
    if (label.size() > kLongestLabel) label = {};  // the two direction labels only
    char* p = text_;
    std::memcpy(p, kEnvelopeDomain.data(), kEnvelopeDomain.size());
    p += kEnvelopeDomain.size();
    *p++ = '|';
    std::memcpy(p, label.data(), label.size());
    p += label.size();
    *p++ = '|';
    p = std::to_chars(p, text_ + sizeof text_, sequence).ptr;
    size_ = static_cast<std::size_t>(p - text_);
  }
  std::string_view view() const { return {text_, size_}; }

 private:
  static constexpr std::size_t kLongestLabel = 15;
  // 20 characters hold the decimal form of any 64-bit sequence, up to 18446744073709551615.
  char text_[kEnvelopeDomain.size() + 1 + kLongestLabel + 1 + 20];
  std::size_t size_ = 0;
};
static_assert(kDeviceToShellLabel.size() <= 15 && kShellToDeviceLabel.size() <= 15);

}  // namespace

std::string new_uuid_v4() { return crypto::new_uuid_v4(); }

// Empty until a handshake has stored the device key. Otherwise 64 lowercase hex digits of the
// SHA-256 of the raw key bytes.
std::string device_key_fingerprint(const SecureSession& session) {
  if (session.device_public_key.empty()) return {};
  auto digest = crypto::sha256(session.device_public_key);
  return hex_lower(digest.data(), digest.size());
}

// Salt = SHA-256(client nonce, server nonce, session ID bytes). Each nonce is read at
// kHandshakeNonceSize bytes, so both buffers must be that long.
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

// The single-key form of the derivation that accept_secure_handshake_with_nonce runs with a shared
// HMAC context. Both use the same info text, so for the same salt, Z and label their keys agree.
std::optional<crypto::SecretBytes> derive_channel_key(const std::array<std::uint8_t, 32>& salt,
                                                      const crypto::SecretBytes& z,
                                                      std::string_view label) {
  return crypto::hkdf_sha256(salt.data(), salt.size(), z, ChannelKeyInfo(label).view(), 32);
}

// Layout: domain, one zero byte, client point, client nonce, server point, server nonce, session
// ID. The size is computed up front, so put writes each part in place.
Bytes build_channel_transcript(const std::uint8_t* client_public_key, const std::uint8_t* client_nonce,
                               const std::uint8_t* server_public_key, const std::uint8_t* server_nonce,
                               std::string_view network_session_id) {
  Bytes t(kChannelDomain.size() + 1 + 2 * (crypto::kP256PointSize + kHandshakeNonceSize) +
          network_session_id.size());
  std::uint8_t* p = t.data();
  auto put = [&p](const void* data, std::size_t size) {
    // memcpy is skipped for size 0, where data may be null, as with an empty session ID.
    if (size != 0) std::memcpy(p, data, size);
    p += size;
  };
  put(kChannelDomain.data(), kChannelDomain.size());
  *p++ = 0;
  put(client_public_key, crypto::kP256PointSize);
  put(client_nonce, kHandshakeNonceSize);
  put(server_public_key, crypto::kP256PointSize);
  put(server_nonce, kHandshakeNonceSize);
  put(network_session_id.data(), network_session_id.size());
  return t;
}

std::string envelope_associated_data(std::string_view label, std::uint64_t sequence) {
  std::string aad;
  // The 22 extra bytes cover the two separators and up to 20 digits.
  aad.reserve(kEnvelopeDomain.size() + label.size() + 22);
  aad.append(kEnvelopeDomain).append("|").append(label).append("|").append(std::to_string(sequence));
  return aad;
}

std::optional<std::string> accept_secure_handshake(SecureSession& session, std::string_view line,
                                                   const ListenerKey& listener_key,
                                                   const std::string& network_session_id) {
  std::array<std::uint8_t, kHandshakeNonceSize> nonce{};
  // A fresh server nonce is drawn for each handshake; if the random source fails, the handshake is
  // refused.
  if (!crypto::random_bytes(nonce.data(), nonce.size())) return std::nullopt;
  return accept_secure_handshake_with_nonce(session, line, listener_key, network_session_id, nonce);
}

std::optional<std::string> accept_secure_handshake_with_nonce(
    SecureSession& session, std::string_view line, const ListenerKey& listener_key,
    const std::string& network_session_id,
    const std::array<std::uint8_t, kHandshakeNonceSize>& server_nonce) {
  // Returns the server hello text, or none on any refusal. Because the keys are stored only after
  // every check and derivation has passed, a refusal leaves the session as it was. An established
  // session refuses a second hello.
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
  // The sizes are checked here because derive_channel_salt and the transcript read the point and
  // the nonce at these fixed lengths.
  if (client_key->size() != crypto::kP256PointSize || client_nonce->size() != kHandshakeNonceSize) {
    return std::nullopt;
  }
  // None when the client point cannot be combined with the listener key.
  auto z = listener_key.shared_x(client_key->data(), client_key->size());
  if (!z) return std::nullopt;

  const auto& server_public = listener_key.public_point();
  auto salt = derive_channel_salt(client_nonce->data(), server_nonce.data(), network_session_id);
  // The three keys share one extract step and one HMAC context (derive_channel_key's results).
  crypto::HmacSha256 hmac;
  auto prk = hmac.hkdf_extract(salt.data(), salt.size(), *z);
  // The salt and Z are wiped as soon as the pseudorandom key exists, before any expansion.
  crypto::cleanse(salt.data(), salt.size());
  z.reset();  // wipes Z
  if (!prk) return std::nullopt;
  // The receive key uses the device-to-shell label and the send key the shell-to-device label, the
  // same labels AssociatedData binds when opening and sealing.
  auto receive = hmac.hkdf_expand_32(*prk, ChannelKeyInfo(kDeviceToShellLabel).view());
  auto send = hmac.hkdf_expand_32(*prk, ChannelKeyInfo(kShellToDeviceLabel).view());
  auto confirm = hmac.hkdf_expand_32(*prk, ChannelKeyInfo(kConfirmLabel).view());
  prk.reset();
  if (!receive || !send || !confirm) return std::nullopt;

  auto transcript = build_channel_transcript(client_key->data(), client_nonce->data(),
                                             server_public.data(), server_nonce.data(),
                                             network_session_id);
  // The proof is HMAC-SHA256 under the confirm key over the transcript. The confirm key derives
  // from Z, so the proof ties the reply to the listener's private key and to these nonces and this
  // session ID.
  std::array<std::uint8_t, 32> proof{};
  if (!hmac.mac(confirm->data(), confirm->size(),
                {reinterpret_cast<const char*>(transcript.data()), transcript.size()}, {}, proof)) {
    return std::nullopt;
  }

  // The confirm key and the proof's inputs go out of scope here. Only the two direction keys and
  // the device key stay with the session.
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

// Overwrites line with the decoded bytes and returns a view into it, so the result is valid only
// while line is untouched. Only the envelope numbered receive_sequence is taken, so a repeated or
// out-of-order envelope is refused.
std::optional<std::string_view> open_sealed_message_in_place(SecureSession& session, std::string& line) {
  if (!session.receive_key) return std::nullopt;
  const std::uint64_t sequence = session.receive_sequence;
  std::string_view sealed_text;
  std::optional<Json> parsed;  // only for lines the plain reader leaves to the strict one
  // Fast path for the common shape. Either path must reach the same verdict on sequence, version
  // and type.
  if (auto plain = read_plain_envelope(line)) {
    if (plain->sequence != sequence || plain->version != static_cast<std::uint64_t>(kSecureVersion) ||
        plain->type != "secureEnvelope") {
      return std::nullopt;
    }
    sealed_text = plain->sealed;
  } else {
    parsed = parse_json_strict(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& env = *parsed;
    auto seq = env.find("sequence");
    // The strict path requires an unsigned integer kind as well as the expected value.
    if (seq == env.end() || !seq->is_number_unsigned() || seq->get<std::uint64_t>() != sequence) {
      return std::nullopt;
    }
    auto version = env.find("secureVersion");
    if (version == env.end() || !is_integer_one(*version)) return std::nullopt;
    auto type = env.find("type");
    if (type == env.end() || !type->is_string() || type->get_ref<const std::string&>() != "secureEnvelope") {
      return std::nullopt;
    }
    auto sealed = env.find("sealed");
    if (sealed == env.end() || !sealed->is_string()) return std::nullopt;
    sealed_text = sealed->get_ref<const std::string&>();
  }
  // Decoded to the front of the line: the text is never longer than the line, and the decoder may
  // write behind where it reads.
  auto* bytes = reinterpret_cast<std::uint8_t*>(line.data());
  auto size = base64_decode_to(sealed_text, bytes);
  // A body of n bytes needs n + kGcmNonceSize + kGcmTagSize decoded bytes. Fewer cannot hold the
  // nonce and the tag.
  if (!size || *size < crypto::kGcmNonceSize + crypto::kGcmTagSize) return std::nullopt;
  const std::size_t body = *size - crypto::kGcmNonceSize - crypto::kGcmTagSize;
  if (body > kMaxPlaintext) return std::nullopt;
  std::uint8_t* text = bytes + crypto::kGcmNonceSize;
  // Decrypts in place: the nonce at bytes, the ciphertext at text, the tag right after it, and the
  // plaintext written over the ciphertext. The associated data binds the direction and the
  // sequence, so an envelope sealed for the other direction or another position fails to open.
  if (!session.receive_cipher.open(*session.receive_key, bytes, AssociatedData(kDeviceToShellLabel, sequence).view(),
                                   text, body, text + body, text)) {
    return std::nullopt;
  }
  // Advanced only after authentication succeeds, so a line that fails does not use up a sequence
  // number.
  session.receive_sequence = sequence + 1;
  return std::string_view(reinterpret_cast<const char*>(text), body);
}

std::optional<std::string> open_sealed_message(SecureSession& session, std::string_view line) {
  // Works on a copy because the in-place form overwrites its line.
  std::string copy(line);
  auto plain = open_sealed_message_in_place(session, copy);
  if (!plain) return std::nullopt;
  return std::string(*plain);
}

// Writes the members in the order sealed, secureVersion, sequence, type: the plain shape
// read_plain_envelope accepts. On failure line is cleared and send_sequence is left unchanged.
bool seal_message_into(SecureSession& session, std::string_view plaintext, std::string& line) {
  static constexpr std::string_view kHead = R"({"sealed":")";
  static constexpr std::string_view kMiddle = R"(","secureVersion":1,"sequence":)";
  static constexpr std::string_view kTail = R"(,"type":"secureEnvelope"})";
  static_assert(kSecureVersion == 1);
  std::uint8_t nonce[crypto::kGcmNonceSize];
  if (!crypto::random_bytes(nonce, sizeof nonce) || !session.send_key || plaintext.size() > kMaxPlaintext) {
    line.clear();
    return false;
  }
  const std::uint64_t sequence = session.send_sequence;
  char digits[20];
  const std::size_t digit_count = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, sequence).ptr - digits);
  const std::size_t raw = sizeof nonce + plaintext.size() + crypto::kGcmTagSize;
  const std::size_t encoded = base64_encoded_size(raw);
  // The sealed bytes go to the end of the text's place and are encoded forwards over themselves.
  line.reserve(kHead.size() + encoded + kMiddle.size() + digit_count + kTail.size() + 1);
  line.resize(kHead.size() + encoded);
  std::memcpy(line.data(), kHead.data(), kHead.size());
  char* place = line.data() + kHead.size();
  // The raw nonce, ciphertext and tag sit at the end of the base64 area. For raw = 30, encoded =
  // 40 and the bytes start at offset 10. After k groups the output has reached 4k characters,
  // while group k + 1 is read from offset 10 + 3k. Since 4k ≤ 10 + 3k for every k up to 10, no
  // output overwrites unread input.
  auto* bytes = reinterpret_cast<std::uint8_t*>(place + encoded - raw);
  std::memcpy(bytes, nonce, sizeof nonce);
  std::uint8_t* body = bytes + sizeof nonce;
  if (!session.send_cipher.seal(*session.send_key, nonce, AssociatedData(kShellToDeviceLabel, sequence).view(),
                                reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(), body,
                                body + plaintext.size())) {
    line.clear();
    return false;
  }
  base64_encode_to(bytes, raw, place);
  // The digits go in unquoted, as the number the readers expect.
  line.append(kMiddle).append(digits, digit_count).append(kTail);
  // Advanced only once the envelope is complete, so a failed seal reuses the number.
  session.send_sequence = sequence + 1;
  return true;
}

std::optional<std::string> seal_message(SecureSession& session, std::string_view plaintext) {
  std::string line;
  if (!seal_message_into(session, plaintext, line)) return std::nullopt;
  return line;
}

}  // namespace varnock::local_network
