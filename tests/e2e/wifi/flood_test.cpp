// A flood of unfinished lines against the shell's listeners: the process budget of connections,
// spread over four events, from many IPv4 addresses and one IPv6 /64, each connection setting up
// its channel and then sending 512 KiB without a line feed. Heavy, so it runs once, alone, inside
// scripts/with-netns-loopback (label "flood"), which routes the /64 to the loopback.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "local_network/device_connection.h"
#include "local_network/tournament_listener.h"
#include "local_network/wifi_registry.h"
#include "local_network/wifi_service.h"
#include "platform/fake/fake_dnssd.h"
#include "support/held_child.h"
#include "support/process_measures.h"
#include "support/sim_device.h"
#include "support/wifi_teardown.h"

namespace varnock::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What such a flood may add to the shell's resident memory, as docs/decisions/
// tournament-wifi-on-linux.md gives it: the total of unfinished lines and what every connection
// holds besides.
constexpr std::size_t kDocumentedGrowth = std::size_t{192} * 1'024 * 1'024;

// varnock-flood-devices as a child: it reports one line once its connections are set up and their
// lines sent, and holds them until it is ended.
class FloodDevices {
 public:
  explicit FloodDevices(std::vector<std::string> args)
      : args_(std::move(args)), path_(VARNOCK_FLOOD_DEVICES), child_([this](int report, int hold) {
          // Its hold pipe is its standard input, its report its standard output.
          ::dup2(hold, 0);
          ::dup2(report, 1);
          std::vector<char*> argv{path_.data()};
          for (auto& a : args_) argv.push_back(a.data());
          argv.push_back(nullptr);
          ::execv(path_.c_str(), argv.data());
          ::_exit(127);
        }) {}
  int report_fd() const { return child_.report_fd(); }
  // The report line, once it has come whole.
  std::optional<std::string> take_report() {
    char buffer[256];
    const ssize_t n = ::read(child_.report_fd(), buffer, sizeof buffer);
    if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
    if (auto nl = pending_.find('\n'); nl != std::string::npos) return pending_.substr(0, nl);
    return std::nullopt;
  }
  void end() { child_.end(); }

 private:
  std::vector<std::string> args_;
  std::string path_;
  HeldChild child_;  // after the arguments it starts the child with
  std::string pending_;
};

std::string join_code(std::uint16_t port, const std::string& source) {
  SimDevice d;
  if (!d.connect_to("127.0.0.1", port, source) || !d.handshake()) return "";
  if (!d.send_message(join_tournament_request("probe"))) return "";
  auto reply = d.read_message();
  return reply ? reply->value("varnockSessionCode", "") : "";
}

// The length of every flooding connection's unfinished line: the longest a connection may hold
// (most are closed as they pass the total), and one byte (all of them fit, and hold the budget
// until the line limit).
class WifiLineFlood : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    fake = std::make_shared<platform::fake::FakeDnsSd>();
    platform::set_dnssd_publisher(fake);
  }
  void TearDown() override {
    stop_all_wifi_and_wait();
  }
  static std::uint16_t start(const std::string& id) {
    const Json reply = local_network::handle_wifi_request(
        Json{{"command", "start"}, {"eventId", id}, {"eventName", id}, {"code", id}, {"kind", "tournament"}}.dump());
    if (!reply.value("ok", false)) return 0;
    auto& r = local_network::wifi_registry();
    std::lock_guard lock(r.lock);
    return r.advertisements.at(id).listener.port;
  }

  std::shared_ptr<platform::fake::FakeDnsSd> fake;
};

TEST_P(WifiLineFlood, TheProcessBudgetOfUnfinishedLinesStaysWithinTheTotalAndTheLineLimit) {
  const char* prefix = std::getenv("VARNOCK_TEST_FLOOD_PREFIX");
  if (prefix == nullptr) {
    if (std::getenv("CI") != nullptr) FAIL() << "run under scripts/with-netns-loopback";
    GTEST_SKIP() << "needs scripts/with-netns-loopback (a /64 routed to the loopback)";
  }
  // Room for the whole budget beside the shell's reserve, as the shell raises its own limit.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16'384);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  constexpr int kEvents = 4;
  constexpr std::size_t kPerEvent = local_network::kMaxConnectionsPerListener;
  constexpr std::size_t kPerAddress = local_network::kMaxConnectionsPerPeer;
  const std::size_t kLineBytes = GetParam();
  std::vector<std::uint16_t> ports;
  for (int e = 0; e < kEvents; ++e) {
    ports.push_back(start("F" + std::to_string(e)));
    ASSERT_NE(ports.back(), 0) << e;
  }
  ASSERT_EQ(local_network::connection_budget(), kEvents * kPerEvent) << "the process budget, all of it";

  // A device on a thread of its own (its request went to the judge handler) that begins a line and
  // never ends it is held to the same limit as those on the workers.
  SimDevice stalled;
  ASSERT_TRUE(stalled.connect_to("127.0.0.1", ports[0], "127.21.0.3"));
  ASSERT_TRUE(stalled.handshake());
  ASSERT_TRUE(stalled.send_message(Json{{"protocolVersion", 9}, {"type", "judgeHello"}}));
  ASSERT_TRUE(stalled.read_message());
  ASSERT_TRUE(stalled.send_raw(R"({"type":"secureEnvelope",)"));

  const std::size_t resident_before = resident_bytes();
  const std::size_t descriptors_before = open_descriptors();
  // Each event: 31 IPv4 addresses of 32 connections and 32 addresses of the /64, one each.
  std::vector<std::unique_ptr<FloodDevices>> floods;
  for (int e = 0; e < kEvents; ++e) {
    std::vector<std::string> args{std::to_string(ports[static_cast<std::size_t>(e)]), std::to_string(kLineBytes)};
    for (std::size_t a = 1; a < kPerEvent / kPerAddress; ++a) {
      args.push_back("127.20." + std::to_string(e) + "." + std::to_string(a) + "=" + std::to_string(kPerAddress));
    }
    for (std::size_t a = 1; a <= kPerAddress; ++a) {
      args.push_back(std::string(prefix) + "::" + std::to_string(e + 1) + ":" + std::to_string(a) + "=1");
    }
    floods.push_back(std::make_unique<FloodDevices>(std::move(args)));
  }

  // Memory and descriptors are sampled while the flood comes in.
  std::size_t resident_peak = resident_before, held_peak = 0, open_peak = 0, descriptors_peak = descriptors_before;
  auto sample = [&] {
    resident_peak = std::max(resident_peak, resident_bytes());
    held_peak = std::max(held_peak, local_network::process_line_budget().held());
    open_peak = std::max(open_peak, local_network::open_connections_in_all());
    descriptors_peak = std::max(descriptors_peak, open_descriptors());
  };
  std::vector<std::string> reports(floods.size());
  const auto flood_deadline = Clock::now() + 120s;
  for (std::size_t done = 0; done < floods.size() && Clock::now() < flood_deadline;) {
    std::vector<pollfd> waits;
    for (auto& f : floods) waits.push_back({f->report_fd(), POLLIN, 0});
    ::poll(waits.data(), waits.size(), 20);
    sample();
    for (std::size_t i = 0; i < floods.size(); ++i) {
      if (reports[i].empty() && (waits[i].revents & (POLLIN | POLLHUP))) {
        if (auto r = floods[i]->take_report()) {
          reports[i] = *r;
          ++done;
        }
      }
    }
  }
  const auto flooded = Clock::now();
  std::size_t handshaken_in_all = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    ASSERT_FALSE(reports[i].empty()) << "flood " << i << " did not report in time";
    std::printf("flood %zu: %s\n", i, reports[i].c_str());
    unsigned connected = 0, handshaken = 0, sent = 0;
    ASSERT_EQ(std::sscanf(reports[i].c_str(), "connected %u handshaken %u sent %u", &connected, &handshaken, &sent), 3);
    EXPECT_EQ(connected, kPerEvent);
    handshaken_in_all += handshaken;
  }
  EXPECT_EQ(handshaken_in_all, kEvents * kPerEvent - 1)
      << "the whole budget, beside the stalled device, was taken up past its handshake";
  for (int i = 0; i < 10; ++i) {
    sample();
    std::this_thread::sleep_for(50ms);
  }
  const std::size_t open_after_flood = local_network::open_connections_in_all();
  const std::string during = join_code(ports[0], "127.21.0.1");

  // Every connection still holding a line is closed once its line is past the limit.
  while (local_network::open_connections_in_all() > 0 && Clock::now() < flooded + local_network::kLineLimit + 10s) {
    sample();
    std::this_thread::sleep_for(20ms);
  }
  const auto all_closed = Clock::now();
  EXPECT_EQ(local_network::open_connections_in_all(), 0u) << "connections past the line limit are closed";
  EXPECT_EQ(local_network::process_line_budget().held(), 0u);
  EXPECT_TRUE(stalled.wait_closed(1s)) << "the device on its own thread too";
  const std::string after = join_code(ports[0], "127.21.0.2");
  const auto joined = Clock::now();
  const std::size_t resident_end = resident_bytes();

  const auto ms = [&](Clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - flooded).count());
  };
  const std::size_t mib = 1'024 * 1'024;
  std::printf("unfinished lines of %zu bytes on %zu connections: resident %zu -> peak %zu -> %zu MiB; line bytes held at most "
              "%zu KiB of %zu; connections open at most %zu, %zu just after the flood; descriptors %zu -> peak %zu\n",
              kLineBytes, kEvents * kPerEvent, resident_before / mib, resident_peak / mib, resident_end / mib, held_peak / 1'024,
              local_network::kMaxPendingBytesInAll / 1'024, open_peak, open_after_flood, descriptors_before,
              descriptors_peak);
  std::printf("all closed %lld ms after the flood (line limit %lld ms); a device during the flood was %s, one "
              "after it joined %lld ms after the flood\n",
              ms(all_closed), static_cast<long long>(local_network::kLineLimit.count()),
              during == "F0" ? "answered" : "turned away (the budget was full)", ms(joined));

  EXPECT_LE(held_peak, local_network::kMaxPendingBytesInAll);
  EXPECT_LE(resident_peak - resident_before, kDocumentedGrowth)
      << "the documented total for what the flood makes the shell hold";
  EXPECT_EQ(after, "F0") << "a device joins once the flood's lines are past their limit";
  for (auto& f : floods) f->end();
}

INSTANTIATE_TEST_SUITE_P(LineLengths, WifiLineFlood, ::testing::Values(local_network::kMaxPendingBytes, std::size_t{1}));

}  // namespace
}  // namespace varnock::testing
