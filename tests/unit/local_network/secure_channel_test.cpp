/*
 * Tests the secure channel between the listener and a device. A handshake does P-256 key agreement
 * and an HKDF key schedule and answers with a server hello that carries a proof. After that,
 * AES-256-GCM envelopes flow with a sequence number for each direction. SimChannel plays the
 * device on its own. SecureSession holds the keys and both sequence counters:
 * accept_secure_handshake fills it, and each seal or open that succeeds moves a counter on. The
 * EstablishedChannel fixture completes a handshake in SetUp, so each of its tests starts with both
 * sequences at zero. strict_open is a reference reader that the in-place reader must agree with on
 * every line.
 */
#include "local_network/secure_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/thread.h"
#include "support/sim_device.h"

namespace varnock::local_network {
namespace {

using testing::SimChannel;
using testing::sim_base64;
using testing::sim_hex;

// Builds a 32-byte value of one repeated byte, used as a fixed private scalar so that keys are
// reproducible.
std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> a{};
  a.fill(v);
  return a;
}

// Hex text of secret bytes, for comparing against fixed vectors.
std::string hex(const crypto::SecretBytes& b) { return sim_hex(b.data(), b.size()); }

const std::string kSessionId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Both scalars and both nonces are fixed, so the keys, the proof and Z are all deterministic. Any
// change to the key schedule, its labels or the hello's encoding shows up as a mismatch here.
TEST(SecureChannel, KnownAnswerVector) {
  std::array<std::uint8_t, 32> client_nonce{}, server_nonce{};
  for (int i = 0; i < 32; ++i) {
    client_nonce[i] = static_cast<std::uint8_t>(0xA0 + (i % 16));
    server_nonce[i] = static_cast<std::uint8_t>(i);
  }
  auto listener = ListenerKey::from_scalar(filled(0x22).data());
  ASSERT_TRUE(listener);
  SimChannel device(filled(0x11), client_nonce);

  SecureSession session;
  // This variant takes the server nonce from the caller instead of generating one, and that is
  // what makes the vector repeatable.
  auto hello = accept_secure_handshake_with_nonce(session, device.hello(), *listener, kSessionId, server_nonce);
  ASSERT_TRUE(hello);
  ASSERT_TRUE(session.established());
  // There is one key per direction: what the listener receives on is what the device sends on.
  EXPECT_EQ(hex(*session.receive_key), "a49d14c15cd65aa41df5c181ae5dfb84d7f6367bc526728a75f5cc3fdaddd066");
  EXPECT_EQ(hex(*session.send_key), "3dad2e3d84155d8ffb6e2a89f4b6c7d5999ae8826a14fdb916cbc37e0837cc2c");

  auto reply = parse_json_strict(*hello);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["proof"], "xbMOlJmYc4sSeZ8ZIVe6RLAcxid5eKEMFXCVH58QgU8=");
  // The device, written separately, agrees on Z and accepts the proof.
  ASSERT_TRUE(device.accept_server_hello(*hello));
  EXPECT_EQ(sim_hex(device.z.data(), device.z.size()),
            "ccfc261f58193c98ca4ad4a53bbac6f0ee29bc4d48438090446908622ca79af6");
  // Compact, members in byte-wise order.
  EXPECT_EQ(hello->rfind(R"({"networkSessionID":"0F8FAD5B-D9CB-469F-A165-70867728950E","proof":")", 0), 0u);
  EXPECT_NE(hello->find(R"(,"secureVersion":1,"serverNonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","serverPublicKey":")"),
            std::string::npos);
  // 29 is the length of the closing text, quote and brace included.
  EXPECT_EQ(hello->substr(hello->size() - 29), R"(","type":"secureServerHello"})");
}

struct HelloCase {
  const char* name;
  std::function<Json(SimChannel&)> make;
};

Json good_hello(SimChannel& d) { return *parse_json_strict(d.hello()); }

// An uncompressed-looking point that is not on P-256.
std::string off_curve_point() {
  testing::SimBytes p(65, 0x01);
  p[0] = 0x04;
  return sim_base64(p);
}

// Each case spoils one thing in an otherwise valid hello. The version must be the integer 1, so
// 1.0 and "1" are both refused.
TEST(SecureChannel, HandshakeRefusals) {
  auto listener = ListenerKey::generate();
  const std::vector<HelloCase> cases = {
      {"not json", [](SimChannel&) { return Json("{"); }},
      {"array", [](SimChannel&) { return Json::array(); }},
      {"version 1.0", [](SimChannel& d) { auto h = good_hello(d); h["secureVersion"] = 1.0; return h; }},
      {"version 2", [](SimChannel& d) { auto h = good_hello(d); h["secureVersion"] = 2; return h; }},
      {"version text", [](SimChannel& d) { auto h = good_hello(d); h["secureVersion"] = "1"; return h; }},
      {"wrong type", [](SimChannel& d) { auto h = good_hello(d); h["type"] = "secureclienthello"; return h; }},
      {"no key", [](SimChannel& d) { auto h = good_hello(d); h.erase("clientPublicKey"); return h; }},
      {"nonce 31 bytes", [](SimChannel& d) { auto h = good_hello(d); h["clientNonce"] = sim_base64(testing::SimBytes(31, 7)); return h; }},
      {"nonce 33 bytes", [](SimChannel& d) { auto h = good_hello(d); h["clientNonce"] = sim_base64(testing::SimBytes(33, 7)); return h; }},
      {"nonce unpadded", [](SimChannel& d) {
         auto h = good_hello(d);
         std::string n = h["clientNonce"];
         // A 32-byte nonce encodes to 44 characters ending in one '='; dropping it leaves 43,
         // which is not padded base64.
         n.pop_back();
         h["clientNonce"] = n;
         return h;
       }},
      {"compressed key (33 bytes)", [](SimChannel& d) {
         auto h = good_hello(d);
         testing::SimBytes c(d.public_key().begin(), d.public_key().begin() + 33);
         // A valid compressed encoding of the same point: the x bytes with a 0x02/0x03 prefix
         // taken from y's last byte. It is still refused, because only the 65-byte form is taken.
         c[0] = static_cast<std::uint8_t>(0x02 | (d.public_key()[64] & 1));
         h["clientPublicKey"] = sim_base64(c);
         return h;
       }},
      {"hybrid 0x06 prefix", [](SimChannel& d) {
         auto h = good_hello(d);
         testing::SimBytes k = d.public_key();
         // The hybrid prefix keeps both coordinates but also carries y's parity; it is refused
         // even though the coordinates are right.
         k[0] = static_cast<std::uint8_t>(0x06 | (k[64] & 1));
         h["clientPublicKey"] = sim_base64(k);
         return h;
       }},
      {"off-curve point", [](SimChannel& d) { auto h = good_hello(d); h["clientPublicKey"] = off_curve_point(); return h; }},
  };
  for (const auto& c : cases) {
    SimChannel device;
    SecureSession session;
    Json hello = c.make(device);
    // String cases go out as raw text, so "{" reaches the parser unterminated; the other cases are
    // serialized.
    const std::string line = hello.is_string() ? hello.get<std::string>() : to_json_text(hello);
    EXPECT_FALSE(accept_secure_handshake(session, line, *listener, "id")) << c.name;
    // A refused hello must leave the session unestablished.
    EXPECT_FALSE(session.established()) << c.name;
  }
  // The same session still takes a good hello afterwards.
  SimChannel device;
  SecureSession session;
  EXPECT_FALSE(accept_secure_handshake(session, "garbage", *listener, "id"));
  // A refused hello leaves nothing behind that would stop a later good one.
  EXPECT_TRUE(accept_secure_handshake(session, device.hello(), *listener, "id"));
}

class EstablishedChannel : public ::testing::Test {
 protected:
  // Both sides finish the handshake here, so the tests see keys in place and both sequences at 0.
  void SetUp() override {
    listener = ListenerKey::generate();
    auto hello = accept_secure_handshake(session, device.hello(), *listener, "net");
    ASSERT_TRUE(hello);
    ASSERT_TRUE(device.accept_server_hello(*hello));
  }
  std::shared_ptr<const ListenerKey> listener;
  SimChannel device;
  SecureSession session;
};

TEST_F(EstablishedChannel, SequencesStartAtZeroAndRise) {
  auto first = seal_message(session, "a");
  auto second = seal_message(session, "b");
  ASSERT_TRUE(first && second);
  // Each direction counts from 0 on its own: the listener's sends do not move the device's
  // numbering.
  EXPECT_EQ((*parse_json_strict(*first))["sequence"], 0);
  EXPECT_EQ((*parse_json_strict(*second))["sequence"], 1);
  EXPECT_EQ(device.open(*first), "a");
  EXPECT_EQ(device.open(*second), "b");
  EXPECT_EQ(open_sealed_message(session, device.seal("x")), "x");
  // An empty plaintext is a valid message and still uses up sequence 1.
  EXPECT_EQ(open_sealed_message(session, device.seal("")), "");
  EXPECT_EQ(session.receive_sequence, 2u);
}

// No refused line may use up a sequence number. The authentic envelope for 0 must open afterwards,
// and then fail as a replay because 1 is expected next.
TEST_F(EstablishedChannel, EnvelopeRefusals) {
  const std::string authentic = device.seal("hello");
  struct Case {
    const char* name;
    std::string line;
  };
  auto edit = [&](auto change) {
    Json env = *parse_json_strict(authentic);
    change(env);
    return to_json_text(env);
  };
  // "sealed too short" is 27 bytes, one under the 28 of a 12-byte nonce plus a 16-byte tag.
  const std::vector<Case> cases = {
      {"wrong label", device.seal("hello", 0, /*wrong_label=*/true)},
      {"wrong key", device.seal("hello", 0, false, /*wrong_key=*/true)},
      {"skipped sequence", device.seal("hello", 1)},
      {"version 1.0", edit([](Json& e) { e["secureVersion"] = 1.0; })},
      {"sequence text", edit([](Json& e) { e["sequence"] = "0"; })},
      {"sequence negative", edit([](Json& e) { e["sequence"] = -0; e["sequence"] = -1; })},
      {"wrong type", edit([](Json& e) { e["type"] = "secureClientHello"; })},
      {"sealed too short", edit([](Json& e) { e["sealed"] = sim_base64(testing::SimBytes(27, 0)); })},
      {"sealed not base64", edit([](Json& e) { e["sealed"] = "!!!!"; })},
      {"tampered", edit([](Json& e) {
         auto raw = *testing::sim_unbase64(e["sealed"].get<std::string>());
         // Byte 14 lies past the 12-byte nonce, inside the authenticated data, so the tag check
         // fails.
         raw[14] ^= 1;
         e["sealed"] = sim_base64(raw);
       })},
      {"hello after establishment", device.hello()},
      {"not json", "{\"sequence\":0"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(open_sealed_message(session, c.line)) << c.name;
    EXPECT_EQ(session.receive_sequence, 0u) << c.name;
  }
  EXPECT_EQ(open_sealed_message(session, authentic), "hello");
  EXPECT_FALSE(open_sealed_message(session, authentic)) << "replay";
  // A second hello on an established session is refused as a handshake too.
  EXPECT_FALSE(accept_secure_handshake(session, device.hello(), *listener, "net"));
}

TEST_F(EstablishedChannel, EnvelopeTextFormsAreReadAsJson) {
  auto sealed_of = [](const std::string& line) { return (*parse_json_strict(line))["sealed"].get<std::string>(); };
  // Wraps an envelope in CR, LF, tab and spaces and adds optional extra members, to try the reader
  // on text forms that plain JSON allows.
  auto with = [](const std::string& sequence_text, const std::string& sealed_text, const std::string& extra = "") {
    return " {\r\n \"type\" : \"secureEnvelope\" ,\"secureVersion\":1, \"sequence\" : " + sequence_text +
           ", \"sealed\":\"" + sealed_text + "\"" + extra + "}\t";
  };
  const std::string first = sealed_of(device.seal("one"));
  // Refused whichever way they are read: leading zeros, repeated names, a second value, a BOM.
  EXPECT_FALSE(open_sealed_message(session, with("00", first)));
  EXPECT_FALSE(open_sealed_message(session, with("0", first, ",\"sequence\":0")));
  EXPECT_FALSE(open_sealed_message(session, with("0", first) + "{}"));
  // 18446744073709551616 is 2^64, one past the largest 64-bit unsigned value.
  EXPECT_FALSE(open_sealed_message(session, with("18446744073709551616", first)));
  // A UTF-8 byte order mark in front of the line.
  EXPECT_FALSE(open_sealed_message(session, "\xEF\xBB\xBF" + with("0", first)));
  EXPECT_EQ(session.receive_sequence, 0u);
  // White space anywhere, escaped characters and members of any other kind are plain JSON.
  char hex[7];
  std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(first[0]));
  EXPECT_EQ(open_sealed_message(session, with("0", hex + first.substr(1), ",\"note\":[null,true,{\"k\":1.5}]")), "one");
  // The second message must carry sequence 1 now that 0 has been used.
  EXPECT_EQ(open_sealed_message(session, with("1", sealed_of(device.seal("two")), ",\"n\":-3")), "two");
}

// The envelope read through the strict reader alone: what the plain reader and its
// hand-over must agree with on every line.
std::optional<std::string> strict_open(const crypto::SecretBytes& key, std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& env = *parsed;
  // Only sequence 0 is accepted, because each line is opened on a fresh session.
  if (!env.contains("sequence") || !env["sequence"].is_number_unsigned() || env["sequence"] != 0) return std::nullopt;
  if (!env.contains("secureVersion") || !(env["secureVersion"].is_number_integer() || env["secureVersion"].is_number_unsigned()) ||
      env["secureVersion"] != 1) {
    return std::nullopt;
  }
  if (!env.contains("type") || env["type"] != "secureEnvelope") return std::nullopt;
  if (!env.contains("sealed") || !env["sealed"].is_string()) return std::nullopt;
  auto sealed = base64_decode(env["sealed"].get<std::string>());
  if (!sealed || sealed->size() < 28) return std::nullopt;
  // The first 12 sealed bytes are the nonce, and the rest is ciphertext and tag. The associated
  // data binds the device-to-shell label and sequence 0.
  auto plain = crypto::aes256gcm_open(key, sealed->data(), envelope_associated_data(kDeviceToShellLabel, 0),
                                      sealed->data() + 12, sealed->size() - 12);
  // An authentic plaintext over kMaxPlaintext is refused too.
  if (!plain || plain->size() > kMaxPlaintext) return std::nullopt;
  return plain;
}

TEST_F(EstablishedChannel, PlainReaderAndStrictReaderAgree) {
  const std::string good = device.seal("one");
  const std::string s = (*parse_json_strict(good))["sealed"];
  auto env = [&](const std::string& members) { return "{" + members + "}"; };
  const std::string sealed = "\"sealed\":\"" + s + "\"", version = "\"secureVersion\":1",
                    sequence = "\"sequence\":0", type = "\"type\":\"secureEnvelope\"";
  const std::string all = sealed + "," + version + "," + sequence + "," + type;
  char escaped_first[7];
  std::snprintf(escaped_first, sizeof escaped_first, "\\u%04x", static_cast<unsigned>(s[0]));
  // Covers reordered, extra, repeated and escaped members, numbers in other spellings, missing
  // members, trailing text, NUL bytes and non-objects. Whether each line should open comes from
  // strict_open, not from this list.
  const std::vector<std::string> lines = {
      good,
      env(all),
      env(type + "," + sequence + "," + version + "," + sealed),
      " \t{ " + sealed + " ,\r\n" + version + "," + sequence + " , " + type + " }\r",
      env(all + ",\"x\":1"), env(all + ",\"x\":\"y\""), env(all + ",\"x\":{}"), env(all + ",\"x\":[1,{\"k\":null}]"),
      env(all + ",\"x\":\"\xC3\xA9\""), env(all + ",\"x\":\"\xFF\""), env(all + ",\"x\":true"), env(all + ",\"x\":-1.5e3"),
      env(all + "," + sealed), env(all + "," + version), env(all + "," + sequence), env(all + "," + type),
      env(all + ",\"x\":1,\"x\":2"),
      env("\"sealed\":\"" + std::string(escaped_first) + s.substr(1) + "\"," + version + "," + sequence + "," + type),
      env(sealed + "," + version + "," + sequence + ",\"type\":\"secure\\u0045nvelope\""),
      env(sealed + "," + version + "," + sequence + ",\"type\":\"secureEnvelope\\n\""),
      env(sealed + ",\"secureVersion\":01," + sequence + "," + type),
      env(sealed + ",\"secureVersion\":1.0," + sequence + "," + type),
      env(sealed + ",\"secureVersion\":1e0," + sequence + "," + type),
      env(sealed + ",\"secureVersion\":\"1\"," + sequence + "," + type),
      env(sealed + ",\"secureVersion\":2," + sequence + "," + type),
      env(sealed + "," + version + ",\"sequence\":00," + type),
      env(sealed + "," + version + ",\"sequence\":-0," + type),
      env(sealed + "," + version + ",\"sequence\":0.0," + type),
      env(sealed + "," + version + ",\"sequence\":+0," + type),
      env(sealed + "," + version + ",\"sequence\":18446744073709551616," + type),
      env(sealed + "," + version + ",\"sequence\":1," + type),
      env(sealed + "," + version + ",\"sequence\":null," + type),
      env("\"sealed\":5," + version + "," + sequence + "," + type),
      env("\"sealed\":null," + version + "," + sequence + "," + type),
      env(sealed + ",\"type\":1," + version + "," + sequence),
      env(version + "," + sequence + "," + type), env(sealed + "," + sequence + "," + type),
      env(sealed + "," + version + "," + type), env(sealed + "," + version + "," + sequence),
      env("\"Type\":\"secureEnvelope\"," + sealed + "," + version + "," + sequence),
      env(all + ","), env(sealed + version + "," + sequence + "," + type), "{" + all, all,
      "\xEF\xBB\xBF" + good, good + std::string(1, '\0'), std::string("{\"x\":\"\0\",", 9) + all + "}",
      good + "x", good + "{}", "", "{}", "[]", "null", "[" + good + "]", env("\"e\":" + good + "," + all),
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i) + ": " + lines[i]);
    SecureSession fresh;
    // Each line gets a fresh session with the same receive key, so every line is read at sequence
    // 0.
    fresh.receive_key = session.receive_key;
    // A copy, because the in-place reader may rewrite its buffer.
    std::string line = lines[i];
    auto opened = open_sealed_message_in_place(fresh, line);
    auto expected = strict_open(*session.receive_key, lines[i]);
    ASSERT_EQ(opened.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(*opened, *expected);
    }
    // The sequence moves on only when the line opened.
    EXPECT_EQ(fresh.receive_sequence, expected ? 1u : 0u);
  }
}

// One outgoing buffer serves every envelope of a connection, whatever their sizes.
TEST_F(EstablishedChannel, TheOutgoingBufferIsReused) {
  std::string line;
  // The sizes go up and down, so the one buffer must both grow and be reused after shrinking.
  for (std::size_t size : {std::size_t{5000}, std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{70000}, std::size_t{3}}) {
    const std::string plain(size, static_cast<char>('a' + size % 26));
    ASSERT_TRUE(seal_message_into(session, plain, line)) << size;
    EXPECT_GT(line.capacity(), line.size());  // the line feed fits without moving the text
    EXPECT_EQ(device.open(line), plain) << size;
    std::string in = device.seal(plain);
    auto opened = open_sealed_message_in_place(session, in);
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(*opened, plain);
  }
  EXPECT_FALSE(seal_message_into(session, std::string(kMaxPlaintext + 1, 'x'), line));
  // An oversized plaintext leaves the buffer empty and uses no sequence number, so six seals give
  // send_sequence 6.
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(session.send_sequence, 6u);
}

// The limit includes kMaxPlaintext itself, and in both directions a refusal uses no sequence
// number.
TEST_F(EstablishedChannel, PlaintextLimitBothWays) {
  const std::string at_limit(kMaxPlaintext, 'x');
  const std::string over(kMaxPlaintext + 1, 'x');
  auto sealed = seal_message(session, at_limit);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(device.open(*sealed), at_limit);
  EXPECT_FALSE(seal_message(session, over));
  EXPECT_EQ(session.send_sequence, 1u);

  EXPECT_EQ(open_sealed_message(session, device.seal(at_limit)), at_limit);
  EXPECT_FALSE(open_sealed_message(session, device.seal(over)));
  EXPECT_EQ(session.receive_sequence, 1u);
}

// With no handshake there are no keys, so nothing seals or opens and the sequence stays at 0.
TEST(SecureChannel, SealNeedsKeys) {
  SecureSession session;
  EXPECT_FALSE(seal_message(session, "x"));
  EXPECT_FALSE(open_sealed_message(session, "{}"));
  EXPECT_EQ(session.send_sequence, 0u);
}

TEST(SecureChannel, DevicesOfOneListenerShareKeyAndIdButNotNonceOrProof) {
  auto listener = ListenerKey::generate();
  SimChannel a, b;
  SecureSession sa, sb;
  auto ha = parse_json_strict(*accept_secure_handshake(sa, a.hello(), *listener, "N"));
  auto hb = parse_json_strict(*accept_secure_handshake(sb, b.hello(), *listener, "N"));
  EXPECT_EQ((*ha)["serverPublicKey"], (*hb)["serverPublicKey"]);
  EXPECT_EQ((*ha)["networkSessionID"], "N");
  EXPECT_NE((*ha)["serverNonce"], (*hb)["serverNonce"]);
  EXPECT_NE((*ha)["proof"], (*hb)["proof"]);
  // A fingerprint is 64 hex characters, that is 32 bytes, and differs between the two devices.
  EXPECT_NE(device_key_fingerprint(sa), device_key_fingerprint(sb));
  EXPECT_EQ(device_key_fingerprint(sa).size(), 64u);
}

// The handshake's key schedule runs HKDF in its two steps on one HMAC context; RFC 5869's first
// case (its first 32 bytes of output) pins both steps, and the one-shot HKDF agrees.
TEST(SecureChannel, SplitHkdfMatchesRfc5869) {
  std::array<std::uint8_t, 13> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  const crypto::SecretBytes ikm(testing::SimBytes(22, 0x0b).data(), 22);
  const std::string info = "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9";
  // One context serves both steps, so the expand step must not be affected by what the extract
  // step left in it.
  crypto::HmacSha256 hmac;
  auto prk = hmac.hkdf_extract(salt.data(), salt.size(), ikm);
  ASSERT_TRUE(prk);
  EXPECT_EQ(hex(*prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  auto okm = hmac.hkdf_expand_32(*prk, info);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  // The one-shot HKDF with a length of 32 must give the same bytes.
  EXPECT_EQ(hex(*crypto::hkdf_sha256(salt.data(), salt.size(), ikm, info, 32)), hex(*okm));
}

// The point (0, y) lies on P-256; written with X as the prime itself (0 + p) it names the same
// point modulo p, but a coordinate not below the prime is no valid encoding and must be refused.
TEST(SecureChannel, PeerCoordinatesMustBeBelowThePrime) {
  auto listener = ListenerKey::generate();
  const std::string y = "66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4";
  auto point = [&](const std::string& x_hex) {
    std::array<std::uint8_t, crypto::kP256PointSize> p{};
    p[0] = 0x04;
    const std::string xy = x_hex + y;
    for (std::size_t i = 0; i < 64; ++i) {
      p[1 + i] = static_cast<std::uint8_t>(std::stoi(xy.substr(2 * i, 2), nullptr, 16));
    }
    return p;
  };
  const auto canonical = point(std::string(64, '0'));
  const auto beyond = point("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  // The canonical encoding yields a shared x.
  EXPECT_TRUE(listener->shared_x(canonical.data(), canonical.size()));
  EXPECT_FALSE(listener->shared_x(beyond.data(), beyond.size()));
}

// Connection threads are detached, so one can be mid-handshake while the shell exits; the process
// must still end cleanly instead of crashing in the crypto library's exit-time teardown.
TEST(SecureChannelThreads, AHandshakeRunningWhileTheProcessExitsDoesNotCrashIt) {
  // The threadsafe style runs the death test in a freshly started child, so the child begins with
  // a single thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto key = ListenerKey::generate();
        const std::string hello = SimChannel().hello();
        static std::atomic<int> rounds{0};
        // Everything the thread reads is its own: statics are destroyed as the process exits.
        spawn_detached("varnock-test-handshakes", [key, hello, id = kSessionId] {
          for (;;) {
            SecureSession session;
            if (accept_secure_handshake(session, hello, *key, id)) rounds.fetch_add(1);
          }
        });
        while (rounds.load() < 3) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Checks 200 UUIDs: the version digit '4' at 14, the variant 8, 9, A or B at 19, hyphens at 8, 13,
// 18 and 23, uppercase hex only, and no repeats.
TEST(SecureChannel, UuidV4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = new_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos) << u;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-');
    EXPECT_EQ(u.find_first_of("abcdef"), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace varnock::local_network
