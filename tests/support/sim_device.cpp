/*
 * Plays a device against the shell's secure channel over TCP, one JSON object per line. SimChannel
 * holds the device's P-256 key and nonce. hello() sends them, and accept_server_hello derives an
 * ECDH secret, expands it with HKDF-SHA256 into send, receive and confirm keys, and checks the
 * shell's proof. seal and open then wrap messages in AES-256-GCM envelopes whose associated data
 * binds direction and sequence number. SimDevice owns the socket and a buffer of received bytes,
 * and its calls go in order: connect_to, handshake, then send_message and read_message. Each
 * direction keeps its own sequence counter, and open takes only the next one expected.
 */
#include "support/sim_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varnock::testing {
namespace {

// The values every device of this house shares with the shell.
constexpr std::string_view kChannel = "varnock-secure-channel/v1";
// kUp names the device's sending direction and kDown the shell's. Each labels one HKDF key and the
// associated data of that direction's envelopes, so an envelope sealed for one direction does not
// open in the other.
constexpr std::string_view kEnvelope = "varnock-secure-envelope/v1";
constexpr std::string_view kUp = "device-to-shell";
constexpr std::string_view kDown = "shell-to-device";
// Labels the key that only checks the handshake proof.
constexpr std::string_view kConfirm = "handshake-confirm";

// Turns a failed key generation or cryptographic step into an exception, so a test stops at the
// first broken step instead of carrying on with bad bytes.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("sim device: ") + what);
}

// RAND_bytes takes an int length, so n must fit in one.
SimBytes random_vec(std::size_t n) {
  SimBytes b(n);
  check(RAND_bytes(b.data(), static_cast<int>(n)) == 1, "RAND_bytes");
  return b;
}

SimBytes sha256_of(const SimBytes& in) {
  SimBytes out(32);
  unsigned int len = 0;
  check(EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha256(), nullptr) == 1, "digest");
  return out;
}

// HMAC-SHA256. The MAC with its digest is set up once per thread and copied for each use: a load
// client of a thousand devices would otherwise spend more on looking the algorithms up than on them.
SimBytes hmac(const SimBytes& key, const SimBytes& data) {
  // EVP_MAC_CTX_dup gives each call its own context: EVP_MAC_init with a key changes a context, so
  // the prepared one stays keyless and reusable. A failed fetch or parameter step leaves ctx null,
  // and every hmac call on that thread then throws.
  struct Prepared {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = nullptr;
    Prepared() {
      char digest[] = "SHA256";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
      ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
      if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    ~Prepared() {
      EVP_MAC_CTX_free(ctx);
      EVP_MAC_free(mac);
    }
  };
  thread_local Prepared prepared;
  EVP_MAC_CTX* ctx = prepared.ctx ? EVP_MAC_CTX_dup(prepared.ctx) : nullptr;
  SimBytes out(32);
  std::size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  check(ok && len == 32, "hmac");
  return out;
}

// HKDF-SHA256 (RFC 5869) of one 32-byte block: extract, then expand.
SimBytes hkdf(const SimBytes& salt, const SimBytes& ikm, std::string_view info) {
  // Extract: PRK = HMAC(salt, ikm). Expand: for 32 bytes only T(1) = HMAC(PRK, info || 0x01) is
  // needed, since one SHA-256 block is 32 bytes.
  SimBytes prk = hmac(salt, ikm);
  SimBytes first(info.begin(), info.end());
  first.push_back(0x01);
  SimBytes out = hmac(prk, first);
  // OPENSSL_cleanse wipes the intermediate key before its vector is freed.
  OPENSSL_cleanse(prk.data(), prk.size());
  return out;
}

// Ties an envelope to a direction and a sequence number: the label "device-to-shell" with sequence
// 3 gives "varnock-secure-envelope/v1|device-to-shell|3", and opening with any other label or
// number fails authentication.
std::string aad(std::string_view label, std::uint64_t seq) {
  return std::string(kEnvelope) + "|" + std::string(label) + "|" + std::to_string(seq);
}

// Answers the ciphertext followed by the 16-byte tag; GCM's ciphertext is as long as the
// plaintext, so the tag goes at pt.size(). The associated data goes in first, through an update
// with no output buffer. The 12-byte nonce is not part of the output.
SimBytes gcm_seal(const SimBytes& key, const SimBytes& nonce, const std::string& ad, std::string_view pt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  SimBytes out(pt.size() + 16);
  int len = 0, fin = 0;
  bool ok = EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(pt.data()),
                              static_cast<int>(pt.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  check(ok, "gcm seal");
  return out;
}

std::optional<std::string> gcm_open(const SimBytes& key, const std::uint8_t* nonce, const std::string& ad,
                                    const std::uint8_t* ct, std::size_t size) {
  // Fewer than 16 bytes cannot hold a tag. The tag is set before EVP_DecryptFinal_ex, which fails
  // when the tag, key, nonce or associated data do not match, and then nothing is answered.
  if (size < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(size - 16, '\0');
  int len = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce, nullptr) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, ct,
                              static_cast<int>(size - 16)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(ct + size - 16)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

// EVP_EncodeBlock writes 4 characters per 3 started bytes, plus a terminating NUL; the buffer has
// room for that NUL and is then cut to the returned count. For example, 65 bytes give 88
// characters.
std::string sim_base64(const SimBytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<SimBytes> sim_unbase64(std::string_view text) {
  // Only padded base64 is taken, so its length is a multiple of 4.
  if (text.size() % 4 != 0) return std::nullopt;
  SimBytes out(text.size() / 4 * 3 + 1);
  // EVP_DecodeBlock counts the bytes that '=' padding stands for as zeros, so the padding is
  // subtracted afterwards: "QQ==" decodes to 3, less 2 pads, giving 1 byte. Empty text gives an
  // empty result.
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Lowercase, high nibble first: 0xAB becomes "ab".
std::string sim_hex(const std::uint8_t* data, std::size_t size) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < size; ++i) {
    s += kHex[data[i] >> 4];
    s += kHex[data[i] & 15];
  }
  return s;
}

struct SimChannel::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

// Makes a fresh random P-256 key. The public key is read back uncompressed, as 0x04 followed by
// the 32-byte X and Y: the 65-byte form that hello() sends.
SimChannel::SimChannel() : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  check(impl_->key != nullptr, "keygen");
  public_key_.resize(65);
  std::size_t len = 0;
  check(EVP_PKEY_get_octet_string_param(impl_->key, OSSL_PKEY_PARAM_PUB_KEY, public_key_.data(), 65, &len) == 1 &&
            len == 65 && public_key_[0] == 0x04,
        "public key");
  nonce_ = random_vec(32);
}

// Rebuilds a fixed key and nonce, so a test can make the same device identity again. The public
// point scalar·G is computed here because EVP_PKEY_fromdata is given both halves of the key pair.
SimChannel::SimChannel(const std::array<std::uint8_t, 32>& scalar, const std::array<std::uint8_t, 32>& nonce)
    : impl_(std::make_unique<Impl>()), nonce_(nonce.begin(), nonce.end()) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* priv = BN_bin2bn(scalar.data(), 32, nullptr);
  EC_POINT* pub = EC_POINT_new(group);
  check(EC_POINT_mul(group, pub, priv, nullptr, nullptr, nullptr) == 1, "point mul");
  public_key_.resize(65);
  check(EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, public_key_.data(), 65, nullptr) == 65, "encode");
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  char group_name[] = "P-256";
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, public_key_.data(), 65);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  check(EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &impl_->key, EVP_PKEY_KEYPAIR, params) > 0, "fromdata");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EC_POINT_free(pub);
  BN_free(priv);
  EC_GROUP_free(group);
}

SimChannel::~SimChannel() = default;

std::string SimChannel::hello() const {
  nlohmann::json h = {{"type", "secureClientHello"},
                      {"secureVersion", 1},
                      {"clientPublicKey", sim_base64(public_key_)},
                      {"clientNonce", sim_base64(nonce_)}};
  return h.dump();
}

// Builds the peer key from the 65-byte point, then stores the 32-byte ECDH result in z. It answers
// false when the point is not accepted or the derivation fails.
bool SimChannel::derive_shared_secret(const SimBytes& server_key) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  char group_name[] = "P-256";
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, server_key.data(), 65);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* peer = nullptr;
  bool ok = EVP_PKEY_fromdata_init(fctx) > 0 && EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params) > 0;
  EVP_PKEY_CTX_free(fctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) return false;
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(impl_->key, nullptr);
  z.assign(32, 0);
  std::size_t zlen = 32;
  ok = EVP_PKEY_derive_init(dctx) > 0 && EVP_PKEY_derive_set_peer(dctx, peer) > 0 &&
       EVP_PKEY_derive(dctx, z.data(), &zlen) > 0 && zlen == 32;
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(peer);
  return ok;
}

// Lets the costly ECDH run before the server hello arrives, when the shell's key is already known;
// accept_server_hello then skips it for that same base64 text. A failed attempt records nothing,
// so the hello derives again.
void SimChannel::precompute_shared_secret(std::string_view server_public_key_b64) {
  auto key = sim_unbase64(server_public_key_b64);
  if (key && key->size() == 65 && derive_shared_secret(*key)) precomputed_for_ = std::string(server_public_key_b64);
}

bool SimChannel::accept_server_hello(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  // Rejects anything but a version-1 server hello; the fields below stay on the object even when a
  // later check fails.
  if (!j.is_object() || j.value("type", "") != "secureServerHello" || j.value("secureVersion", 0) != 1) return false;
  server_public_key_b64 = j.value("serverPublicKey", "");
  network_session_id = j.value("networkSessionID", "");
  server_nonce_b64 = j.value("serverNonce", "");
  proof_b64 = j.value("proof", "");
  auto server_key = sim_unbase64(server_public_key_b64);
  auto server_nonce = sim_unbase64(server_nonce_b64);
  auto proof = sim_unbase64(proof_b64);
  // The server key must be a 65-byte point and the nonce 32 bytes. The proof may have any length;
  // only the final comparison decides.
  if (!server_key || server_key->size() != 65 || !server_nonce || server_nonce->size() != 32 || !proof) return false;

  // ECDH against the shell's point, unless done ahead for this very point.
  if (precomputed_for_ != server_public_key_b64 && !derive_shared_secret(*server_key)) return false;
  // Cleared so that a precomputed secret serves one hello only.
  precomputed_for_.clear();

  // Salt = SHA-256(client nonce || server nonce || session id bytes). The three keys share this
  // salt and the secret and differ only in their info label.
  SimBytes salt_in = nonce_;
  salt_in.insert(salt_in.end(), server_nonce->begin(), server_nonce->end());
  salt_in.insert(salt_in.end(), network_session_id.begin(), network_session_id.end());
  SimBytes salt = sha256_of(salt_in);
  const std::string prefix = std::string(kChannel) + "|";
  send_key = hkdf(salt, z, prefix + std::string(kUp));
  receive_key = hkdf(salt, z, prefix + std::string(kDown));
  confirm_key = hkdf(salt, z, prefix + std::string(kConfirm));

  // The transcript is the channel label, a zero byte, the client key and nonce, the server key and
  // nonce, and the session id. A proof equal to HMAC(confirm_key, transcript) shows the shell
  // derived the same secret from these values.
  SimBytes transcript(kChannel.begin(), kChannel.end());
  transcript.push_back(0);
  transcript.insert(transcript.end(), public_key_.begin(), public_key_.end());
  transcript.insert(transcript.end(), nonce_.begin(), nonce_.end());
  transcript.insert(transcript.end(), server_key->begin(), server_key->end());
  transcript.insert(transcript.end(), server_nonce->begin(), server_nonce->end());
  transcript.insert(transcript.end(), network_session_id.begin(), network_session_id.end());
  return hmac(confirm_key, transcript) == *proof;
}

std::string SimChannel::seal(std::string_view plaintext, std::optional<std::uint64_t> sequence, bool wrong_label,
                             bool wrong_key) {
  // With no sequence given, the counter supplies it and advances. An explicit sequence leaves the
  // counter alone, so a test can resend or skip numbers. wrong_label and wrong_key seal with the
  // shell-to-device label or key, for envelopes meant to fail.
  const std::uint64_t seq = sequence.value_or(send_sequence_);
  if (!sequence) ++send_sequence_;
  // A fresh random 12-byte GCM nonce per envelope, sent in front: sealed = nonce || ciphertext ||
  // tag.
  SimBytes nonce = random_vec(12);
  SimBytes body = gcm_seal(wrong_key ? receive_key : send_key, nonce, aad(wrong_label ? kDown : kUp, seq), plaintext);
  SimBytes sealed = nonce;
  sealed.insert(sealed.end(), body.begin(), body.end());
  nlohmann::json env = {{"type", "secureEnvelope"}, {"secureVersion", 1}, {"sequence", seq}, {"sealed", sim_base64(sealed)}};
  return env.dump();
}

std::optional<std::string> SimChannel::open(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || j.value("type", "") != "secureEnvelope") return std::nullopt;
  // Only the exact next sequence is opened; a repeat, a gap, or a missing or non-integer field is
  // refused without decrypting.
  if (!j.contains("sequence") || !j["sequence"].is_number_unsigned() ||
      j["sequence"].get<std::uint64_t>() != receive_sequence_) {
    return std::nullopt;
  }
  auto sealed = sim_unbase64(j.value("sealed", ""));
  // 28 bytes is the 12-byte nonce plus the 16-byte tag: the size of an empty message.
  if (!sealed || sealed->size() < 28) return std::nullopt;
  auto plain = gcm_open(receive_key, sealed->data(), aad(kDown, receive_sequence_), sealed->data() + 12, sealed->size() - 12);
  // The counter advances only on success, so a refused envelope does not use up a number.
  if (plain) ++receive_sequence_;
  return plain;
}

// ---- TCP ----

SimDevice::~SimDevice() { close(); }

// fd is reset, so a second call, such as the destructor's after an explicit close, does nothing.
void SimDevice::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

namespace {

// Fills `addr` from an address literal (an IPv6 one may carry "%interface"); the length, or 0.
socklen_t sim_address(const std::string& host, std::uint16_t port, sockaddr_storage& addr) {
  addr = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  std::string h = host;
  unsigned scope = 0;
  // An unknown interface name makes if_nametoindex answer 0, which leaves the scope unset.
  if (auto pct = h.find('%'); pct != std::string::npos) {
    scope = if_nametoindex(h.substr(pct + 1).c_str());
    h = h.substr(0, pct);
  }
  // When neither form parses, the answer is 0, which callers take as failure.
  if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) != 1) return 0;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  v6->sin6_scope_id = scope;
  return sizeof(sockaddr_in6);
}

}  // namespace

bool SimDevice::connect_to(const std::string& host, std::uint16_t port, const std::string& source) {
  sockaddr_storage addr{};
  const socklen_t len = sim_address(host, port, addr);
  if (len == 0) return false;
  fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // SO_RCVBUF is set before connect, since TCP settles its window scaling at that point, so the
  // requested size applies to the whole connection.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (!source.empty()) {
    sockaddr_storage from{};
    // Port 0 lets the kernel choose the source port.
    const socklen_t from_len = sim_address(source, 0, from);
    // Any address of a prefix routed to the loopback (the flood test's namespace) may be the source
    // without being assigned one by one.
    const int one = 1;
    if (from.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one);
    if (from_len == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0) {
      close();
      return false;
    }
  }
  // Every failure closes fd again, so a failed connect leaves the device without a socket.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close();
    return false;
  }
  // TCP_NODELAY sends each line at once instead of holding small writes back.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// send may write only part of the buffer; the loop sends the rest, retries on EINTR, and fails on
// any other error or on a zero-byte write.
bool SimDevice::send_raw(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One recv can bring several lines or only part of one; pending_ keeps everything after the first
// newline for the next call. A single deadline bounds all the reads. A peer that closes after a
// partial line leaves it in pending_, and the call answers none.
std::optional<std::string> SimDevice::read_line(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto pos = pending_.find('\n'); pos != std::string::npos) {
      std::string line = pending_.substr(0, pos);
      pending_.erase(0, pos + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads and discards data until the peer closes: end of file or a reset counts as closed, and
// reaching the deadline does not.
bool SimDevice::wait_closed(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return errno == ECONNRESET;
  }
}

// Sends the client hello and takes the very next line as the server hello; any other line fails
// the handshake.
bool SimDevice::handshake(std::chrono::milliseconds wait) {
  if (!send_line(channel.hello())) return false;
  auto line = read_line(wait);
  return line && channel.accept_server_hello(*line);
}

// Each message is sealed with the next send sequence.
bool SimDevice::send_message(const nlohmann::json& message) { return send_line(channel.seal(message.dump())); }

// A line that fails to open (out of order or failing authentication), or whose plaintext is not
// JSON, answers none; the line is consumed either way.
std::optional<nlohmann::json> SimDevice::read_message(std::chrono::milliseconds wait) {
  auto line = read_line(wait);
  if (!line) return std::nullopt;
  auto plain = channel.open(*line);
  if (!plain) return std::nullopt;
  auto j = nlohmann::json::parse(*plain, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Builds the plain message; send_message seals it.
nlohmann::json join_tournament_request(const std::string& request_id) {
  return {{"protocolVersion", 9}, {"requestID", request_id}, {"type", "joinTournament"}};
}

}  // namespace varnock::testing
