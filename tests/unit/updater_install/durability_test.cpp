// The order in which the updater's records and folders reach the disk, recorded through the file
// operation seam: every record is written to a temporary file, that file flushed, renamed over the
// record, and the folder flushed; every folder rename is flushed in both folders before the journal
// announces the next step. A crash at any point then leaves the old or the new state, never a half.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "install_fixture.h"
#include "updater/file_ops.h"
#include "updater/high_water.h"
#include "updater/install_journal.h"

namespace varnock::updater::testing {
namespace {

struct Op {
  FileOp op;
  fs::path path, target;
};
std::vector<Op> g_ops;

void record(FileOp op, const fs::path& path, const fs::path& target) { g_ops.push_back({op, path, target}); }

const char* name(FileOp op) {
  switch (op) {
    case FileOp::Write: return "write";
    case FileOp::FlushFile: return "flush file";
    case FileOp::Rename: return "rename";
    case FileOp::FlushFolder: return "flush folder";
    case FileOp::Remove: return "remove";
  }
  return "?";
}

std::string trace() {
  std::string out;
  for (const Op& o : g_ops) out += std::string(name(o.op)) + " " + o.path.string() + " " + o.target.string() + "\n";
  return out;
}

// Checks the order around every rename and removal of the trace; answers the renames in order.
std::vector<std::pair<fs::path, fs::path>> check_order() {
  std::vector<std::pair<fs::path, fs::path>> renames;
  for (std::size_t i = 0; i < g_ops.size(); ++i) {
    const Op& o = g_ops[i];
    if (o.op == FileOp::Remove) {
      EXPECT_TRUE(i + 1 < g_ops.size() && g_ops[i + 1].op == FileOp::FlushFolder &&
                  g_ops[i + 1].path == o.path.parent_path())
          << "removal of " << o.path << " not flushed\n" << trace();
      continue;
    }
    if (o.op != FileOp::Rename) continue;
    renames.emplace_back(o.path, o.target);
    // A record: its temporary file was written, then flushed, before the rename.
    std::optional<std::size_t> written, flushed;
    for (std::size_t k = 0; k < i; ++k) {
      if (g_ops[k].path != o.path) continue;
      if (g_ops[k].op == FileOp::Write) written = k, flushed.reset();
      if (g_ops[k].op == FileOp::FlushFile && written) flushed = k;
    }
    std::vector<fs::path> folders{o.target.parent_path()};
    if (written) {
      EXPECT_TRUE(flushed.has_value()) << o.path << " renamed unflushed\n" << trace();
    } else if (o.path.parent_path() != o.target.parent_path()) {
      folders.push_back(o.path.parent_path());  // a folder moved between two folders: both flushed
    }
    // The folders are flushed before anything else is written, moved or removed.
    for (const fs::path& folder : folders) {
      bool seen = false;
      for (std::size_t k = i + 1; k < g_ops.size() && g_ops[k].op == FileOp::FlushFolder; ++k)
        seen = seen || g_ops[k].path == folder;
      EXPECT_TRUE(seen) << "rename to " << o.target << " not flushed in " << folder << "\n" << trace();
    }
  }
  return renames;
}

class Durability : public InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    g_ops.clear();
    set_file_op_hook(record);
  }
  void TearDown() override {
    set_file_op_hook(nullptr);
    InstallFixture::TearDown();
  }
};

TEST_F(Durability, EveryStepOfTheSwapReachesTheDiskInOrder) {
  const fs::path journal = staging / "transaction.json", next = staging / "transaction.next";
  const fs::path older = updater / "previous" / "Varnock.older.unpack.4242";
  for (bool had_previous : {false, true}) {
    SCOPED_TRACE(had_previous ? "second update" : "first update");
    for (const fs::path& p : {app, staged, previous, older}) fs::remove_all(p);
    write_tree(app, kOldRelease);
    write_tree(staged, kNewRelease);
    fs::create_directories(previous.parent_path());
    if (had_previous) write_tree(previous, kOlderRelease);
    g_ops.clear();
    ASSERT_TRUE(swap_installation(app, staged, previous, journal, lane()).ok());

    // The journal announces each step (phase 0 to 4) before it is taken, and goes at the end.
    std::vector<std::pair<fs::path, fs::path>> expected{{next, journal}};
    if (had_previous) expected.emplace_back(previous, older);
    expected.insert(expected.end(), {{next, journal}, {app, previous}, {next, journal}, {staged, app}, {next, journal},
                                     {next, journal}});
    EXPECT_EQ(check_order(), expected) << trace();
    ASSERT_FALSE(g_ops.empty());
    EXPECT_EQ(g_ops[g_ops.size() - 2].op, FileOp::Remove);
    EXPECT_EQ(g_ops[g_ops.size() - 2].path, journal);
  }
}

// The other records: the rollback floor, the stored catalog and the helper's start signal.
TEST_F(Durability, EveryRecordIsWrittenFlushedRenamedAndItsFolderFlushed) {
  struct Case {
    const char* name;
    std::function<bool()> write;
    fs::path record;
  } cases[] = {
      {"high-water.json",
       [&] {
         Offer offer;
         offer.version = "0.2.0";
         offer.sequence = 9;
         return write_high_water(updater, offer).ok();
       },
       updater / "high-water.json"},
      {"signed-catalog.json", [&] { return write_file_atomically(staging / "signed-catalog.json", "{}"); },
       staging / "signed-catalog.json"},
      {"helper-ready", [&] { return write_file_atomically(staging / "helper-ready", "ready"); },
       staging / "helper-ready"},
      {"transaction.json",
       [&] { return write_install_journal(staging / "transaction.json", {app, staged, previous, false, 0}).ok(); },
       staging / "transaction.json"},
  };
  fs::create_directories(staging);
  for (const auto& c : cases) {
    g_ops.clear();
    ASSERT_TRUE(c.write()) << c.name;
    auto renames = check_order();
    ASSERT_EQ(renames.size(), 1u) << c.name << "\n" << trace();
    EXPECT_EQ(renames[0].second, c.record) << c.name;
    EXPECT_FALSE(fs::exists(renames[0].first)) << c.name;
    EXPECT_EQ(g_ops.back().op, FileOp::FlushFolder) << c.name;
  }
  // A planted link or a left-over in the temporary name is removed, never written through.
  const fs::path outside = root / "outside";
  write_file(outside, "keep");
  fs::create_symlink(outside, staging / ".helper-ready.next");
  ASSERT_TRUE(write_file_atomically(staging / "helper-ready", "ready"));
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_EQ(read_file(staging / "helper-ready"), "ready");
}

}  // namespace
}  // namespace varnock::updater::testing
