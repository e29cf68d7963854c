// Attacks on the update path, each a fixture from the test release builder, in the manner of the
// published update-framework conformance suites: every one must end in its refusal, with nothing
// downloaded left behind.
#include <functional>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/fake/fake_http_client.h"
#include "platform/http_client.h"
#include "support/release_builder.h"
#include "support/temp_dir.h"
#include "updater/download.h"
#include "updater/high_water.h"

namespace varnock::updater {
namespace {

// A fixed clock, so the expiry and issue-time checks give the same result on every run.
constexpr std::uint64_t kNow = 1800000000;
using K = UpdateErrorKind;

// Built once and then copied into each Scenario through the default member below, so edits in one
// case never reach another.
const testing::Release& sound_release() {
  static const testing::Release release = testing::make_release(testing::test_lane(), kNow);
  return release;
}

struct Scenario {
  UpdateLane lane = testing::test_lane();
  std::uint64_t now = kNow;
  // The default floor sits below the sound release, so only the rollback cases, which raise it,
  // trip on it.
  HighWater floor{40, "0.1.40"};
  testing::Release release = sound_release();
  std::optional<std::string> catalog;  // none: the release's offer, properly signed
  std::optional<std::string> served;   // none: the release's archive
};

struct Attack {
  const char* name;
  std::function<void(Scenario&)> set_up;
  std::optional<UpdateError> expected;  // none: the update goes through
};

UpdateError E(K kind) { return UpdateError::of(kind); }

// Offer edits that keep a proper signature: the refusal must come from the check itself.
std::function<void(Scenario&)> edit(std::function<void(Offer&)> f) {
  return [f](Scenario& s) { f(s.release.offer); };
}

std::string tweak_last_base64_char(std::string b64) {
  // With padding, the last character before "=" carries unused low bits; setting one keeps the
  // bytes but breaks the one canonical text.
  const std::size_t at = b64.find_last_not_of('=');
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  b64[at] = alphabet[alphabet.find(b64[at]) ^ 1];
  return b64;
}

// Each case's expected error names the check that must refuse it. Among the edits, expires_at =
// issued_at + 604801 is one second past seven days, and issued_at = kNow + 301 is one second past
// five minutes ahead.
const Attack kAttacks[] = {
    {"a sound release (control)", [](Scenario&) {}, std::nullopt},
    {"replayed older catalog", [](Scenario& s) {
       // Version 0.1.47 with sequence 47 lies below the floor of 49 / "0.1.49" on both counts.
       s.floor = {49, "0.1.49"};
       s.release = testing::make_release(s.lane, kNow, "0.1.47", 47);
     }, E(K::Rollback)},
    {"sequence below the floor", [](Scenario& s) {
       s.floor = {49, "0.1.49"};
       // The version 0.1.50 is above the floor but the sequence 48 is below 49, so the sequence
       // alone must trigger the refusal.
       s.release = testing::make_release(s.lane, kNow, "0.1.50", 48);
     }, E(K::Rollback)},
    {"version below the floor", [](Scenario& s) {
       // Here the sequence 60 clears the floor of 50 while the version 0.1.49 is below "0.2.0", so
       // the version check alone must refuse it.
       s.floor = {50, "0.2.0"};
       s.release = testing::make_release(s.lane, kNow, "0.1.49", 60);
     }, E(K::Rollback)},
    {"expired catalog", edit([](Offer& o) { o.issued_at = kNow - 3600; o.expires_at = kNow; }), E(K::Expired)},
    {"too long-lived catalog", edit([](Offer& o) { o.expires_at = o.issued_at + 604801; }), UpdateError::offer("validity")},
    {"issued in the future", edit([](Offer& o) { o.issued_at = kNow + 301; o.expires_at = kNow + 4000; }),
     UpdateError::offer("issued")},
    {"signed with the wrong key", [](Scenario& s) {
       s.catalog = testing::signed_catalog(s.release.offer, testing::CatalogSigning::OtherKey);
     }, E(K::Signature)},
    {"signed without the prefix", [](Scenario& s) {
       s.catalog = testing::signed_catalog(s.release.offer, testing::CatalogSigning::WithoutPrefix);
     }, E(K::Signature)},
    {"signature over the base64 text", [](Scenario& s) {
       s.catalog = testing::signed_catalog(s.release.offer, testing::CatalogSigning::OverBase64Text);
     }, E(K::Signature)},
    {"non-canonical base64 payload", [](Scenario& s) {
       // Make the payload's length leave padding, hence unused bits.
       while (testing::offer_json(s.release.offer).size() % 3 == 0) s.release.offer.notes += " ";
       // The envelope is first built with a proper signature, so the only thing wrong is the
       // altered base64 text of the payload.
       const auto env = *deserialize_envelope(testing::signed_catalog(s.release.offer));
       s.catalog = testing::envelope_json(tweak_last_base64_char(env.payload), env.signature);
     }, E(K::Envelope)},
    {"non-canonical base64 signature", [](Scenario& s) {
       const auto env = *deserialize_envelope(testing::signed_catalog(s.release.offer));
       s.catalog = testing::envelope_json(env.payload, tweak_last_base64_char(env.signature));
     }, E(K::Envelope)},
    {"small-order public key", [](Scenario& s) {
       // The lane's trusted key is replaced by the key the builder produced for this forgery, so
       // the signature check itself must reject the key.
       const auto forgery = testing::small_order_key_forgery(s.release.offer);
       s.lane.public_key = forgery.public_key_base64;
       s.catalog = forgery.catalog;
     }, E(K::Signature)},
    {"small-order R forgery with the real key", [](Scenario& s) {
       s.catalog = testing::small_order_r_forgery(s.release.offer);
     }, E(K::Signature)},
    {"other product", edit([](Offer& o) { o.product = "varnock-engine-ui"; }), UpdateError::offer("product")},
    {"other channel", edit([](Offer& o) { o.channel = "engine-ui-beta"; }), UpdateError::offer("channel")},
    {"other environment", edit([](Offer& o) { o.environment = "staging"; }), UpdateError::offer("environment")},
    {"other platform", edit([](Offer& o) { o.platform = "macos"; }), UpdateError::offer("platform")},
    {"other architecture", edit([](Offer& o) { o.architecture = "arm64"; }), UpdateError::offer("platform")},
    {"other release id", edit([](Offer& o) { o.release_id = "varnock-production-engine-ui-macos-1049"; }),
     UpdateError::offer("release")},
    {"other build", edit([](Offer& o) { o.build = "1050"; }), UpdateError::offer("build")},
    {"url outside the downloads host", edit([](Offer& o) {
       o.url = "https://downloads.example.invalid/" + o.sha256 + "/" + o.manifest.archive.name;
     }), UpdateError::offer("url")},
    {"url on a look-alike host", edit([](Offer& o) { o.url.insert(o.url.find('/', 8), ".evil.invalid"); }),
     UpdateError::offer("url")},
    {"archive longer than its declared size", [](Scenario& s) {
       // Adding 300000 bytes goes well past the declared size plus one chunk, which the byte-count
       // check in the test loop then bounds.
       s.served = s.release.archive + std::string(300000, 'x');
     }, E(K::Size)},
    {"archive shorter than its declared size", [](Scenario& s) {
       s.served = s.release.archive.substr(0, s.release.archive.size() - 1);
     }, E(K::Size)},
    {"archive digest mismatch", [](Scenario& s) {
       // Flipping one bit in the middle byte keeps the length unchanged, so the size check passes
       // and only the digest can catch it.
       s.served = s.release.archive;
       (*s.served)[s.served->size() / 2] ^= 0x01;
     }, E(K::Digest)},
    {"archive signature over other bytes", [](Scenario& s) {
       // The offer still gets signed properly at the start of the loop, so only the archive
       // signature check at the verify step can refuse this.
       s.release.offer.ed_signature = testing::archive_signature(s.release.archive + "x", testing::test_key_pair());
     }, E(K::Signature)},
    {"archive signature by another key", [](Scenario& s) {
       s.release.offer.ed_signature = testing::archive_signature(s.release.archive, testing::other_key_pair());
     }, E(K::Signature)},
};

// One FakeHttpClient is installed globally for the whole loop and removed at the end. Each case
// registers its served bytes under the offer URL, and the delivered-bytes counter is read before
// the case starts so its own traffic can be measured.
TEST(UpdateAttacks, EachIsRefusedWithItsError) {
  auto http = std::make_shared<platform::FakeHttpClient>();
  platform::set_http_client(http);
  for (const Attack& attack : kAttacks) {
    SCOPED_TRACE(attack.name);
    testing::TempDir dir;
    Scenario s;
    attack.set_up(s);
    // With no catalog set by the case, the possibly edited offer is signed here, which is how
    // edit() keeps the signature proper.
    const std::string catalog = s.catalog.value_or(testing::signed_catalog(s.release.offer));
    const std::string served = s.served.value_or(s.release.archive);
    http->answer(s.release.offer.url, {200, served});
    const std::uint64_t delivered_before = http->bytes_delivered();

    std::optional<UpdateError> outcome;
    auto offer = accept_update_offer(catalog, s.lane, kRunningVersion, s.now, s.floor);
    // The path is what download_update writes to. On failure it must not exist afterwards, which
    // is how the test checks that nothing downloaded is left behind.
    const std::filesystem::path download = dir.path() / (s.release.offer.sha256 + ".download");
    if (!offer.ok()) {
      outcome = offer.error();
    } else {
      DownloadProgress progress;
      progress.size = offer->size;
      auto fetched = download_update(std::nullopt, *offer, download, progress);
      if (!fetched.ok()) {
        outcome = fetched.error();
        EXPECT_FALSE(std::filesystem::exists(download));
        // Reading stops at the limit: at most one piece beyond the declared size.
        EXPECT_LE(http->bytes_delivered() - delivered_before, offer->size + kTransferChunkBytes);
      } else if (auto proven = verify_downloaded_archive(download, *offer, s.lane); !proven.ok()) {
        outcome = proven.error();
      }
    }
    // Offer, download and verify failures all end up in one optional, so the control case passes
    // only if every step succeeds and it stays empty.
    EXPECT_EQ(outcome, attack.expected);
  }
  platform::set_http_client(nullptr);
}

}  // namespace
}  // namespace varnock::updater
