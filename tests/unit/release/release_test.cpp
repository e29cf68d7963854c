#include <sys/stat.h>
#include <sys/xattr.h>

#include <functional>

#include "base/base64.h"
#include "base/key_file.h"
#include "platform/linux/minizip_reader.h"
#include "updater/staging.h"
#include "release/catalog_writer.h"
#include "release/passphrase.h"
#include "release_fixture.h"

namespace varnock::testing {
namespace {

constexpr std::uint64_t kDay = 86400;

std::uint64_t now() { return updater::unix_time_now(); }

// The one line a refusal writes.
void expect_one_line_naming(const std::string& err, const std::string& reason) {
  EXPECT_NE(err.find(reason), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

class ReleaseTest : public ReleaseWorld {};

TEST_F(ReleaseTest, ReleasesASiteThatTheUpdatersOwnChecksAccept) {
  auto run = release(request("0.1.49", now()));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(builds_, 1);

  const std::string catalog = read_file(catalog_path());
  auto offer = updater::verify_signed_catalog(catalog, lane(), now());
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->version, "0.1.49");
  EXPECT_EQ(offer->build, "1049");
  EXPECT_EQ(offer->release_id, "varnock-production-engine-ui-linux-1049");
  EXPECT_EQ(offer->sequence, 1u);
  EXPECT_EQ(offer->expires_at - offer->issued_at, 7 * kDay);
  EXPECT_EQ(offer->url, "https://downloads.example.test/" + offer->sha256 + "/Varnock-0.1.49-linux-x86_64.zip");
  std::set<std::string> paths;
  for (const auto& [path, digest] : offer->manifest.payload) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{"icons/32x32.png", "icons/icon.png", "install", "varnock"}));

  // Published for a static file server: world-readable whatever the umask, the archive under its digest.
  const std::filesystem::path archive = release::site_archive_path(site_, *offer);
  EXPECT_EQ(archive, site_ / kDownloadsHost / offer->sha256 / "Varnock-0.1.49-linux-x86_64.zip");
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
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
  auto staged = updater::verify_update_archive(release::site_archive_path(site_, *offer), *offer, lane(),
                                               staging.path() / "unpack");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(read_file(*staged / "install"), "#!/bin/sh\necho installing\n");
  EXPECT_EQ(read_file(*staged / "icons" / "icon.png"), "png 512");
  EXPECT_FALSE(std::filesystem::exists(*staged / "icons" / "icon.ico"));
}

TEST_F(ReleaseTest, TheSameInputsGiveTheSameArchiveBytes) {
  const std::uint64_t issued = now();
  auto first = request("0.1.49", issued);
  auto second = request("0.1.49", issued);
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
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_EQ(read_file(catalog_path()), read_file(release::site_catalog_path(second.site, lane())));
}

// Each refusal names its reason in one line and leaves the site as it was, byte for byte; none of
// them waits for the build.
TEST_F(ReleaseTest, RefusalsNameTheirReasonAndWriteNothing) {
  ASSERT_EQ(release(request("0.1.49", now())).status, 0);  // the site holds sequence 1
  const std::filesystem::path other_key = root_ / "other.key";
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
      {"replaced catalog signed by another key", [&](auto& r) { r.key_file = other_key; }, "is not signed by this key"},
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
  const auto before = snapshot(site_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::permissions(key_file_, std::filesystem::perms(0600));
    builds_ = 0;
    auto r = request("0.1.50", now());
    c.change(r);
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
  if (::setxattr(key_file_.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no access lists";
  }
  auto run = release(request("0.1.49", now()));
  EXPECT_NE(run.status, 0);
  expect_one_line_naming(run.err, "is readable through its access list by the user");
  EXPECT_EQ(builds_, 0);
  EXPECT_FALSE(std::filesystem::exists(site_));
}

TEST_F(ReleaseTest, AProgramThatDoesNotCarryTheKeyIsRefusedBeforeTheSiteIsWritten) {
  release::ProgramBuilder wrong = [this](const release::BuildRequest& b) -> Result<release::BuiltProgram, std::string> {
    write_file(root_ / "program", "stale");
    return release::BuiltProgram{root_ / "program", kTestPublicKey, b.functions_host, b.downloads_host, b.version};
  };
  PassphrasePipe pipe(kPassphrase);
  auto r = request("0.1.49", now());
  r.passphrase_fd = pipe.fd();
  std::ostringstream out, err;
  EXPECT_NE(release::run_release(r, wrong, out, err), 0);
  expect_one_line_naming(err.str(), "carries the key's public half \"" + std::string(kTestPublicKey) + "\"");
  EXPECT_FALSE(std::filesystem::exists(site_));
}

// The check names the updater's own failing check for each way a published site can be wrong.
TEST_F(ReleaseTest, CheckNamesTheFirstFailingCheck) {
  const std::uint64_t issued = now();
  ASSERT_EQ(release(request("0.1.49", issued)).status, 0);
  const std::string catalog = read_file(catalog_path());
  const updater::Offer offer = *release::read_catalog_offer(catalog);
  const std::filesystem::path archive = release::site_archive_path(site_, offer);
  const std::string archive_bytes = read_file(archive);
  const Ed25519KeyPair key = *release::load_key_file(key_file_, kPassphrase);
  const Ed25519KeyPair other = other_key_pair();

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
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
         write_file(archive, bytes);
       },
       "sha256"},
      {"a digest in the catalog that is not the archive's",
       [&] {
         updater::Offer o = offer;
         o.sha256 = std::string(64, 'a');
         o.manifest.archive.sha256 = o.sha256;
         o.url = lane().downloads_url + "/" + o.sha256 + "/" + o.manifest.archive.name;
         std::filesystem::create_directories(release::site_archive_path(site_, o).parent_path());
         write_file(release::site_archive_path(site_, o), archive_bytes);
         resign(o);
       },
       "sha256"},
      {"a file digest in the manifest that is not the file's",
       [&] {
         updater::Offer o = offer;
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
    write_file(catalog_path(), catalog);
    write_file(archive, archive_bytes);
    c.damage();
    std::ostringstream out, err;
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
  EXPECT_NE(check(public_key_).err.find("check failed: expired"), std::string::npos);

  auto run = refresh(now(), key_file_);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto after = *release::read_catalog_offer(read_file(catalog_path()));
  EXPECT_GT(after.issued_at, before.issued_at);
  EXPECT_EQ(after.expires_at, after.issued_at + 7 * kDay);
  updater::Offer same = after;
  same.issued_at = before.issued_at;
  same.expires_at = before.expires_at;
  EXPECT_EQ(same, before);
  EXPECT_EQ(read_file(release::site_archive_path(site_, after)), archive);
  EXPECT_EQ(check(public_key_).status, 0);
  EXPECT_EQ(run.err, "");
}

TEST_F(ReleaseTest, RefreshRefusesAKeyThatDidNotSignTheCatalog) {
  ASSERT_EQ(release(request("0.1.49", now())).status, 0);
  const std::filesystem::path other_key = root_ / "other.key";
  ASSERT_TRUE(release::create_key_file(other_key, kPassphrase, kCheapCost));
  const auto before = snapshot(site_);
  auto run = refresh(now(), other_key);
  EXPECT_NE(run.status, 0);
  expect_one_line_naming(run.err, "does not verify with this key");
  EXPECT_EQ(snapshot(site_), before);
}

class KeygenTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(KeygenTest, MakesAnOwnerOnlyKeyFileAndNeverOverwritesOne) {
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
  ASSERT_EQ(printed.size(), 45u);
  EXPECT_EQ(printed.back(), '\n');
  const std::string text = read_file(key);
  auto sealed = parse_key_file(text);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(release::public_key_text(sealed->public_key) + "\n", printed);
  auto pair = open_key(*sealed, kPassphrase);
  ASSERT_TRUE(pair);
  const std::string seed(reinterpret_cast<const char*>(pair->secret_key.data()), 32);
  EXPECT_EQ(text.find(seed), std::string::npos);
  EXPECT_EQ(text.find(base64_encode(seed)), std::string::npos);

  // A second keygen on the same name leaves the first key as it was.
  std::ostringstream out2, err2;
  PassphrasePipe pipe(kPassphrase);
  EXPECT_NE(release::run_keygen({key, pipe.fd()}, out2, err2, kCheapCost), 0);
  expect_one_line_naming(err2.str(), "exists already");
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(read_file(key), text);
  // Nor through a link planted under the name.
  const std::filesystem::path link = dir_.path() / "link.key";
  std::filesystem::create_symlink(dir_.path() / "elsewhere", link);
  PassphrasePipe pipe3(kPassphrase);
  std::ostringstream out3, err3;
  EXPECT_NE(release::run_keygen({link, pipe3.fd()}, out3, err3, kCheapCost), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));
}

TEST_F(KeygenTest, AnEmptyPassphraseIsRefused) {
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
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    ::close(fds[1]);
    auto read = release::read_passphrase_from_fd(fds[0]);
    ASSERT_EQ(read.ok(), c.passphrase.has_value()) << c.written.substr(0, 40);
    if (read) {
      EXPECT_EQ(read->text(), *c.passphrase);
      // The rest stays for whoever reads the descriptor next.
      const std::size_t line_end = c.written.find('\n');
      char rest[64] = {};
      const ssize_t n = ::read(fds[0], rest, sizeof rest);
      EXPECT_EQ(std::string(rest, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                line_end == std::string::npos ? "" : c.written.substr(line_end + 1, 64));
    }
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace varnock::testing
