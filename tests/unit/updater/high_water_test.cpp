#include "updater/high_water.h"

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/release_builder.h"
#include "support/temp_dir.h"

namespace varnock::updater {
namespace {

constexpr std::uint64_t kNow = 1800000000;
using K = UpdateErrorKind;

TEST(HighWaterFile, WrittenCompactAndReadByItsRules) {
  EXPECT_EQ(serialize_high_water({49, "0.1.49"}), R"({"sequence":49,"version":"0.1.49"})");
  EXPECT_EQ(serialize_high_water({}), R"({"sequence":0,"version":""})");
  EXPECT_EQ(serialize_high_water({1, "a\"b"}), R"({"sequence":1,"version":"a\"b"})");

  struct Case {
    const char* text;
    std::optional<HighWater> read;
  } cases[] = {
      {R"({"sequence":49,"version":"0.1.49"})", HighWater{49, "0.1.49"}},
      {" {\"version\" : \"0.2.0\",\n\"sequence\":3}\t", HighWater{3, "0.2.0"}},
      {R"({"sequence":3,"version":"0.2.0","written_by":{"a":[1,2]}})", HighWater{3, "0.2.0"}},
      {R"([3,"0.2.0"])", HighWater{3, "0.2.0"}},
      {R"({"sequence":18446744073709551615,"version":"word"})", HighWater{UINT64_MAX, "word"}},
      {R"({})", std::nullopt},
      {R"({"version":"0.2.0"})", std::nullopt},
      {R"({"sequence":3})", std::nullopt},
      {R"({"sequence":3,"sequence":3,"version":"0.2.0"})", std::nullopt},
      {R"({"sequence":3,"version":"0.2.0","extra":})", std::nullopt},
      {R"({"sequence":-3,"version":"0.2.0"})", std::nullopt},
      {R"({"sequence":3.0,"version":"0.2.0"})", std::nullopt},
      {R"({"sequence":"3","version":"0.2.0"})", std::nullopt},
      {R"({"sequence":3,"version":2})", std::nullopt},
      {R"([3])", std::nullopt},
      {R"([3,"0.2.0",1])", std::nullopt},
      {R"({"sequence":3,"version":"0.2.0"} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deserialize_high_water(c.text), c.read) << c.text;
  }
}

TEST(HighWaterFloor, OffersAreMeasuredAgainstTheFloorThenTheRunningVersion) {
  const UpdateLane lane = testing::test_lane();
  auto offer_of = [&](const std::string& version, std::uint64_t sequence) {
    return testing::signed_catalog(testing::make_release(lane, kNow, version, sequence).offer);
  };
  struct Case {
    const char* name;
    std::string version;
    std::uint64_t sequence;
    HighWater floor;
    std::string running;
    std::optional<UpdateError> expected;
  } cases[] = {
      {"newer, no floor", "0.1.49", 49, {}, "0.1.48", std::nullopt},
      {"version below the floor", "0.1.49", 8, {7, "0.2.0"}, "0.1.48", UpdateError::of(K::Rollback)},
      {"sequence below the floor", "0.2.0", 6, {7, "0.2.0"}, "0.1.48", UpdateError::of(K::Rollback)},
      {"equal to the floor", "0.2.0", 7, {7, "0.2.0"}, "0.1.48", std::nullopt},
      {"the running version", "0.1.48", 48, {}, "0.1.48", UpdateError::of(K::UpToDate)},
      {"older, no floor", "0.1.47", 47, {}, "0.1.48", UpdateError::of(K::UpToDate)},
      {"older and below the floor", "0.1.47", 47, {49, "0.1.49"}, "0.1.48", UpdateError::of(K::Rollback)},
      {"floor version not a version", "0.1.49", 8, {7, "word"}, "0.1.48", std::nullopt},
      {"floor version a word, sequence below", "0.1.49", 6, {7, "word"}, "0.1.48", UpdateError::of(K::Rollback)},
      {"running version unusable", "0.1.49", 49, {}, "0.1.48-dev", UpdateError::offer("current")},
  };
  for (const auto& c : cases) {
    auto r = accept_update_offer(offer_of(c.version, c.sequence), lane, c.running, kNow, c.floor);
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional(r.error()), c.expected) << c.name;
  }
  // Verification comes first: a bad catalog never reaches the floor.
  EXPECT_EQ(accept_update_offer("{}", lane, "0.1.48", kNow, {}).error(), UpdateError::of(K::Envelope));
}

class HighWaterStore : public ::testing::Test {
 protected:
  Offer offer(const std::string& version, std::uint64_t sequence) {
    return testing::make_release(testing::test_lane(), kNow, version, sequence).offer;
  }
  std::filesystem::path file() const { return dir_.path() / "high-water.json"; }
  testing::TempDir dir_;
};

TEST_F(HighWaterStore, TheFloorOnlyRises) {
  EXPECT_EQ(read_high_water(dir_.path()), HighWater{});
  auto first = write_high_water(dir_.path(), offer("0.1.49", 49));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (HighWater{49, "0.1.49"}));
  EXPECT_EQ(testing::read_file(file()), R"({"sequence":49,"version":"0.1.49"})");
  EXPECT_EQ(read_high_water(dir_.path()), (HighWater{49, "0.1.49"}));

  // Accepting the same release again leaves the file untouched, even its spacing.
  testing::write_file(file(), R"( {"version":"0.1.49","sequence":49} )");
  EXPECT_EQ(*write_high_water(dir_.path(), offer("0.1.49", 49)), (HighWater{49, "0.1.49"}));
  EXPECT_EQ(testing::read_file(file()), R"( {"version":"0.1.49","sequence":49} )");

  // Each part rises on its own; neither falls.
  EXPECT_EQ(*write_high_water(dir_.path(), offer("0.1.40", 60)), (HighWater{60, "0.1.49"}));
  EXPECT_EQ(*write_high_water(dir_.path(), offer("0.2.0", 10)), (HighWater{60, "0.2.0"}));
  EXPECT_EQ(read_high_water(dir_.path()), (HighWater{60, "0.2.0"}));

  // A stored text that is not a version is replaced by the next accepted one.
  testing::write_file(file(), R"({"sequence":3,"version":"word"})");
  EXPECT_EQ(*write_high_water(dir_.path(), offer("0.1.49", 2)), (HighWater{3, "0.1.49"}));

  // A damaged file counts as the empty floor and is rewritten sound.
  testing::write_file(file(), "{damaged");
  EXPECT_EQ(read_high_water(dir_.path()), HighWater{});
  EXPECT_EQ(*write_high_water(dir_.path(), offer("0.1.49", 49)), (HighWater{49, "0.1.49"}));

  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename(), "high-water.json");
  }
}

TEST_F(HighWaterStore, AFloorThatCannotBeReadIsNeverRewrittenLower) {
  // A folder where the file should be: it exists, but cannot be read as a file.
  std::filesystem::create_directory(file());
  EXPECT_EQ(read_high_water(dir_.path()), HighWater{});
  auto r = write_high_water(dir_.path(), offer("0.1.49", 49));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::io());
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  std::filesystem::remove(file());

  // A link planted in the file's place is not read through, and not replaced.
  const auto elsewhere = dir_.path() / "elsewhere.json";
  testing::write_file(elsewhere, R"({"sequence":1,"version":"0.0.1"})");
  std::filesystem::create_symlink(elsewhere, file());
  EXPECT_EQ(write_high_water(dir_.path(), offer("0.1.49", 49)).error(), UpdateError::io());
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(testing::read_file(elsewhere), R"({"sequence":1,"version":"0.0.1"})");
}

TEST_F(HighWaterStore, ALinkPlantedAtTheTemporaryFileIsNotWrittenThrough) {
  const auto victim = dir_.path() / "victim.txt";
  testing::write_file(victim, "keep");
  const auto temp = dir_.path() / ("high-water.json." + std::to_string(::getpid()));
  std::filesystem::create_symlink(victim, temp);
  ASSERT_TRUE(write_high_water(dir_.path(), offer("0.1.49", 49)).ok());
  EXPECT_EQ(testing::read_file(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(testing::read_file(file()), R"({"sequence":49,"version":"0.1.49"})");
}

TEST_F(HighWaterStore, ReplaceFileMovesOrAnswersIo) {
  testing::write_file(dir_.path() / "a", "new");
  testing::write_file(dir_.path() / "b", "old");
  ASSERT_TRUE(replace_file(dir_.path() / "a", dir_.path() / "b").ok());
  EXPECT_EQ(testing::read_file(dir_.path() / "b"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a"));
  EXPECT_EQ(replace_file(dir_.path() / "a", dir_.path() / "b").error(), UpdateError::io());
  EXPECT_EQ(replace_file(dir_.path() / "b", dir_.path() / "no-such-folder" / "b").error(), UpdateError::io());
}

}  // namespace
}  // namespace varnock::updater
