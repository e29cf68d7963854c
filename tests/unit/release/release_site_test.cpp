// The site as one transaction: what a failed or killed run leaves is finished or undone by the next
// run and named by check; a version whose bytes were out is spent; the sequence never goes back; and
// a site another account could change is refused.
#include <sys/stat.h>

#include <functional>

#include "release/catalog_writer.h"
#include "release/site_lock.h"
#include "release_fixture.h"
#include "updater/record_json.h"

namespace varnock::testing {
namespace {

namespace fs = std::filesystem;

std::uint64_t now() { return updater::unix_time_now(); }

class ReleaseSiteTest : public ReleaseWorld {
 protected:
  updater::Offer current() { return *release::read_catalog_offer(read_file(catalog_path())); }
  fs::path latest_text() const { return site_ / kDownloadsHost / "latest" / "Varnock-linux-x86_64.txt"; }
  // A change to what the archive carries, committed: the same version then gives other bytes.
  void change_an_icon() {
    write_file(source_ / "shell" / "config" / "icons" / "icon.png", "png 512, redrawn");
    ASSERT_EQ(git({"-c", "user.name=M", "-c", "user.email=m@example.test", "commit", "-qam", "icon"}), 0);
  }
  // The site an older command left when it failed at the catalog: the first-download address and
  // the record of `version` written, the catalog still the previous one.
  void leave_first_download_ahead(const std::string& version) {
    const fs::path real_site = site_;
    site_ = root_ / "ahead";
    fs::copy(real_site, site_, fs::copy_options::recursive);
    ASSERT_EQ(release(request(version, now())).status, 0);
    for (const char* part : {"latest/Varnock-linux-x86_64.zip", "latest/Varnock-linux-x86_64.txt"}) {
      fs::copy_file(site_ / kDownloadsHost / part, real_site / kDownloadsHost / part, fs::copy_options::overwrite_existing);
    }
    fs::copy_file(site_ / "records" / (version + ".json"), real_site / "records" / (version + ".json"));
    // Its archive, under its digest, was written too.
    fs::copy(site_ / kDownloadsHost, real_site / kDownloadsHost, fs::copy_options::recursive | fs::copy_options::skip_existing);
    fs::remove_all(site_);
    site_ = real_site;
  }
};

TEST_F(ReleaseSiteTest, WhatARunLeftIsNamedByCheckAndMendedByTheNextRun) {
  ASSERT_EQ(release(request("0.1.0", now())).status, 0);
  const updater::Offer old = current();
  struct Case {
    const char* name;
    std::function<void()> leave;
    std::string check_says;
    std::string mended;
  };
  const fs::path record = site_ / "records" / "0.1.1.json";
  const fs::path staged = site_ / release::kSiteStagingName / "catalog.json.4242.next";
  const fs::path beside = site_ / kDownloadsHost / "latest" / ".Varnock-linux-x86_64.zip.4242.next";
  const Case cases[] = {
      {"a record whose catalog was never written",
       [&] { write_file(record, read_file(site_ / "records" / "0.1.0.json")); },
       record.string() + " names 0.1.1, whose catalog was never written",
       "mended: set " + record.string() + " of 0.1.1 aside as 0.1.1.json.undone: its catalog was never written"},
      {"the first-download address behind the catalog",
       [&] { write_file(latest_text(), "version 0.0.9\nsize 1\nsha256 00\n"); },
       latest_text().string() + " does not describe the catalog's release 0.1.0",
       "mended: the first-download address now holds 0.1.0, the catalog's release"},
      {"a temporary file in the staging folder",
       [&] {
         fs::create_directories(staged.parent_path());
         write_file(staged, "half");
       },
       "1 temporary file of a run that ended early (" + staged.string() + ")", "mended: removed " + staged.string()},
      {"an older run's temporary file beside its target, where an upload takes it", [&] { write_file(beside, "half"); },
       "1 temporary file of a run that ended early (" + beside.string() + ")", "mended: removed " + beside.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == cases[0].name) {
      // A record file is named "<version>.json" and holds that version.
      auto tree = updater::parse_record_json(read_file(site_ / "records" / "0.1.0.json"));
      ASSERT_TRUE(tree);
      for (auto& [name, value] : tree->members) {
        if (name == "version") value.text = "0.1.1";
        if (name == "sequence") value.number = 5;
      }
      c.leave();
      write_file(record, updater::write_record_json(*tree));
    } else {
      c.leave();
    }
    auto checked = check(public_key_);
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.err.find(c.check_says), std::string::npos) << checked.err;
    EXPECT_NE(checked.err.find("refresh finishes it (varnock-release refresh --key KEY --functions-host " +
                               std::string(kFunctionsHost) + " --site " + site_.string() + ")"),
              std::string::npos)
        << checked.err;

    auto mended = refresh(now(), key_file_);
    ASSERT_EQ(mended.status, 0) << mended.err;
    EXPECT_NE(mended.out.find(c.mended), std::string::npos) << mended.out;
    auto after = check(public_key_);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(current().sha256, old.sha256);
  }
  EXPECT_FALSE(fs::exists(record));
  // The record set aside still holds the sequence up: a catalog restored from an old copy may have
  // been followed by it.
  ASSERT_EQ(release(request("0.1.1", now())).status, 0);
  EXPECT_EQ(current().sequence, 6u);
}

TEST_F(ReleaseSiteTest, AFirstReleaseThatNeverReachedItsCatalogIsSetAsideByTheNextRelease) {
  fs::create_directories(site_ / "records");
  write_file(site_ / "records" / "0.1.0.json",
             R"({"version":"0.1.0","commit":"c","sequence":1,"issued_at":1,"archive":"a","size":1,"sha256":"00","url":"u"})");
  auto run = release(request("0.1.0", now()));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("mended: set " + (site_ / "records" / "0.1.0.json").string() + " of 0.1.0 aside"), std::string::npos)
      << run.out;
  EXPECT_EQ(current().sequence, 2u);
}

TEST_F(ReleaseSiteTest, AVersionWhoseBytesWereOutIsSpentAndOnlyTheSameBytesCompleteIt) {
  ASSERT_EQ(release(request("0.1.0", now())).status, 0);
  leave_first_download_ahead("0.1.1");
  const std::string spent = read_file(site_ / "records" / "0.1.1.json");
  const std::string out_there = read_file(latest_text());

  // Only a release finishes it: check says which, and refresh leaves the bytes that are out.
  auto checked = check(public_key_);
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.err.find("holds 0.1.1, which the catalog never offered; release 0.1.1 from the same commit, or a later version"),
            std::string::npos)
      << checked.err;
  auto refreshed = refresh(now(), key_file_);
  EXPECT_EQ(refreshed.status, 0) << refreshed.err;
  EXPECT_NE(refreshed.err.find("note: the first-download address holds 0.1.1"), std::string::npos) << refreshed.err;
  EXPECT_EQ(read_file(latest_text()), out_there);

  // Other bytes under 0.1.1 are refused after the build, with the next version; a version below it
  // is refused before.
  const std::string commit = head();
  change_an_icon();
  auto other = release(request("0.1.1", now()));
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("the version 0.1.1 is spent: its archive (sha256 "), std::string::npos) << other.err;
  EXPECT_NE(other.err.find("was out at the first-download address"), std::string::npos) << other.err;
  EXPECT_NE(other.err.find("release 0.1.2\n"), std::string::npos) << other.err;
  EXPECT_EQ(read_file(site_ / "records" / "0.1.1.json"), spent);
  EXPECT_EQ(read_file(latest_text()), out_there);

  // The same bytes (the same commit) complete it, saying so.
  ASSERT_EQ(git({"reset", "-q", "--hard", commit}), 0);
  auto same = release(request("0.1.1", now()));
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find("completing 0.1.1: its archive was out at the first-download address"), std::string::npos) << same.out;
  EXPECT_EQ(read_file(latest_text()), out_there);
  EXPECT_EQ(current().version, "0.1.1");
  EXPECT_EQ(check(public_key_).status, 0);
}

TEST_F(ReleaseSiteTest, TheSequenceIsTheHighestOfTheCatalogsAndTheRecords) {
  ASSERT_EQ(release(request("0.1.0", now())).status, 0);
  auto second = request("0.1.1", now());
  second.sequence = 7;
  ASSERT_EQ(release(second).status, 0);

  // The functions host's folder is lost: a release is refused with what to restore.
  fs::remove_all(site_ / kFunctionsHost);
  const auto lost = snapshot(site_);
  auto refused = release(request("0.1.2", now()));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the site has release records (the highest 0.1.1, sequence up to 7) but no catalog at " +
                             catalog_path().string() + ": restore the functions host's folder (" +
                             (site_ / kFunctionsHost).string() + ")"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("give --restore-from-records to sign the next sequence (8)"), std::string::npos) << refused.err;
  EXPECT_EQ(refresh(now(), key_file_).status, 1);
  auto after_refusals = snapshot(site_);
  after_refusals.erase(release::kSiteLockName);
  auto lost_without_lock = lost;
  lost_without_lock.erase(release::kSiteLockName);
  EXPECT_EQ(after_refusals, lost_without_lock);

  // Restored from the records: above their sequence and their highest version.
  auto same_version = request("0.1.1", now());
  same_version.restore_from_records = true;
  change_an_icon();
  auto spent = release(same_version);
  EXPECT_EQ(spent.status, 1);
  EXPECT_NE(spent.err.find("the version 0.1.1 is spent"), std::string::npos) << spent.err;
  auto restore = request("0.1.2", now());
  restore.restore_from_records = true;
  auto restored = release(restore);
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(current().sequence, 8u);

  // A restore where the catalog is there is refused; a lost records folder is said, and the
  // sequence goes on from the catalog.
  auto needless = request("0.1.3", now());
  needless.restore_from_records = true;
  EXPECT_NE(release(needless).err.find("--restore-from-records is for a site whose catalog is lost"), std::string::npos);
  fs::remove_all(site_ / "records");
  auto without_records = release(request("0.1.3", now()));
  ASSERT_EQ(without_records.status, 0) << without_records.err;
  EXPECT_NE(without_records.err.find("note: the site has a catalog but no records folder"), std::string::npos);
  EXPECT_EQ(current().sequence, 9u);
}

TEST_F(ReleaseSiteTest, ASiteAnotherAccountCouldChangeIsRefusedWithTheChmodThatMendsIt) {
  ASSERT_EQ(release(request("0.1.0", now())).status, 0);
  struct Case {
    fs::path folder;
    std::string open;  // chmod mode, or a setfacl entry
    std::string mend;
  };
  const fs::path latest = site_ / kDownloadsHost / "latest";
  const Case cases[] = {
      {site_, "0777", "chmod go-w " + site_.string()},
      {site_ / kFunctionsHost, "0757", "chmod go-w " + (site_ / kFunctionsHost).string()},
      {site_ / kDownloadsHost, "0777", "chmod go-w " + (site_ / kDownloadsHost).string()},
      {latest, "1777", "chmod go-w " + latest.string()},
      {site_ / "records", "0757", "chmod go-w " + (site_ / "records").string()},
      {latest, "u:nobody:rwx", "setfacl -b " + latest.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string() + " " + c.open);
    if (c.open[0] == 'u') {
      ASSERT_EQ(release::program_output({"setfacl", "-m", c.open, c.folder.string()}, 1024).status, 0);
    } else {
      fs::permissions(c.folder, fs::perms(std::stoi(c.open, nullptr, 8)));
    }
    const auto before = snapshot(site_ / kDownloadsHost);
    auto run = release(request("0.1.1", now()));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.folder.string() + " is writable"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(" + c.mend + ")\n"), std::string::npos) << run.err;
    EXPECT_EQ(builds_, 1);
    EXPECT_EQ(snapshot(site_ / kDownloadsHost), before);
    auto refreshed = refresh(now(), key_file_);
    EXPECT_EQ(refreshed.status, 1);
    EXPECT_NE(refreshed.err.find("(" + c.mend + ")\n"), std::string::npos) << refreshed.err;
    ASSERT_EQ(release::program_output({"setfacl", "-b", c.folder.string()}, 1024).status, 0);
    fs::permissions(c.folder, fs::perms(0755));
  }
  // A records folder that is a link is refused before anything is written, not followed.
  fs::rename(site_ / "records", root_ / "records-elsewhere");
  fs::create_directory_symlink(root_ / "records-elsewhere", site_ / "records");
  auto linked = release(request("0.1.1", now()));
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find((site_ / "records").string() + " is not a folder (a symbolic link)"), std::string::npos) << linked.err;
  EXPECT_EQ(current().version, "0.1.0");
}

}  // namespace
}  // namespace varnock::testing
