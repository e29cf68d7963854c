/*
 * Drives the release tool's release, refresh, check and keygen paths, mostly through the
 * ReleaseWorld fixture helpers, and judges what they publish with the updater's own
 * verify_signed_catalog and verify_update_archive. A release builds the program through the
 * fixture's builder, signs a catalog for the lane and writes the archive under its digest in the
 * site folder; refresh re-signs that catalog and check reads it back. Refusal tests take a
 * snapshot of the site before a run, compare it after, and reset builds_ to show that the refusal
 * came before any build. Tests that put a FIFO in a file's place bound each run in time, either in
 * process or as a forked copy of the real command, and the last test reads passphrases from a
 * pipe.
 */
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>

#include "base/base64.h"
#include "base/key_file.h"
#include "platform/linux/minizip_reader.h"
#include "updater/staging.h"
#include "release/catalog_writer.h"
#include "release/passphrase.h"
#include "release/site_lock.h"
#include "release_fixture.h"
#include "support/bounded_call.h"
#include "support/waits.h"

namespace varnock::testing {
namespace {

using namespace std::chrono_literals;

// Seconds in one day, so 7 * kDay is the 604800-second validity a catalog is expected to carry.
constexpr std::uint64_t kDay = 86400;

std::uint64_t now() { return updater::unix_time_now(); }

// The one line a refusal writes.
void expect_one_line_naming(const std::string& err, const std::string& reason) {
  EXPECT_NE(err.find(reason), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

class ReleaseTest : public ReleaseWorld {};

TEST_F(ReleaseTest, ReleasesASiteThatTheUpdatersOwnChecksAccept) {
  // A first release on a site that has no catalog, so the expected sequence is 1.
  auto run = release(request("0.1.49", now()));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(builds_, 1);

  const std::string catalog = read_file(catalog_path());
  // Verified as an installed updater would verify it: the lane's public key and the current time
  // decide acceptance.
  auto offer = updater::verify_signed_catalog(catalog, lane(), now());
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->version, "0.1.49");
  EXPECT_EQ(offer->build, "1049");
  EXPECT_EQ(offer->release_id, "varnock-production-engine-ui-linux-1049");
  EXPECT_EQ(offer->sequence, 1u);
  // Only the difference is checked, so the test does not depend on the exact second request()
  // stamps.
  EXPECT_EQ(offer->expires_at - offer->issued_at, 7 * kDay);
  EXPECT_EQ(offer->url, "https://downloads.example.test/" + offer->sha256 + "/Varnock-0.1.49-linux-x86_64.zip");
  std::set<std::string> paths;
  for (const auto& [path, digest] : offer->manifest.payload) paths.insert(path);
  // Only these four payload paths are expected; the test below also shows that icon.ico is left
  // out of the archive.
  EXPECT_EQ(paths, (std::set<std::string>{"icons/32x32.png", "icons/icon.png", "install", "varnock"}));

  // Published for a static file server: world-readable whatever the umask, the archive under its digest.
  const std::filesystem::path archive = release::site_archive_path(site_, *offer);
  EXPECT_EQ(archive, site_ / kDownloadsHost / offer->sha256 / "Varnock-0.1.49-linux-x86_64.zip");
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission bits alone.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(archive.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(catalog_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  EXPECT_EQ(check(public_key_).status, 0);

  // The next release replaces the catalog with the next sequence by default.
  auto next = release(request("0.1.50", now()));
  ASSERT_EQ(next.status, 0) << next.err;
  auto replaced = updater::verify_signed_catalog(read_file(catalog_path()), lane(), now());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->sequence, 2u);
  EXPECT_EQ(replaced->version, "0.1.50");
}

TEST_F(ReleaseTest, ArchiveAndEntriesAreAsStagingAndTheContractWantThem) {
  ASSERT_EQ(release(request("0.1.49", now())).status, 0);
  auto offer = updater::verify_signed_catalog(read_file(catalog_path()), lane(), now());
  ASSERT_TRUE(offer);
  // Unpacked by the updater's own staging: the program and the install script executable.
  platform::set_zip_reader(platform::make_minizip_reader());
  TempDir staging;
  // Unpacks into a fresh folder under a temporary directory, so nothing from the site itself is
  // touched.
  auto staged = updater::verify_update_archive(release::site_archive_path(site_, *offer), *offer, lane(),
                                               staging.path() / "unpack");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(read_file(*staged / "install"), "#!/bin/sh\necho installing\n");
  EXPECT_EQ(read_file(*staged / "icons" / "icon.png"), "png 512");
  EXPECT_FALSE(std::filesystem::exists(*staged / "icons" / "icon.ico"));
}

TEST_F(ReleaseTest, TheSameInputsGiveTheSameArchiveBytes) {
  // Both requests share one issued time, since the catalogs are compared byte for byte below and
  // would otherwise differ in their validity.
  const std::uint64_t issued = now();
  auto first = request("0.1.49", issued);
  auto second = request("0.1.49", issued);
  // Same inputs but a separate site folder, so the second run does not see the first run's catalog
  // and also signs sequence 1.
  second.site = root_ / "second-site";
  ASSERT_EQ(release(first).status, 0);
  // Files touched in between: their times must not reach the archive.
  std::filesystem::last_write_time(source_ / "release" / "install",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(5));
  ASSERT_EQ(release(second).status, 0);
  auto one = updater::verify_signed_catalog(read_file(catalog_path()), lane(), now());
  auto two = updater::verify_signed_catalog(read_file(release::site_catalog_path(second.site, lane())), lane(), now());
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  const std::string a = read_file(release::site_archive_path(site_, *one));
  const std::string b = read_file(release::site_archive_path(second.site, *two));
  // Guards against two empty reads comparing equal when an archive path is wrong.
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  // The catalogs match too, which needs equal offers and a deterministic signature over the same
  // payload; Ed25519 signatures are deterministic.
  EXPECT_EQ(read_file(catalog_path()), read_file(release::site_catalog_path(second.site, lane())));
}

// Each refusal names its reason in one line and leaves the site as it was, byte for byte; none of
// them waits for the build.
TEST_F(ReleaseTest, RefusalsNameTheirReasonAndWriteNothing) {
  // Every case below is judged against this one site, whose snapshot is taken once before the
  // loop.
  ASSERT_EQ(release(request("0.1.49", now())).status, 0);  // the site holds sequence 1
  const std::filesystem::path other_key = root_ / "other.key";
  // A second key made with the cheap key-derivation cost, used to sign with a key that did not
  // sign the site's catalog.
  ASSERT_TRUE(release::create_key_file(other_key, kPassphrase, kCheapCost));

  struct Case {
    const char* name;
    std::function<void(release::ReleaseRequest&)> change;
    std::string reason;
    std::string passphrase = kPassphrase;
  };
  const Case cases[] = {
      {"sequence not above the replaced one", [](auto& r) { r.sequence = 1; }, "is not above 1"},
      {"sequence below the replaced one", [](auto& r) { r.sequence = 0; }, "is not above 1"},
      {"key not what the installed copies carry",
       [](auto& r) { r.public_key = std::string(kTestPublicKey); },
       "the installed copies carry " + std::string(kTestPublicKey)},
      {"replaced catalog signed by another key", [&](auto& r) { r.key_file = other_key; },
       "does not verify with this key: the catalog's signature does not match its payload under this key"},
      {"key file others can read",
       [&](auto&) { std::filesystem::permissions(key_file_, std::filesystem::perms(0640)); },
       "only its owner may read it"},
      {"key file everyone can read",
       [&](auto&) { std::filesystem::permissions(key_file_, std::filesystem::perms(0604)); },
       "is readable by every user"},
      {"version of two numbers", [](auto& r) { r.version = "0.1"; }, "is not three numbers"},
      {"version with a leading zero", [](auto& r) { r.version = "0.1.050"; }, "is not three numbers"},
      {"version with a suffix", [](auto& r) { r.version = "0.1.50-beta"; }, "is not three numbers"},
      {"version without a build number", [](auto& r) { r.version = "0.1000.0"; }, "has no build number"},
      {"notes that are not UTF-8", [](auto& r) { r.notes = "caf\xE9"; }, "the notes are not UTF-8 text"},
      {"wrong passphrase", [](auto&) {}, "passphrase does not open the key file", "tile shuffle ron"},
  };
  // One snapshot serves every case, because each refusal must leave the site exactly as the first
  // release left it.
  const auto before = snapshot(site_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the owner-only mode before each case, since the two key-file cases loosen it and
    // would otherwise make every later case fail for the wrong reason.
    std::filesystem::permissions(key_file_, std::filesystem::perms(0600));
    // Reset per case so that each case shows on its own that no build ran.
    builds_ = 0;
    // Starts each case from a valid request for 0.1.50; change then spoils exactly one thing.
    auto r = request("0.1.50", now());
    c.change(r);
    // The passphrase is kPassphrase unless a case sets another, as the wrong-passphrase case does.
    auto run = release(r, c.passphrase);
    EXPECT_NE(run.status, 0);
    expect_one_line_naming(run.err, c.reason);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(builds_, 0);
    EXPECT_EQ(snapshot(site_), before);
  }
}

TEST_F(ReleaseTest, AKeyFileThatAnAccessListOpensToOthersIsRefused) {
  // One named user may read it: mode 0600 still, but the access list says otherwise.
  std::string acl;
  // Appends one access-list entry in 8 bytes: the tag and the permission as two little-endian
  // bytes each, then the id as four.
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    for (int i = 0; i < 2; ++i) acl += static_cast<char>((tag >> (8 * i)) & 0xFF);
    for (int i = 0; i < 2; ++i) acl += static_cast<char>((perm >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) acl += static_cast<char>((id >> (8 * i)) & 0xFF);
  };
  acl = std::string("\x02\x00\x00\x00", 4);
  entry(0x01, 6, 0xFFFFFFFF);
  entry(0x02, 4, 54321);
  entry(0x04, 0, 0xFFFFFFFF);
  entry(0x10, 4, 0xFFFFFFFF);
  entry(0x20, 0, 0xFFFFFFFF);
  // Writes the list straight into the extended attribute, so the file's mode bits stay 0600 while
  // the list grants more.
  if (::setxattr(key_file_.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no access lists";
  }
  auto run = release(request("0.1.49", now()));
  EXPECT_NE(run.status, 0);
  // The run fails before any build and before the site folder is created at all.
  expect_one_line_naming(run.err, "is readable through its access list by the user");
  EXPECT_EQ(builds_, 0);
  EXPECT_FALSE(std::filesystem::exists(site_));
}

TEST_F(ReleaseTest, AProgramThatDoesNotCarryTheKeyIsRefusedBeforeTheSiteIsWritten) {
  // A builder whose program carries kTestPublicKey instead of the request's key; the other fields
  // echo the request, so only the key mismatch can be the reason for the refusal.
  release::ProgramBuilder wrong = [this](const release::BuildRequest& b) -> Result<release::BuiltProgram, std::string> {
    write_file(root_ / "program", "stale");
    return release::BuiltProgram{root_ / "program", kTestPublicKey, b.functions_host, b.downloads_host, b.version};
  };
  // Supplies the passphrase through a pipe descriptor, because run_release is called directly here
  // rather than through the fixture.
  PassphrasePipe pipe(kPassphrase);
  auto r = request("0.1.49", now());
  r.passphrase_fd = pipe.fd();
  std::ostringstream out, err;
  // Calls run_release with the replacement builder instead of the fixture's own one.
  EXPECT_NE(release::run_release(r, wrong, out, err), 0);
  expect_one_line_naming(err.str(), "carries the key's public half \"" + std::string(kTestPublicKey) + "\"");
  // The site's lock file alone, and empty again.
  EXPECT_EQ(snapshot(site_), (std::map<std::string, std::string>{{release::kSiteLockName, "33152:"}}));
}

// The check names the updater's own failing check for each way a published site can be wrong.
TEST_F(ReleaseTest, CheckNamesTheFirstFailingCheck) {
  const std::uint64_t issued = now();
  ASSERT_EQ(release(request("0.1.49", issued)).status, 0);
  // The sound catalog, archive bytes and key, kept so that each case can start from them again.
  const std::string catalog = read_file(catalog_path());
  const updater::Offer offer = *release::read_catalog_offer(catalog);
  const std::filesystem::path archive = release::site_archive_path(site_, offer);
  const std::string archive_bytes = read_file(archive);
  const Ed25519KeyPair key = *release::load_key_file(key_file_, kPassphrase);
  const Ed25519KeyPair other = other_key_pair();

  // Re-signs a changed offer with the real key, so the catalog signature stays valid and a later
  // check is the one that fails.
  auto resign = [&](updater::Offer o) { write_file(catalog_path(), release::sign_catalog(o, key)); };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string check;
    std::optional<std::uint64_t> at = std::nullopt;
    std::string downloads_host = kDownloadsHost;
  };
  const Case cases[] = {
      {"a flipped byte in the archive",
       [&] {
         std::string bytes = archive_bytes;
         // Flips the lowest bit of the middle byte, e.g. byte 500 of a 1000-byte archive, which
         // changes the archive's sha256.
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
         write_file(archive, bytes);
       },
       "sha256"},
      {"a digest in the catalog that is not the archive's",
       [&] {
         updater::Offer o = offer;
         o.sha256 = std::string(64, 'a');
         // The manifest's archive digest and the url follow the new digest too, so the offer
         // agrees with itself and only the archive's real digest disagrees.
         o.manifest.archive.sha256 = o.sha256;
         o.url = lane().downloads_url + "/" + o.sha256 + "/" + o.manifest.archive.name;
         // Copies the archive under the made-up digest's folder so that check finds a file there
         // and fails on its sha256 rather than on a missing file.
         std::filesystem::create_directories(release::site_archive_path(site_, o).parent_path());
         write_file(release::site_archive_path(site_, o), archive_bytes);
         resign(o);
       },
       "sha256"},
      {"a file digest in the manifest that is not the file's",
       [&] {
         updater::Offer o = offer;
         // Only one payload entry's digest is replaced, and the catalog is re-signed, so the
         // failure lies in the manifest check.
         o.manifest.payload["install"] = std::string(64, 'b');
         resign(o);
       },
       "digest"},
      {"an archive signed by another key",
       [&] {
         updater::Offer o = offer;
         o.ed_signature = release::archive_signature(archive_bytes, other);
         resign(o);
       },
       "signature"},
      {"an expired catalog", [] {}, "expired", issued + 7 * kDay},
      {"a catalog signed by another key", [&] { write_file(catalog_path(), release::sign_catalog(offer, other)); },
       "signature"},
      {"a catalog for another downloads host", [] {}, "url", std::nullopt, "elsewhere.example.test"},
      {"no catalog", [&] { std::filesystem::remove(catalog_path()); }, "catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the sound catalog and archive first, so that no case inherits an earlier case's
    // damage.
    write_file(catalog_path(), catalog);
    write_file(archive, archive_bytes);
    c.damage();
    std::ostringstream out, err;
    // A check-only request: site, public key, both hosts and an optional time, with no key file or
    // passphrase.
    EXPECT_EQ(release::run_check({site_, public_key_, kFunctionsHost, c.downloads_host, c.at}, out, err), 1);
    EXPECT_NE(err.str().find("check failed: " + c.check + ":"), std::string::npos) << err.str();
  }
}

TEST_F(ReleaseTest, RefreshResignsTheOfferWithANewValidityAndNothingElse) {
  // Dated on purpose a week and a day back: written, with a word that it has expired already.
  auto made = release(request("0.1.49", now() - 8 * kDay));
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.err.find("note: this catalog expired"), std::string::npos) << made.err;
  const auto before = *release::read_catalog_offer(read_file(catalog_path()));
  const std::string archive = read_file(release::site_archive_path(site_, before));
  // Confirms that check sees the catalog as expired before refresh runs.
  EXPECT_NE(check(public_key_).err.find("check failed: expired"), std::string::npos);

  auto run = refresh(now(), key_file_);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto after = *release::read_catalog_offer(read_file(catalog_path()));
  EXPECT_GT(after.issued_at, before.issued_at);
  EXPECT_EQ(after.expires_at, after.issued_at + 7 * kDay);
  // Copies the old validity into the new offer; equality then shows that refresh changed the two
  // times and nothing else.
  updater::Offer same = after;
  same.issued_at = before.issued_at;
  same.expires_at = before.expires_at;
  EXPECT_EQ(same, before);
  // The archive under the digest is the same bytes, so refresh wrote no new archive.
  EXPECT_EQ(read_file(release::site_archive_path(site_, after)), archive);
  EXPECT_EQ(check(public_key_).status, 0);
  // Unlike the release above, refresh writes no note once the new validity is current.
  EXPECT_EQ(run.err, "");
}

TEST_F(ReleaseTest, RefreshRefusesAKeyThatDidNotSignTheCatalog) {
  ASSERT_EQ(release(request("0.1.49", now())).status, 0);
  const std::filesystem::path other_key = root_ / "other.key";
  ASSERT_TRUE(release::create_key_file(other_key, kPassphrase, kCheapCost));
  // Taken before refresh so that the comparison shows the refusal wrote nothing.
  const auto before = snapshot(site_);
  auto run = refresh(now(), other_key);
  EXPECT_NE(run.status, 0);
  expect_one_line_naming(run.err, "does not verify with this key");
  EXPECT_EQ(snapshot(site_), before);
}

// A catalog whose signature fails is reported for what it may be: a signature that is no signature
// at all is damaged; one that does not match its payload under the key given may be a changed
// payload, a changed signature or another key, which check cannot tell apart; refresh, which holds
// the key, tells its own signature with a damaged byte exactly. A sound catalog passes.
TEST_F(ReleaseTest, ASignatureThatFailsIsNamedForWhatItMayBe) {
  ASSERT_EQ(release(request("0.1.49", now())).status, 0);
  const std::string catalog = read_file(catalog_path());
  const updater::Envelope sound = *updater::deserialize_envelope(catalog);
  const Ed25519KeyPair other = other_key_pair();
  // The signed offer's bytes, decoded from the envelope, so that another key can sign exactly the
  // same payload below.
  const std::vector<std::uint8_t> payload_bytes = *updater::decode_base64_canonical(sound.payload);
  const std::string payload(payload_bytes.begin(), payload_bytes.end());
  // Decodes the signature, XORs one byte with flip, and re-encodes it, leaving the payload
  // untouched.
  const auto with_signature_byte = [&](std::size_t at, std::uint8_t flip) {
    updater::Envelope e = sound;
    std::vector<std::uint8_t> signature = *updater::decode_base64_canonical(e.signature);
    signature[at] ^= flip;
    e.signature = base64_encode(signature.data(), signature.size());
    return updater::serialize_envelope(e);
  };
  const std::string mismatch = "does not match its payload under ";
  struct Case {
    const char* name;
    std::string catalog;
    std::string check_says;    // empty: site ok
    std::string refresh_says;  // empty: refreshed
  };
  // Changes only the notes and keeps the original signature, so the payload and the signature no
  // longer match.
  const auto payload_changed = [&] {
    updater::Offer o = *release::read_catalog_offer(catalog);
    o.notes = "changed after signing";
    updater::Envelope e = sound;
    e.payload = base64_encode(updater::serialize_offer(o));
    return updater::serialize_envelope(e);
  };
  const Case cases[] = {
      {"payload changed after signing", payload_changed(),
       "the catalog's signature " + mismatch +
           "the key given: the payload or the signature was changed after signing, or another key signed it",
       "the catalog's signature " + mismatch + "this key: the payload was changed after signing, or another key signed it"},
      {"a byte of the signature flipped", with_signature_byte(40, 0x01),
       "the catalog's signature " + mismatch +
           "the key given: the payload or the signature was changed after signing, or another key signed it",
       "the catalog's signature is this key's signature of its payload with 1 byte changed: the signature was damaged "
       "after signing"},
      {"the signature's scalar damaged beyond the group order", with_signature_byte(63, 0xf0),
       "the catalog's signature is damaged: no Ed25519 key makes a signature like it",
       "the catalog's signature is damaged: no Ed25519 key makes a signature like it"},
      {"signed by another key", release::sign_catalog_payload(payload, other),
       "the catalog's signature " + mismatch +
           "the key given: the payload or the signature was changed after signing, or another key signed it",
       "the catalog's signature " + mismatch + "this key: the payload was changed after signing, or another key signed it"},
      {"signed by the right key", catalog, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the catalog in full, so no case depends on the one before it.
    write_file(catalog_path(), c.catalog);
    const auto checked = check(public_key_);
    if (c.check_says.empty()) {
      EXPECT_EQ(checked.status, 0) << checked.err;
    } else {
      EXPECT_EQ(checked.status, 1);
      EXPECT_EQ(checked.err, "varnock-release: check failed: signature: " + c.check_says + "\n");
    }
    // Compared only when refresh refuses, because a successful refresh rewrites the catalog.
    const auto before = snapshot(site_);
    const auto refreshed = refresh(now(), key_file_);
    if (c.refresh_says.empty()) {
      EXPECT_EQ(refreshed.status, 0) << refreshed.err;
    } else {
      EXPECT_EQ(refreshed.status, 1);
      // Refresh holds the private key, so its message can differ from check's for the same
      // catalog, as the flipped-byte case shows.
      EXPECT_EQ(refreshed.err, "varnock-release: refused: the site's catalog does not verify with this key: " + c.refresh_says + "\n");
      EXPECT_EQ(snapshot(site_), before);
    }
  }
}

// Whatever stands where the command reads (the key file, the site's catalog and archive, the
// install step and icons it packs), anything but a regular file is refused in one line that names
// the file and what it is, and nothing waits for a writer.
TEST_F(ReleaseTest, WhatIsNotARegularFileIsRefusedInOneLineWithoutWaiting) {
  ASSERT_EQ(release(request("0.1.49", now())).status, 0);
  // The archive path comes from the published catalog, so this case uses the path check will
  // actually read.
  const std::filesystem::path archive = release::site_archive_path(site_, *release::read_catalog_offer(read_file(catalog_path())));
  struct Reader {
    const char* name;
    std::filesystem::path file;
    std::function<Run()> run;
    std::string said;  // what the line says before the file's path
  };
  const Reader readers[] = {
      {"release, the key file", key_file_, [&] { return release(request("0.1.50", now())); },
       "varnock-release: refused: the key file "},
      {"refresh, the key file", key_file_, [&] { return refresh(now(), key_file_); }, "varnock-release: refused: the key file "},
      {"release, the replaced catalog", catalog_path(), [&] { return release(request("0.1.50", now())); },
       "varnock-release: refused: the catalog at "},
      {"refresh, the catalog", catalog_path(), [&] { return refresh(now(), key_file_); }, "varnock-release: refused: the catalog at "},
      {"check, the catalog", catalog_path(), [&] { return check(public_key_); },
       "varnock-release: check failed: catalog: the catalog at "},
      {"check, the archive", archive, [&] { return check(public_key_); },
       "varnock-release: check failed: archive: the archive at "},
  };
  struct Kind {
    const char* name;
    std::function<void(const std::filesystem::path&)> lay_out;
    std::string what;
  };
  const Kind kinds[] = {
      {"a FIFO with no writer", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       " is not a file (a FIFO)\n"},
      {"a folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }, " is not a file (a folder)\n"},
  };
  for (const Kind& kind : kinds) {
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(reader.name) + " is " + kind.name);
      // The real file is moved aside to this path and put back after each case, so the next case
      // starts with a sound site.
      const std::filesystem::path kept = root_ / "kept";
      std::filesystem::rename(reader.file, kept);
      kind.lay_out(reader.file);
      const auto before = snapshot(site_);
      // The release readers must refuse before building, as the builds_ check below shows.
      builds_ = 0;
      Run run{};
      // The run is bounded to 20 s; release_fifo_readers, given the laid-out path, is the second
      // callback handed to returns_within.
      ASSERT_TRUE(returns_within(20s, [&] { run = reader.run(); }, [&] { release_fifo_readers(reader.file); }))
          << "the command waited";
      EXPECT_EQ(run.status, 1);
      // The whole of err is compared, which proves one line that names the path and what stands
      // there.
      EXPECT_EQ(run.err, reader.said + reader.file.string() + kind.what);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(builds_, 0);
      EXPECT_EQ(snapshot(site_), before);
      // remove takes away the FIFO or the empty folder alike before the real file is moved back.
      std::filesystem::remove(reader.file);
      std::filesystem::rename(kept, reader.file);
    }
  }
}

// The command itself, as a maintainer runs it: a FIFO in place of the key file or the catalog ends
// it with one line and status 1 at once (the catalog is judged before the passphrase's key
// derivation, which alone takes a second or two).
TEST_F(ReleaseTest, TheCommandOnAFifoKeyOrCatalogExitsAtOnceWithOneLine) {
  ASSERT_EQ(release(request("0.1.49", now())).status, 0);
  const std::filesystem::path fifo_key = root_ / "fifo.key";
  ASSERT_EQ(::mkfifo(fifo_key.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::filesystem::path fifo_catalog;  // the catalog is a FIFO for this case
    std::vector<std::string> args;
    std::string line;
  };
  // A catalog FIFO gives the same ending for release, refresh and check; only the words before the
  // path differ.
  const std::string catalog_line = " is not a file (a FIFO)\n";
  // Each release and refresh passes --passphrase-fd 0 while the child's stdin is /dev/null. An
  // empty passphrase is refused, so the expected line shows that each refusal came before the
  // passphrase was read.
  const Case cases[] = {
      {"release with a FIFO key", {},
       {"release", "--version", "0.1.50", "--key", fifo_key.string(), "--functions-host", kFunctionsHost, "--downloads-host",
        kDownloadsHost, "--site", site_.string(), "--source", source_.string(), "--passphrase-fd", "0"},
       "varnock-release: refused: the key file " + fifo_key.string() + " is not a file (a FIFO)\n"},
      {"refresh with a FIFO key", {},
       {"refresh", "--key", fifo_key.string(), "--functions-host", kFunctionsHost, "--site", site_.string(),
        "--passphrase-fd", "0"},
       "varnock-release: refused: the key file " + fifo_key.string() + " is not a file (a FIFO)\n"},
      {"release with a FIFO catalog", catalog_path(),
       {"release", "--version", "0.1.50", "--key", key_file_.string(), "--functions-host", kFunctionsHost, "--downloads-host",
        kDownloadsHost, "--site", site_.string(), "--source", source_.string(), "--passphrase-fd", "0"},
       "varnock-release: refused: the catalog at " + catalog_path().string() + catalog_line},
      {"refresh with a FIFO catalog", catalog_path(),
       {"refresh", "--key", key_file_.string(), "--functions-host", kFunctionsHost, "--site", site_.string(),
        "--passphrase-fd", "0"},
       "varnock-release: refused: the catalog at " + catalog_path().string() + catalog_line},
      {"check with a FIFO catalog", catalog_path(),
       {"check", "--site", site_.string(), "--public-key", public_key_, "--functions-host", kFunctionsHost,
        "--downloads-host", kDownloadsHost},
       "varnock-release: check failed: catalog: the catalog at " + catalog_path().string() + catalog_line},
  };
  const std::filesystem::path kept = root_ / "kept-catalog";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fifo_catalog.empty()) {
      std::filesystem::rename(c.fifo_catalog, kept);
      ASSERT_EQ(::mkfifo(c.fifo_catalog.c_str(), 0600), 0);
    }
    const std::filesystem::path log = root_ / "command.log";
    // VARNOCK_RELEASE_COMMAND is the path of the real command's binary; the arguments follow it,
    // and execv needs a null-terminated char* array.
    std::vector<std::string> argv{VARNOCK_RELEASE_COMMAND};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    // O_CLOEXEC keeps this descriptor out of the new program, while the dup2 copies onto 1 and 2
    // stay open across execv.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    // In the child, stdout and stderr both go to the log, so the log holds exactly what the
    // command wrote.
    if (pid == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      const int none = ::open("/dev/null", O_RDONLY);
      ::dup2(none, 0);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    ::close(out);
    ASSERT_GT(pid, 0);
    // The message below shows that -1 means the command was still running after 20 s.
    const int status = wait_for_exit(pid, 20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(status, 1) << "-1: still running after 20 s";
    EXPECT_EQ(read_file(log), c.line);
    // The timing is printed for whoever runs the test, and nothing asserts on it.
    std::cout << c.name << ": status " << status << " in " << took.count() << " ms\n";
    if (!c.fifo_catalog.empty()) {
      std::filesystem::remove(c.fifo_catalog);
      std::filesystem::rename(kept, c.fifo_catalog);
    }
  }
}

class KeygenTest : public ::testing::Test {
 protected:
  // Each keygen test gets its own temporary folder for the key files.
  TempDir dir_;
};

TEST_F(KeygenTest, MakesAnOwnerOnlyKeyFileAndNeverOverwritesOne) {
  // A umask that keeps group and other permissions, so a 0600 result shows that keygen sets
  // owner-only itself. It is restored before the asserts, since a failing ASSERT returns early.
  const mode_t saved = ::umask(002);
  const std::filesystem::path key = dir_.path() / "release.key";
  std::ostringstream out, err;
  int status;
  {
    PassphrasePipe pipe(kPassphrase);
    status = release::run_keygen({key, pipe.fd()}, out, err, kCheapCost);
  }
  ::umask(saved);
  ASSERT_EQ(status, 0) << err.str();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The public key on one line, in the form the build setting takes; the private half nowhere.
  const std::string printed = out.str();
  // One line of text whose last character is the line feed; the comparison below checks its
  // content.
  ASSERT_EQ(printed.size(), 45u);
  EXPECT_EQ(printed.back(), '\n');
  const std::string text = read_file(key);
  auto sealed = parse_key_file(text);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(release::public_key_text(sealed->public_key) + "\n", printed);
  auto pair = open_key(*sealed, kPassphrase);
  ASSERT_TRUE(pair);
  // The first 32 bytes of the secret key; neither their raw form nor their base64 may appear in
  // the file.
  const std::string seed(reinterpret_cast<const char*>(pair->secret_key.data()), 32);
  EXPECT_EQ(text.find(seed), std::string::npos);
  EXPECT_EQ(text.find(base64_encode(seed)), std::string::npos);

  // A second keygen on the same name leaves the first key as it was.
  std::ostringstream out2, err2;
  PassphrasePipe pipe(kPassphrase);
  // A new pipe is needed because the first one was used up by the first keygen.
  EXPECT_NE(release::run_keygen({key, pipe.fd()}, out2, err2, kCheapCost), 0);
  expect_one_line_naming(err2.str(), "exists already");
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(read_file(key), text);
  // Nor through a link planted under the name.
  const std::filesystem::path link = dir_.path() / "link.key";
  // A dangling link to a file that does not exist; keygen must fail and must not create the target
  // through the link.
  std::filesystem::create_symlink(dir_.path() / "elsewhere", link);
  PassphrasePipe pipe3(kPassphrase);
  std::ostringstream out3, err3;
  EXPECT_NE(release::run_keygen({link, pipe3.fd()}, out3, err3, kCheapCost), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));
}

TEST_F(KeygenTest, AnEmptyPassphraseIsRefused) {
  // An empty passphrase is refused before any file is made under the name.
  PassphrasePipe pipe("");
  std::ostringstream out, err;
  EXPECT_NE(release::run_keygen({dir_.path() / "k", pipe.fd()}, out, err, kCheapCost), 0);
  expect_one_line_naming(err.str(), "the passphrase is empty");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "k"));
}

}  // namespace
}  // namespace varnock::testing

namespace varnock::testing {
namespace {

// What a descriptor gives as the passphrase: one line, nothing after it taken from the descriptor.
TEST(PassphraseFromDescriptor, TakesOneLineWithinItsBound) {
  struct Case {
    std::string written;
    std::optional<std::string> passphrase;
  };
  // A line feed or a CR LF ends the passphrase; an empty line or no input gives none, and exactly
  // kMaxPassphraseBytes passes while one byte more is refused.
  const Case cases[] = {
      {"tile shuffle\nnext line\n", "tile shuffle"},
      {"tile shuffle\r\n", "tile shuffle"},
      {"no line feed at the end", "no line feed at the end"},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {std::string(kMaxPassphraseBytes, 'p') + "\n", std::string(kMaxPassphraseBytes, 'p')},
      {std::string(kMaxPassphraseBytes + 1, 'p') + "\n", std::nullopt},
  };
  for (const Case& c : cases) {
    int fds[2];
    // Closing the write end after writing lets the reader see end of input once the written bytes
    // are used up.
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    ::close(fds[1]);
    auto read = release::read_passphrase_from_fd(fds[0]);
    ASSERT_EQ(read.ok(), c.passphrase.has_value()) << c.written.substr(0, 40);
    if (read) {
      EXPECT_EQ(read->text(), *c.passphrase);
      // The rest stays for whoever reads the descriptor next.
      const std::size_t line_end = c.written.find('\n');
      // 64 bytes is enough for every case's rest, and substr is capped at 64 to match.
      char rest[64] = {};
      const ssize_t n = ::read(fds[0], rest, sizeof rest);
      // A failed read (n of -1) counts as an empty rest; when no line feed was written, nothing
      // may remain.
      EXPECT_EQ(std::string(rest, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                line_end == std::string::npos ? "" : c.written.substr(line_end + 1, 64));
    }
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace varnock::testing
