#include "updater/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "platform/fake/fake_http_client.h"
#include "support/bounded_call.h"
#include "support/release_builder.h"
#include "support/temp_dir.h"

namespace varnock::updater {
namespace {

constexpr std::uint64_t kNow = 1800000000;
using K = UpdateErrorKind;
using Answer = platform::FakeHttpClient::Answer;

class Download : public ::testing::Test {
 protected:
  Download() : lane_(testing::test_lane()), release_(testing::make_release(lane_, kNow)) {
    platform::set_http_client(http_);
  }
  ~Download() override { platform::set_http_client(nullptr); }

  std::filesystem::path download_path() const { return dir_.path() / (release_.offer.sha256 + ".download"); }
  bool only_entries_are(std::set<std::string> names) const {
    std::set<std::string> seen;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) seen.insert(e.path().filename());
    return seen == names;
  }

  std::shared_ptr<platform::FakeHttpClient> http_ = std::make_shared<platform::FakeHttpClient>();
  testing::TempDir dir_;
  UpdateLane lane_;
  testing::Release release_;
};

TEST_F(Download, CatalogAnswersMapToTheirErrors) {
  const std::string exactly_at_limit(kMaxCatalogBytes, ' ');
  struct Case {
    const char* name;
    Answer answer;
    std::optional<UpdateError> expected;
  } cases[] = {
      {"200", {200, "{\"catalog\":1}"}, std::nullopt},
      {"200 at the size limit", {200, exactly_at_limit}, std::nullopt},
      {"200 empty", {200, ""}, std::nullopt},
      {"one byte over the limit", {200, exactly_at_limit + " "}, UpdateError::of(K::Envelope)},
      {"404", {404, "not found"}, UpdateError::of(K::Unavailable)},
      {"503", {503, ""}, UpdateError::of(K::Unavailable)},
      {"500", {500, ""}, UpdateError::of(K::Network)},
      {"403", {403, ""}, UpdateError::of(K::Network)},
      {"204", {204, ""}, UpdateError::of(K::Network)},
      {"no answer", {0, "", true}, UpdateError::of(K::Network)},
  };
  for (const auto& c : cases) {
    http_->answer(lane_.catalog_url, c.answer);
    auto r = fetch_catalog(std::nullopt, lane_, dir_.path());
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional(r.error()), c.expected) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, c.answer.body) << c.name;
    }
    EXPECT_TRUE(only_entries_are({})) << c.name << ": the catalog file is removed after every fetch";
  }
  const auto request = http_->requests().back();
  EXPECT_EQ(request.total_limit, std::chrono::seconds(20));
  EXPECT_EQ(request.connect_limit, std::chrono::seconds(10));
  EXPECT_EQ(request.plain_http_origin, std::nullopt);
}

TEST_F(Download, CatalogComesFromTheTestServerWhenSetAndNeedsAWritableFolder) {
  http_->answer("http://127.0.0.1:8080/catalog.json", {200, "local"});
  auto r = fetch_catalog(std::string("http://127.0.0.1:8080"), lane_, dir_.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "local");
  EXPECT_EQ(http_->requests().back().plain_http_origin, "http://127.0.0.1:8080");

  const std::size_t before = http_->requests().size();
  EXPECT_EQ(fetch_catalog(std::nullopt, lane_, dir_.path() / "missing").error(), UpdateError::io());
  EXPECT_EQ(http_->requests().size(), before);  // no traffic without a catalog file
}

TEST_F(Download, ArchiveAnswersMapToTheirErrorsAndNoFileOutlivesAFailure) {
  const Offer& offer = release_.offer;
  std::string changed = release_.archive;
  changed[10] ^= 0x20;
  struct Case {
    const char* name;
    Answer answer;
    std::optional<UpdateError> expected;
  } cases[] = {
      {"exactly the archive", {200, release_.archive}, std::nullopt},
      {"one byte longer", {200, release_.archive + "x"}, UpdateError::of(K::Size)},
      {"one byte shorter", {200, release_.archive.substr(1)}, UpdateError::of(K::Size)},
      {"one byte changed", {200, changed}, UpdateError::of(K::Digest)},
      {"404", {404, ""}, UpdateError::of(K::Unavailable)},
      {"503", {503, ""}, UpdateError::of(K::Unavailable)},
      {"500", {500, ""}, UpdateError::of(K::Network)},
      {"403", {403, ""}, UpdateError::of(K::Network)},
      {"301 without a location", {301, ""}, UpdateError::of(K::Network)},
      {"no answer", {0, "", true}, UpdateError::of(K::Network)},
  };
  for (const auto& c : cases) {
    testing::write_file(download_path(), "stale bytes of an earlier attempt");
    http_->answer(offer.url, c.answer);
    DownloadProgress progress;
    progress.size = offer.size;
    auto r = download_update(std::nullopt, offer, download_path(), progress);
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional(r.error()), c.expected) << c.name;
    if (r.ok()) {
      EXPECT_EQ(testing::read_file(download_path()), release_.archive);
      EXPECT_TRUE(verify_downloaded_archive(download_path(), offer, lane_).ok());
    } else {
      EXPECT_FALSE(std::filesystem::exists(download_path())) << c.name;
    }
  }
  EXPECT_EQ(http_->requests().back().total_limit, std::chrono::seconds(1800));
}

TEST_F(Download, TestServerAddressReplacesTheOffersUrl) {
  const Offer& offer = release_.offer;
  const std::string local = "http://127.0.0.1:8080/" + offer.sha256 + "/" + offer.manifest.archive.name;
  http_->answer(local, {200, release_.archive});
  DownloadProgress progress;
  ASSERT_TRUE(download_update(std::string("http://127.0.0.1:8080"), offer, download_path(), progress).ok());
  EXPECT_EQ(http_->requests().back().url, local);
}

TEST_F(Download, ProgressIsShownAtMostTwiceASecond) {
  Offer offer = release_.offer;
  std::string big(300000, 'b');
  testing::seal_archive(offer, big, lane_);
  http_->answer(offer.url, {200, big});
  std::vector<std::string> shown;
  DownloadProgress progress;
  progress.size = offer.size;
  progress.report = [&](const std::string& text) { shown.push_back(text); };
  // A clock far in the past lets every piece report; the texts follow the bytes written.
  progress.clock = std::chrono::steady_clock::now() - std::chrono::hours(1);
  ASSERT_TRUE(download_update(std::nullopt, offer, download_path(), progress).ok());
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().rfind("Downloading\u2026 ", 0), 0u);
  // Reports come at most once per 500 ms: a fast download reports once.
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.front(), "Downloading\u2026 21%");  // 65,536 of 300,000 bytes

  // Nothing is shown while less than 500 ms have passed since the clock (set ahead here, so that a
  // slow machine cannot make the test pass through 500 ms by itself).
  shown.clear();
  progress.clock = std::chrono::steady_clock::now() + std::chrono::hours(1);
  ASSERT_TRUE(download_update(std::nullopt, offer, download_path(), progress).ok());
  EXPECT_TRUE(shown.empty());
}

TEST_F(Download, ProvingTheArchive) {
  Offer offer = release_.offer;
  testing::write_file(download_path(), release_.archive);
  EXPECT_TRUE(verify_downloaded_archive(download_path(), offer, lane_).ok());
  struct Case {
    const char* name;
    std::function<void(Offer&, std::string&)> edit;
    UpdateError expected;
  } cases[] = {
      {"shorter file", [](Offer&, std::string& a) { a.pop_back(); }, UpdateError::of(K::Size)},
      {"changed byte", [](Offer&, std::string& a) { a[5] ^= 1; }, UpdateError::of(K::Digest)},
      {"signature undecodable", [](Offer& o, std::string&) { o.ed_signature = "AAAA"; }, UpdateError::of(K::Signature)},
      {"signature by another key", [this](Offer& o, std::string&) {
         o.ed_signature = testing::archive_signature(release_.archive, testing::other_key_pair());
       }, UpdateError::of(K::Signature)},
  };
  for (const auto& c : cases) {
    Offer o = offer;
    std::string bytes = release_.archive;
    c.edit(o, bytes);
    testing::write_file(download_path(), bytes);
    auto r = verify_downloaded_archive(download_path(), o, lane_);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    EXPECT_TRUE(std::filesystem::exists(download_path())) << c.name;  // the cycle removes it
  }
  std::filesystem::remove(download_path());
  EXPECT_EQ(verify_downloaded_archive(download_path(), offer, lane_).error(), UpdateError::io());
}

TEST_F(Download, ALinkPlantedAtTheDownloadPathIsReplacedNotFollowed) {
  const auto victim = dir_.path() / "victim";
  testing::write_file(victim, "keep");
  std::filesystem::create_symlink(victim, download_path());
  http_->answer(release_.offer.url, {200, release_.archive});
  DownloadProgress progress;
  ASSERT_TRUE(download_update(std::nullopt, release_.offer, download_path(), progress).ok());
  EXPECT_EQ(testing::read_file(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(download_path()));
}

// Something of the user's own replaces the fresh download file with a FIFO before the body comes:
// the download fails with Io instead of waiting for a reader, and no file outlives it.
TEST_F(Download, AFifoPutAtTheDownloadPathBeforeTheBodyFailsWithoutWaiting) {
  class PlantsAFifo final : public platform::HttpClient {
   public:
    PlantsAFifo(std::filesystem::path at, std::string body) : at_(std::move(at)), body_(std::move(body)) {}
    Result<int, platform::HttpFailure> get(const platform::HttpGet&, platform::HttpBodySink& sink) override {
      std::filesystem::remove(at_);
      if (::mkfifo(at_.c_str(), 0600) != 0) return fail(platform::HttpFailure::Network);
      if (!sink.begin(200)) return 200;
      if (!sink.write(std::span(reinterpret_cast<const std::uint8_t*>(body_.data()), body_.size()))) {
        return fail(platform::HttpFailure::SinkStopped);
      }
      return 200;
    }

   private:
    std::filesystem::path at_;
    std::string body_;
  };
  platform::set_http_client(std::make_shared<PlantsAFifo>(download_path(), release_.archive));
  Result<void, UpdateError> r = fail(UpdateError::of(K::Network));
  ASSERT_TRUE(testing::returns_within(
      std::chrono::seconds(20),
      [&] {
        DownloadProgress progress;
        r = download_update(std::nullopt, release_.offer, download_path(), progress);
      },
      [&] { testing::release_fifo_writers(download_path()); }))
      << "the download waited for a reader";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::io());
  EXPECT_FALSE(std::filesystem::exists(download_path()));
}

}  // namespace
}  // namespace varnock::updater
