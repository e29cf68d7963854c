#include <algorithm>
#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/release_builder.h"
#include "updater/catalog.h"

namespace varnock::updater {
namespace {

constexpr std::uint64_t kNow = 1800000000;
using K = UpdateErrorKind;

class CatalogVerify : public ::testing::Test {
 protected:
  CatalogVerify() : lane_(testing::test_lane()), release_(testing::make_release(lane_, kNow)) {}

  Result<Offer, UpdateError> verify(const Offer& offer, std::uint64_t now = kNow) {
    return verify_signed_catalog(testing::signed_catalog(offer), lane_, now);
  }
  static UpdateError error_of(const Result<Offer, UpdateError>& r) {
    return r.ok() ? UpdateError::of(K::UpToDate) : r.error();
  }

  UpdateLane lane_;
  testing::Release release_;
};

TEST_F(CatalogVerify, SoundCatalogGivesTheOfferUnchanged) {
  auto r = verify(release_.offer);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, release_.offer);
  // The array form is signed and read the same way.
  auto a = verify_signed_catalog(testing::signed_catalog_for_payload(testing::offer_json_array(release_.offer)), lane_, kNow);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, release_.offer);
}

TEST_F(CatalogVerify, FirstFailingNamedCheckIsReported) {
  const std::string sha = release_.offer.sha256;
  struct Case {
    const char* name;
    std::function<void(Offer&)> edit;
    std::optional<std::string_view> check;  // none: verified
  } cases[] = {
      {"schema 2 and a wrong product", [](Offer& o) { o.schema = 2; o.product = "other"; }, "schema"},
      {"wrong channel and url", [](Offer& o) { o.channel = "beta"; o.url = "https://x.invalid/a"; }, "channel"},
      {"version 0.1", [](Offer& o) { o.version = "0.1"; }, "version"},
      {"version 0.1.048", [](Offer& o) { o.version = "0.1.048"; }, "version"},
      {"version 1.1000.0", [](Offer& o) { o.version = "1.1000.0"; o.manifest.version = "1.1000.0"; }, "release"},
      {"build 01049", [](Offer& o) { o.build = "01049"; }, "build"},
      {"upper-case sha256", [](Offer& o) {
         for (char& c : o.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }, "sha256"},
      {"size 0", [](Offer& o) { o.size = 0; }, "size"},
      {"size 268435457", [](Offer& o) { o.size = 268435457; }, "size"},
      {"size 268435456", [](Offer& o) { o.size = 268435456; }, std::nullopt},
      {"archive signature of 63 bytes", [](Offer& o) { o.ed_signature = base64_encode(std::string(63, 'x')); }, "signature"},
      {"manifest archive digest differs", [](Offer& o) { o.manifest.archive.sha256 = std::string(64, '0'); }, "archive"},
      {"manifest schema 2", [](Offer& o) { o.manifest.schema = 2; }, "manifest"},
      {"manifest product", [](Offer& o) { o.manifest.product = "varnock"; }, "manifest"},
      {"manifest version differs", [](Offer& o) { o.manifest.version = "0.1.50"; }, "manifest-lane"},
      {"manifest architecture", [](Offer& o) { o.manifest.architecture = "arm64"; }, "manifest-lane"},
      {"payload empty", [](Offer& o) { o.manifest.payload.clear(); }, "manifest-size"},
      {"payload of 257 entries", [](Offer& o) {
         for (int i = 0; i < 256; ++i) o.manifest.payload["f" + std::to_string(i)] = std::string(64, 'a');
       }, "manifest-size"},
      {"payload digest upper case", [](Offer& o) { o.manifest.payload["resources/app.dat"] = std::string(64, 'A'); }, "manifest-paths"},
      {"no program", [](Offer& o) { o.manifest.payload.erase("varnock.exe"); }, "manifest-program"},
      {"notes of 8192 bytes", [](Offer& o) { o.notes = std::string(8192, 'n'); }, std::nullopt},
      {"notes of 8193 bytes", [](Offer& o) { o.notes = std::string(8193, 'n'); }, "notes"},
      {"expires at issue", [](Offer& o) { o.expires_at = o.issued_at; }, "validity"},
      {"valid 604801 s", [](Offer& o) { o.issued_at = kNow - 10; o.expires_at = o.issued_at + 604801; }, "validity"},
      {"valid 604800 s", [](Offer& o) { o.issued_at = kNow - 10; o.expires_at = o.issued_at + 604800; }, std::nullopt},
      {"issued now + 300", [](Offer& o) { o.issued_at = kNow + 300; o.expires_at = kNow + 3600; }, std::nullopt},
      {"issued now + 301", [](Offer& o) { o.issued_at = kNow + 301; o.expires_at = kNow + 3600; }, "issued"},
  };
  for (const auto& c : cases) {
    Offer o = release_.offer;
    c.edit(o);
    auto r = verify(o);
    if (!c.check) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), UpdateError::offer(*c.check)) << c.name;
    }
  }
  // 1.1000.0 has no build number: both "release" and "build" fail, "release" first.
}

TEST_F(CatalogVerify, ArchiveNamesAndManifestPaths) {
  for (const char* good : {"varnock-0.1.49.zip", "-x.zip", "_a.zip"}) {
    EXPECT_TRUE(is_valid_archive_name(good)) << good;
  }
  for (std::string bad : {std::string(".zip"), std::string("a.ZIP"), std::string("a..zip"), std::string("a b.zip"),
                          std::string("a/b.zip"), std::string(125, 'a') + ".zip"}) {
    EXPECT_FALSE(is_valid_archive_name(bad)) << bad;
    Offer o = release_.offer;
    o.manifest.archive.name = bad;
    o.url = lane_.downloads_url + "/" + o.sha256 + "/" + bad;
    EXPECT_EQ(error_of(verify(o)), UpdateError::offer("archive")) << bad;
  }
  for (const char* good : {"varnock.exe", "resources/icon@2x", "lib/a+b_c-1.0.dll", "a/b/c/d/e/f/g/h"}) {
    EXPECT_TRUE(is_relative_update_path(good)) << good;
  }
  for (std::string bad : {std::string("/varnock.exe"), std::string("bin/"), std::string("a//b"), std::string("./a"),
                          std::string("a/../b"), std::string("a..b"), std::string(".hidden"), std::string("-x"),
                          std::string("a\\b"), std::string("a b"), std::string("C:a"), std::string("a/b/c/d/e/f/g/h/i"),
                          std::string(129, 'p'), std::string("caf\xc3\xa9"), std::string()}) {
    EXPECT_FALSE(is_relative_update_path(bad)) << bad;
    Offer o = release_.offer;
    o.manifest.payload[bad] = std::string(64, 'a');
    EXPECT_EQ(error_of(verify(o)), UpdateError::offer("manifest-paths")) << bad;
  }
}

TEST_F(CatalogVerify, MacLaneNeedsBothProgramEntries) {
  UpdateLane mac = *select_update_lane(kUpdateIdentifier, "macos", "aarch64");
  mac.public_key = testing::kTestPublicKey;
  Offer o = testing::make_release(mac, kNow).offer;
  o.manifest.payload = {{"Contents/MacOS/varnock", std::string(64, 'a')}, {"Contents/Info.plist", std::string(64, 'b')}};
  EXPECT_TRUE(verify_signed_catalog(testing::signed_catalog(o), mac, kNow).ok());
  o.manifest.payload.erase("Contents/Info.plist");
  EXPECT_EQ(error_of(verify_signed_catalog(testing::signed_catalog(o), mac, kNow)), UpdateError::offer("manifest-program"));
}

// The Linux lane: the program at the top of the archive, under the lane's name; an offer or a
// manifest for another platform is refused like any wrong platform.
TEST_F(CatalogVerify, LinuxLaneNeedsItsProgramAtTheTopAndItsOwnPlatform) {
  const UpdateLane linux_lane = testing::test_lane("linux");
  Offer o = testing::make_release(linux_lane, kNow).offer;
  ASSERT_TRUE(verify_signed_catalog(testing::signed_catalog(o), linux_lane, kNow).ok());
  struct Case {
    const char* name;
    std::function<void(Offer&)> change;
    std::string kind;
  } cases[] = {
      {"no program", [](Offer& o) { o.manifest.payload.erase("varnock"); }, "manifest-program"},
      {"the Windows program only",
       [](Offer& o) {
         o.manifest.payload["varnock.exe"] = o.manifest.payload["varnock"];
         o.manifest.payload.erase("varnock");
       },
       "manifest-program"},
      {"a Windows offer", [](Offer& o) { o.platform = "windows"; }, "platform"},
      {"a Windows manifest", [](Offer& o) { o.manifest.platform = "windows"; }, "manifest-lane"},
  };
  for (const auto& c : cases) {
    Offer changed = o;
    c.change(changed);
    EXPECT_EQ(error_of(verify_signed_catalog(testing::signed_catalog(changed), linux_lane, kNow)), UpdateError::offer(c.kind))
        << c.name;
  }
  // The same release for the Windows lane, offered to the Linux lane.
  const Offer windows = testing::make_release(testing::test_lane("windows"), kNow).offer;
  EXPECT_FALSE(verify_signed_catalog(testing::signed_catalog(windows), linux_lane, kNow).ok());
}

TEST_F(CatalogVerify, OuterFormIsCheckedBeforeTheSignature) {
  const std::string payload = testing::offer_json(release_.offer);
  const std::string good = testing::signed_catalog(release_.offer);
  const auto envelope = deserialize_envelope(good);
  ASSERT_TRUE(envelope.ok());
  const std::string b64 = envelope->payload;
  const std::string sig = envelope->signature;
  auto url_safe = [](std::string s) {
    std::replace(s.begin(), s.end(), '+', '-');
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
  };
  std::string padded_to_limit = good;
  padded_to_limit.insert(padded_to_limit.size() - 1, kMaxCatalogBytes - good.size(), ' ');
  ASSERT_EQ(padded_to_limit.size(), kMaxCatalogBytes);

  struct Case {
    const char* name;
    std::string catalog;
    UpdateErrorKind kind;
  } cases[] = {
      {"empty", "", K::Envelope},
      {"one byte over the limit", padded_to_limit + " ", K::Envelope},
      {"schema 2", testing::envelope_json(b64, sig, 2), K::Envelope},
      {"payload with a line break", testing::envelope_json(b64.substr(0, 40) + "\n" + b64.substr(40), sig), K::Envelope},
      {"url-safe alphabet", testing::envelope_json(url_safe(b64) + (url_safe(b64) == b64 ? "-" : ""), sig), K::Envelope},
      {"signature of 63 bytes", testing::envelope_json(b64, base64_encode(std::string(63, 's'))), K::Envelope},
      {"signature of 65 bytes", testing::envelope_json(b64, base64_encode(std::string(65, 's'))), K::Envelope},
      {"payload that is not an offer", testing::signed_catalog_for_payload("{}"), K::Offer},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(verify_signed_catalog(c.catalog, lane_, kNow)).kind, c.kind) << c.name;
  }
  EXPECT_EQ(error_of(verify_signed_catalog(testing::signed_catalog_for_payload("{}"), lane_, kNow)), UpdateError::offer("shape"));
  auto at_limit = verify_signed_catalog(padded_to_limit, lane_, kNow);
  EXPECT_TRUE(at_limit.ok()) << error_of(at_limit);
}

TEST(CatalogHelpers, VersionsAndBuildNumbers) {
  struct Case {
    const char* text;
    std::optional<Version> version;
    std::optional<std::string> build;
  } cases[] = {
      {"0.1.48", Version{0, 1, 48}, "1048"},
      {"2.0.0", Version{2, 0, 0}, "2000000"},
      {"1.1000.0", Version{1, 1000, 0}, std::nullopt},
      {"999999999.999.999", Version{999999999, 999, 999}, "999999999999999"},
      {"0.1", std::nullopt, std::nullopt},
      {"0.1.048", std::nullopt, std::nullopt},
      {"0.1.48.1", std::nullopt, std::nullopt},
      {"0.1.48-beta", std::nullopt, std::nullopt},
      {"+1.0.0", std::nullopt, std::nullopt},
      {" 1.0.0", std::nullopt, std::nullopt},
      {"1..0", std::nullopt, std::nullopt},
      {"1000000000.0.0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.version) << c.text;
    if (c.version) {
      EXPECT_EQ(build_number_text(*c.version), c.build) << c.text;
    }
  }
  const UpdateLane lane = testing::test_lane();
  EXPECT_TRUE(release_id_matches("1048", "varnock-production-engine-ui-windows-1048", lane));
  EXPECT_FALSE(release_id_matches("1048", "varnock-production-engine-ui-windows-01048", lane));
  EXPECT_FALSE(release_id_matches(std::nullopt, "varnock-production-engine-ui-windows-", lane));
}

}  // namespace
}  // namespace varnock::updater
