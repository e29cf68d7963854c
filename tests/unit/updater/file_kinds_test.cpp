// What the updater's readers do when something other than a regular file stands where they read:
// each refuses it as the unreadable file it already knows (Io, the empty floor, a refused journal),
// at once. Waiting on a FIFO without a writer, or reading a device, would stop the update thread,
// the helper or the recovery for good.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "platform/linux/minizip_reader.h"
#include "support/bounded_call.h"
#include "support/release_builder.h"
#include "support/temp_dir.h"
#include "updater/download.h"
#include "updater/file_ops.h"
#include "updater/high_water.h"
#include "updater/install_journal.h"
#include "updater/staging.h"
#include "updater/update_helper.h"

namespace varnock::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReaderFileKinds : public ::testing::Test {
 protected:
  ReaderFileKinds() : root_(testing::make_temp_folder("varnock-file-kinds")), lane_(testing::test_lane()) {
    platform::set_zip_reader(platform::make_minizip_reader());
    release_ = testing::make_release(lane_, unix_time_now());
  }
  ~ReaderFileKinds() override {
    platform::set_zip_reader(nullptr);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
  UpdateLane lane_;
  testing::Release release_;
};

TEST_F(ReaderFileKinds, EveryReaderRefusesWhatIsNotARegularFileWithoutWaiting) {
  // Each reader: the file it reads (below a folder of the case's own), the sound bytes it accepts
  // there, and whether it refused.
  struct Reader {
    const char* name;
    const char* file;
    std::string sound;
    std::function<bool(const fs::path& folder)> refuses;
  };
  const std::string journal =
      *serialize_journal({root_ / "Varnock", root_ / "unpack.1" / "Varnock", root_ / "previous" / "Varnock", false, 2});
  const Reader readers[] = {
      {"read_small_file", "record", "text",
       [](const fs::path& f) {
         std::string out;
         return read_small_file(f / "record", 1024, out) != ReadOutcome::Read;
       }},
      {"read_high_water", kHighWaterFile, "{\"sequence\":5,\"version\":\"0.2.0\"}",
       [](const fs::path& f) { return read_high_water(f).sequence == 0; }},
      {"write_high_water", kHighWaterFile, "{\"sequence\":5,\"version\":\"0.2.0\"}",
       [&](const fs::path& f) {
         auto written = write_high_water(f, release_.offer);
         return !written && written.error() == UpdateError::io();
       }},
      {"read_journal_file", kJournalFile, journal, [](const fs::path& f) { return !read_journal_file(f / kJournalFile); }},
      {"replace_file", "transaction.next", journal,
       [](const fs::path& f) {
         auto moved = replace_file(f / "transaction.next", f / kJournalFile);
         return !moved && moved.error() == UpdateError::io();
       }},
      {"file_sha256_hex", "archive.download", release_.archive,
       [](const fs::path& f) { return !file_sha256_hex(f / "archive.download", kMaxArchiveBytes); }},
      {"verify_downloaded_archive", "archive.download", release_.archive,
       [&](const fs::path& f) {
         auto proven = verify_downloaded_archive(f / "archive.download", release_.offer, lane_);
         return !proven && proven.error() == UpdateError::io();
       }},
      {"verify_update_archive", "archive.download", release_.archive,
       [&](const fs::path& f) {
         auto staged = verify_update_archive(f / "archive.download", release_.offer, lane_, f / "unpack.1");
         return !staged && staged.error() == UpdateError::io() && !fs::exists(f / "unpack.1");
       }},
  };
  // Each kind of thing at the reader's path; a regular file first, which every reader takes.
  struct Kind {
    const char* name;
    std::function<bool(const fs::path& at, const std::string& sound)> lay_out;  // false: cannot be made here
    bool refused;
  };
  const Kind kinds[] = {
      {"a regular file", [](const fs::path& at, const std::string& s) { testing::write_file(at, s); return true; }, false},
      {"a FIFO with no writer", [](const fs::path& at, const std::string&) { return ::mkfifo(at.c_str(), 0600) == 0; }, true},
      // A device of its own (as /dev/zero): made by root where the file system allows devices.
      {"a character device",
       [](const fs::path& at, const std::string&) { return ::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0; },
       true},
      {"a folder", [](const fs::path& at, const std::string&) { return fs::create_directory(at); }, true},
      {"a link to the sound file",
       [](const fs::path& at, const std::string& s) {
         testing::write_file(at.parent_path() / "elsewhere", s);
         fs::create_symlink(at.parent_path() / "elsewhere", at);
         return true;
       },
       true},
  };
  int case_number = 0;
  for (const Kind& kind : kinds) {
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(reader.name) + " on " + kind.name);
      const fs::path folder = root_ / std::to_string(++case_number);
      fs::create_directory(folder);
      ::chmod(folder.c_str(), 0700);
      const fs::path at = folder / reader.file;
      if (!kind.lay_out(at, reader.sound)) {
        std::cout << "not run here (" << std::strerror(errno) << "): " << reader.name << " on " << kind.name << "\n";
        continue;
      }
      bool refused = false;
      ASSERT_TRUE(testing::returns_within(
          20s, [&] { refused = reader.refuses(folder); }, [&] { testing::release_fifo_readers(at); }))
          << "the reader waited";
      EXPECT_EQ(refused, kind.refused);
    }
  }
}

}  // namespace
}  // namespace varnock::updater
