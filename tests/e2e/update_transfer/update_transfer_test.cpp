#include <stdlib.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/minizip_reader.h"
#include "platform/zip_reader.h"
#include "support/loopback_http_server.h"
#include "support/release_builder.h"
#include "support/temp_dir.h"
#include "updater/download.h"
#include "updater/high_water.h"
#include "updater/staging.h"

namespace varnock::updater {
namespace {

using K = UpdateErrorKind;
using Server = testing::LoopbackHttpServer;

class UpdateTransfer : public ::testing::Test {
 protected:
  UpdateTransfer() : lane_(testing::test_lane()), release_(testing::make_release(lane_, unix_time_now())) {
    platform::set_http_client(platform::make_curl_http_client());
    platform::set_zip_reader(platform::make_minizip_reader());
    ::setenv(kUpdateTransportVariable, (server_.base() + "/").c_str(), 1);
    // Proxies from the environment must not be used: this one does not exist.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  }
  ~UpdateTransfer() override {
    for (const char* v : {kUpdateTransportVariable, "http_proxy", "HTTP_PROXY", "ALL_PROXY"}) ::unsetenv(v);
    platform::set_http_client(nullptr);
    platform::set_zip_reader(nullptr);
  }

  std::string archive_path() const {
    return "/" + release_.offer.sha256 + "/" + release_.offer.manifest.archive.name;
  }
  static std::optional<UpdateError> error_of(const Result<std::string, UpdateError>& r) {
    return r.ok() ? std::nullopt : std::optional(r.error());
  }

  Server server_;
  testing::TempDir dir_;
  UpdateLane lane_;
  testing::Release release_;
};

TEST_F(UpdateTransfer, AWholeUpdateComesFromTheLocalTestServer) {
  const std::optional<std::string> transport = select_update_transport();
  ASSERT_EQ(transport, server_.base());
  server_.route("/catalog.json", {200, testing::signed_catalog(release_.offer)});
  server_.route(archive_path(), {200, release_.archive});

  auto catalog = fetch_catalog(transport, lane_, dir_.path());
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  auto offer = accept_update_offer(*catalog, lane_, kRunningVersion, unix_time_now(), read_high_water(dir_.path()));
  ASSERT_TRUE(offer.ok()) << offer.error();
  ASSERT_TRUE(write_high_water(dir_.path(), *offer).ok());

  const auto download = dir_.path() / (offer->sha256 + ".download");
  DownloadProgress progress;
  progress.size = offer->size;
  auto fetched = download_update(transport, *offer, download, progress);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  ASSERT_TRUE(verify_downloaded_archive(download, *offer, lane_).ok());
  auto staged = verify_update_archive(download, *offer, lane_, dir_.path() / "unpack.7");
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(testing::read_file(*staged / "varnock.exe"), release_.files.at("varnock.exe"));
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"/catalog.json", archive_path()}));
}

TEST_F(UpdateTransfer, SizeLimitsHoldOnTheWire) {
  const auto transport = select_update_transport();
  std::string at_limit = testing::signed_catalog(release_.offer);
  at_limit.insert(at_limit.size() - 1, kMaxCatalogBytes - at_limit.size(), ' ');
  server_.route("/catalog.json", {200, at_limit});
  auto exact = fetch_catalog(transport, lane_, dir_.path());
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(*exact, at_limit);
  server_.route("/catalog.json", {200, at_limit + " "});
  EXPECT_EQ(error_of(fetch_catalog(transport, lane_, dir_.path())), UpdateError::of(K::Envelope));

  // An archive longer than the offer says: the download stops at the limit and leaves nothing.
  server_.route(archive_path(), {200, release_.archive + std::string(4 << 20, 'x')});
  const auto download = dir_.path() / "a.download";
  DownloadProgress progress;
  auto r = download_update(transport, release_.offer, download, progress);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UpdateError::of(K::Size));
  EXPECT_FALSE(std::filesystem::exists(download));
}

TEST_F(UpdateTransfer, StatusesAndRefusedConnections) {
  const auto transport = select_update_transport();
  struct Case {
    int status;
    UpdateError expected;
  } cases[] = {{404, UpdateError::of(K::Unavailable)}, {503, UpdateError::of(K::Unavailable)},
               {500, UpdateError::of(K::Network)},     {403, UpdateError::of(K::Network)},
               {301, UpdateError::of(K::Network)},     {204, UpdateError::of(K::Network)}};  // 301: no Location
  for (const auto& c : cases) {
    server_.route("/catalog.json", {c.status, "x"});
    EXPECT_EQ(error_of(fetch_catalog(transport, lane_, dir_.path())), c.expected) << c.status;
  }
  std::string closed;
  {
    Server gone;
    closed = gone.base();
  }
  EXPECT_EQ(error_of(fetch_catalog(closed, lane_, dir_.path())), UpdateError::of(K::Network));
}

TEST_F(UpdateTransfer, RedirectsStayOnHttpsOrTheAcceptedTestServer) {
  const auto transport = select_update_transport();
  const std::string catalog = testing::signed_catalog(release_.offer);
  Server other;
  other.route("/catalog.json", {200, catalog});
  server_.route("/moved/catalog.json", {200, catalog});

  struct Case {
    const char* name;
    std::string location;
    std::optional<UpdateError> expected;
  } cases[] = {
      {"same server, relative", "/moved/catalog.json", std::nullopt},
      {"same server, absolute", server_.base() + "/moved/catalog.json", std::nullopt},
      {"plain http to another port", other.base() + "/catalog.json", UpdateError::of(K::Network)},
      {"plain http by another name", "http://localhost:" + std::to_string(server_.port()) + "/moved/catalog.json",
       UpdateError::of(K::Network)},
      {"another scheme", "ftp://127.0.0.1/catalog.json", UpdateError::of(K::Network)},
  };
  for (const auto& c : cases) {
    server_.redirect("/catalog.json", c.location);
    auto r = fetch_catalog(transport, lane_, dir_.path());
    EXPECT_EQ(error_of(r), c.expected) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, catalog) << c.name;
    }
  }
  EXPECT_TRUE(other.requests().empty());

  // Ten redirects are followed, the eleventh is refused.
  auto chain = [&](int hops) {
    for (int i = 0; i < hops; ++i) server_.redirect("/hop" + std::to_string(i), "/hop" + std::to_string(i + 1));
    server_.route("/hop" + std::to_string(hops), {200, "end"});
  };
  chain(10);
  // /catalog.json -> /hop1 -> ... -> /hop10 is ten redirects; through /hop0 it is eleven.
  server_.redirect("/catalog.json", "/hop1");
  auto ten = fetch_catalog(transport, lane_, dir_.path());
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(*ten, "end");
  server_.redirect("/catalog.json", "/hop0");
  EXPECT_EQ(error_of(fetch_catalog(transport, lane_, dir_.path())), UpdateError::of(K::Network));
}

TEST_F(UpdateTransfer, TheWholeExchangeHasItsLimit) {
  server_.route("/slow", {200, "late", {}, std::chrono::milliseconds(10000)});
  struct Collect : platform::HttpBodySink {
    bool begin(int) override { return true; }
    bool write(std::span<const std::uint8_t>) override { return true; }
  } sink;
  platform::HttpGet get;
  get.url = server_.base() + "/slow";
  get.total_limit = std::chrono::seconds(1);
  get.plain_http_origin = server_.base();
  const auto start = std::chrono::steady_clock::now();
  auto r = platform::http_client()->get(get, sink);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), platform::HttpFailure::Network);
  EXPECT_LT(took, std::chrono::seconds(5));

  // Plain http to anything but the accepted test server is refused before any traffic.
  get.url = server_.base() + "/catalog.json";
  get.plain_http_origin.reset();
  const std::size_t before = server_.requests().size();
  EXPECT_FALSE(platform::http_client()->get(get, sink).ok());
  EXPECT_EQ(server_.requests().size(), before);
}

}  // namespace
}  // namespace varnock::updater

namespace varnock::updater {
namespace {

// Like other programs of the user, the client goes through the proxy the environment names, except
// where no_proxy excludes the host; the accepted local test server is always reached directly.
TEST_F(UpdateTransfer, ProxiesFromTheEnvironmentCarryAllButTheLocalTestServer) {
  Server proxy;
  struct Discard : platform::HttpBodySink {
    bool begin(int) override { return true; }
    bool write(std::span<const std::uint8_t>) override { return true; }
  } discard;
  struct Case {
    const char* name;
    std::optional<std::string> no_proxy;
    std::vector<std::string> tunnelled;
  } cases[] = {
      {"proxied", std::nullopt, {"127.0.0.3:1"}},
      {"excluded by no_proxy", std::string("127.0.0.3"), {}},
  };
  ::setenv("https_proxy", proxy.base().c_str(), 1);
  for (const auto& c : cases) {
    if (c.no_proxy) ::setenv("no_proxy", c.no_proxy->c_str(), 1);
    else ::unsetenv("no_proxy");
    const std::size_t before = proxy.requests().size();
    platform::HttpGet get;
    get.url = "https://127.0.0.3:1/catalog.json";  // nothing listens there: reached directly, it fails
    EXPECT_FALSE(platform::http_client()->get(get, discard).ok()) << c.name;
    const auto seen = proxy.requests();
    EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()), c.tunnelled)
        << c.name;
  }
  // The local test server, with every proxy variable naming something that does not exist.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  server_.route("/catalog.json", {200, testing::signed_catalog(release_.offer)});
  EXPECT_TRUE(fetch_catalog(select_update_transport(), lane_, dir_.path()).ok());
  ::unsetenv("https_proxy");
}

}  // namespace
}  // namespace varnock::updater
