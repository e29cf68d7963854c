// Device connections over loopback sockets, driven by the simulated device.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <dirent.h>

#include <fstream>

#include "base/thread.h"
#include "local_network/device_connection.h"
#include "local_network/tournament_listener.h"
#include "support/sim_device.h"

namespace varnock::local_network {
namespace {

using testing::SimDevice;
using testing::join_tournament_request;
using namespace std::chrono_literals;

class Handler : public JudgeHandler {
 public:
  void on_judge_connected(const std::string& id, JudgeSender sender) override {
    std::lock_guard<std::mutex> hold(mu);
    connected.push_back(id);
    senders.push_back(sender);
    thread_names.push_back(current_thread_name());
    // Items queued before the handshake wait for it.
    if (preload) {
      sender->send(JudgeOutgoing::make_message(Json{{"n", 1}}));
      sender->send(JudgeOutgoing::make_message(Json{{"n", 2}}));
      sender->send(JudgeOutgoing::close());
    }
    cv.notify_all();
  }
  JudgeOutcome on_judge_message(const std::string&, const Json& request, const std::string& key) override {
    std::lock_guard<std::mutex> hold(mu);
    keys.push_back(key);
    if (request.value("type", "") == "echo") return JudgeOutcome::make_reply(request);
    return JudgeOutcome::not_handled();
  }
  void on_judge_disconnected(const std::string& id) override {
    std::lock_guard<std::mutex> hold(mu);
    disconnected.push_back(id);
    cv.notify_all();
  }
  bool wait_disconnected(std::size_t n, std::chrono::milliseconds limit = 3s) {
    std::unique_lock<std::mutex> hold(mu);
    return cv.wait_for(hold, limit, [&] { return disconnected.size() >= n; });
  }
  bool wait_connected(std::size_t n, std::chrono::milliseconds limit = 3s) {
    std::unique_lock<std::mutex> hold(mu);
    return cv.wait_for(hold, limit, [&] { return connected.size() >= n; });
  }
  JudgeSender sender(std::size_t i) {
    std::lock_guard<std::mutex> hold(mu);
    return senders.at(i);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> connected, disconnected, keys, thread_names;
  std::vector<JudgeSender> senders;
  bool preload = false;
};

// The shell's side of the connection whose peer is `device`, found among this process's sockets.
int shell_side_of(const SimDevice& device) {
  sockaddr_storage mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(device.fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fd == device.fd) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    auto port_of = [](const sockaddr_storage& a) {
      return a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                     : reinterpret_cast<const sockaddr_in&>(a).sin_port;
    };
    if (port_of(peer) == port_of(mine)) return fd;
  }
  return -1;
}

class ConnectionThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = std::make_shared<AdvertisedSettings>(AdvertisedSettings::Values{"Spring Open", "S-1", true});
    handler = std::make_shared<Handler>();
  }
  void start() {
    auto l = start_wifi_listener(settings, handler);
    ASSERT_TRUE(l) << l.error();
    listener = *l;
  }
  // The test's process must not run its exit-time clean-up under the listener's threads (a thread
  // that touches what exit frees is a crash, or under the address sanitizer a report that
  // deadlocks with the exit): every test ends only once they have all ended.
  void TearDown() override {
    listener.request_stop();
    EXPECT_TRUE(wait_ended()) << "a listener or connection thread outlived its stop";
  }
  // Once every thread of the listener has ended, nothing more reaches the handler.
  bool wait_ended() {
    for (int i = 0; i < 1'000 && !listener.ended(); ++i) std::this_thread::sleep_for(10ms);
    return listener.ended();
  }
  // Waits (bounded) until the connection has taken up everything queued for it: on its own thread.
  static bool wait_taken_up(const JudgeSender& queue) {
    for (int i = 0; i < 500 && !queue->empty(); ++i) std::this_thread::sleep_for(10ms);
    return queue->empty();
  }
  // A connection whose device reads nothing, stuck in the write of one large message: small buffers on
  // both sides, so the kernel takes less than one message and nothing is ever written whole. Answers
  // the connection's queue, with nothing waiting in it; the first message sent alone and taken up
  // before anything else is queued (a burst would race the connection's move to its own thread: how
  // many items it takes up before the first write blocks is up to the scheduler).
  JudgeSender stall_in_a_write(SimDevice& d, const JudgeOutgoing& message) {
    d.receive_buffer = 4096;
    EXPECT_TRUE(d.connect_to("127.0.0.1", listener.port));
    EXPECT_TRUE(d.handshake());
    EXPECT_TRUE(handler->wait_connected(1));
    const int shell_fd = shell_side_of(d);
    EXPECT_GE(shell_fd, 0);
    int small = 4096;
    EXPECT_EQ(::setsockopt(shell_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    JudgeSender queue = handler->sender(0);
    EXPECT_TRUE(queue->send(message));
    EXPECT_TRUE(wait_taken_up(queue)) << "the connection took the message up";
    return queue;
  }

  std::shared_ptr<AdvertisedSettings> settings;
  std::shared_ptr<Handler> handler;
  ListenerHandle listener;
};

TEST_F(ConnectionThreads, SeveralEnvelopesInOneReadAreAnsweredInOrder) {
  start();
  SimDevice d;
  ASSERT_TRUE(d.connect_to("127.0.0.1", listener.port));
  ASSERT_TRUE(d.handshake());
  const std::string first = d.channel.seal(join_tournament_request("r1").dump());
  const std::string second = d.channel.seal(join_tournament_request("r2").dump());
  ASSERT_TRUE(d.send_raw(first + "\r\n" + second + "\n"));
  for (const char* id : {"r1", "r2"}) {
    auto reply = d.read_message();
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ((*reply)["requestID"], id);
    EXPECT_EQ((*reply)["varnockSessionCode"], "S-1");
  }
}

// Kernel names of this process's threads.
std::vector<std::string> kernel_thread_names() {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

TEST_F(ConnectionThreads, ListenerAndConnectionsRunOnNamedThreads) {
  start();
  SimDevice d;
  ASSERT_TRUE(d.connect_to("127.0.0.1", listener.port));
  ASSERT_TRUE(handler->wait_connected(1));
  EXPECT_EQ(handler->thread_names.at(0), "varnock-wifi-connection");
  const auto names = kernel_thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), kernel_thread_name("varnock-wifi-listener")), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), kernel_thread_name("varnock-wifi-connection")), names.end());
}

TEST_F(ConnectionThreads, BadLinesBeforeTheHandshakeAreDroppedSilently) {
  start();
  SimDevice d;
  ASSERT_TRUE(d.connect_to("127.0.0.1", listener.port));
  ASSERT_TRUE(d.send_line(""));
  ASSERT_TRUE(d.send_line(R"({"type":"secureClientHello","secureVersion":1.0})"));
  ASSERT_TRUE(d.send_line("not json at all"));
  ASSERT_TRUE(d.handshake()) << "the first line back is the answer to the good hello";
  ASSERT_TRUE(d.send_message(Json{{"protocolVersion", 9}, {"type", "echo"}}));
  auto echo = d.read_message();
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["type"], "echo");
  std::lock_guard<std::mutex> hold(handler->mu);
  ASSERT_EQ(handler->keys.size(), 1u);
  EXPECT_EQ(handler->keys[0].size(), 64u) << "the judge side learns the device's key fingerprint";
}

TEST_F(ConnectionThreads, BadEnvelopesCloseWithoutAnswer) {
  start();
  struct Case {
    const char* name;
    std::function<std::string(SimDevice&)> line;
  };
  const std::vector<Case> cases = {
      {"empty line", [](SimDevice&) { return std::string(); }},
      {"replay", [](SimDevice& d) {
         std::string e = d.channel.seal(join_tournament_request("a").dump());
         d.send_line(e);
         d.read_message();
         return e;
       }},
      {"out of sequence", [](SimDevice& d) { return d.channel.seal("{}", 5); }},
      {"second hello", [](SimDevice& d) { return d.channel.hello(); }},
  };
  for (const auto& c : cases) {
    SimDevice d;
    ASSERT_TRUE(d.connect_to("127.0.0.1", listener.port));
    ASSERT_TRUE(d.handshake()) << c.name;
    ASSERT_TRUE(d.send_line(c.line(d)));
    EXPECT_TRUE(d.wait_closed()) << c.name;
  }
  EXPECT_TRUE(handler->wait_disconnected(cases.size()));
}

TEST_F(ConnectionThreads, QueuedItemsWaitForTheHandshakeAndCloseComesLast) {
  handler->preload = true;
  start();
  SimDevice d;
  ASSERT_TRUE(d.connect_to("127.0.0.1", listener.port));
  ASSERT_TRUE(handler->wait_connected(1));
  // The worker looks at its connections' queues once a period: two periods give it the chance.
  EXPECT_FALSE(d.read_line(2 * kWorkerLookPeriod)) << "nothing is sent before the channel is open";
  ASSERT_TRUE(d.handshake());
  EXPECT_EQ(d.read_message(), Json({{"n", 1}}));
  EXPECT_EQ(d.read_message(), Json({{"n", 2}}));
  EXPECT_TRUE(d.wait_closed());
  ASSERT_TRUE(handler->wait_disconnected(1));
  EXPECT_EQ(handler->connected, handler->disconnected);
}

TEST_F(ConnectionThreads, NewSettingsApplyFromTheNextMessage) {
  start();
  SimDevice d;
  ASSERT_TRUE(d.connect_to("127.0.0.1", listener.port));
  ASSERT_TRUE(d.handshake());
  ASSERT_TRUE(d.send_message(join_tournament_request("1")));
  EXPECT_EQ((*d.read_message())["tournamentName"], "Spring Open");
  settings->replace({"Club Night", "J-9", false});
  ASSERT_TRUE(d.send_message(join_tournament_request("2")));
  auto reply = d.read_message();
  EXPECT_EQ((*reply)["tournamentName"], "Club Night");
  EXPECT_EQ((*reply)["standardEventCode"], "J-9");
  EXPECT_FALSE(reply->contains("varnockSessionCode"));
}

TEST_F(ConnectionThreads, ListensOnIpv4AndIpv6AtOnePort) {
  start();
  SimDevice v4;
  ASSERT_TRUE(v4.connect_to("127.0.0.1", listener.port));
  ASSERT_TRUE(v4.handshake());
  SimDevice v6;
  if (!v6.connect_to("::1", listener.port)) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ASSERT_TRUE(v6.handshake());
}

TEST_F(ConnectionThreads, ExcessFromOneAddressIsClosedAtOnceOthersUntouched) {
  start();
  std::vector<std::unique_ptr<SimDevice>> held;
  for (std::size_t i = 0; i < kMaxConnectionsPerPeer; ++i) {
    held.push_back(std::make_unique<SimDevice>());
    ASSERT_TRUE(held.back()->connect_to("127.0.0.1", listener.port, "127.0.7.1")) << i;
    ASSERT_TRUE(held.back()->handshake()) << i;
  }
  SimDevice excess;
  ASSERT_TRUE(excess.connect_to("127.0.0.1", listener.port, "127.0.7.1"));
  EXPECT_TRUE(excess.wait_closed(2s)) << "long before the handshake limit";
  SimDevice neighbour;
  ASSERT_TRUE(neighbour.connect_to("127.0.0.1", listener.port, "127.0.7.2"));
  EXPECT_TRUE(neighbour.handshake());
  for (std::size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(held[i]->send_message(join_tournament_request(std::to_string(i))));
    auto reply = held[i]->read_message();
    EXPECT_TRUE(reply && (*reply)["requestID"] == std::to_string(i)) << "the address's first connections go on";
  }
  held.pop_back();
  // The slot is given back after the handler has heard of the end.
  for (int i = 0; i < 300 && listener.open_connections->load() > kMaxConnectionsPerPeer; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  SimDevice again;
  ASSERT_TRUE(again.connect_to("127.0.0.1", listener.port, "127.0.7.1"));
  EXPECT_TRUE(again.handshake()) << "a slot that is freed is the address's again";
}

// A judge that stops reading is dropped once the queue's bound is reached by what waits and what
// is being written together: messages the connection took up to write still count.
TEST_F(ConnectionThreads, ADeviceThatStopsReadingIsDroppedAtTheQueueBoundCountingWhatIsBeingWritten) {
  start();
  SimDevice d;
  const JudgeOutgoing message = JudgeOutgoing::make_message(Json{{"pad", std::string(200'000, 'z')}});
  // One message stuck in its write (the device reads nothing); the rest then wait in the queue behind it.
  JudgeSender queue = stall_in_a_write(d, message);
  ASSERT_FALSE(HasFailure());
  std::size_t accepted = message.text.size();
  while (queue->send(message)) accepted += message.text.size();
  std::printf("a device that stops reading: dropped after %zu bytes of messages accepted (bound %zu)\n", accepted,
              kMaxOutgoingBytes);
  EXPECT_LE(accepted, kMaxOutgoingBytes) << "what is being written counts against the bound";
  EXPECT_TRUE(queue->overflowed());
  EXPECT_TRUE(handler->wait_disconnected(1, 3s)) << "the write in progress gives way";
  EXPECT_TRUE(d.wait_closed(3s));
}

TEST_F(ConnectionThreads, EveryConnectionHasKeepAlive) {
  start();
  SimDevice d;
  ASSERT_TRUE(d.connect_to("127.0.0.1", listener.port));
  ASSERT_TRUE(d.handshake());
  const int fd = shell_side_of(d);
  ASSERT_GE(fd, 0);
  auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(fd, level, name, &value, &len);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdle.count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveInterval.count());
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), std::chrono::milliseconds(kUnacknowledgedLimit).count());
  // A peer that vanished is given up after about two minutes, whether idle or owed data.
  EXPECT_LE(kKeepAliveIdle + kKeepAliveInterval * kKeepAliveProbes, 130s);
}

TEST_F(ConnectionThreads, StopEndsOpenConnectionsAndTellsTheHandlerOnce) {
  start();
  SimDevice a, b;
  ASSERT_TRUE(a.connect_to("127.0.0.1", listener.port));
  ASSERT_TRUE(a.handshake());
  ASSERT_TRUE(b.connect_to("127.0.0.1", listener.port));  // still handshaking
  ASSERT_TRUE(handler->wait_connected(2));
  listener.request_stop();
  EXPECT_TRUE(a.wait_closed());
  EXPECT_TRUE(b.wait_closed());
  ASSERT_TRUE(handler->wait_disconnected(2));
  ASSERT_TRUE(wait_ended());
  std::lock_guard<std::mutex> hold(handler->mu);
  EXPECT_EQ(handler->disconnected.size(), 2u);
}

TEST_F(ConnectionThreads, ADeviceThatStopsReadingCannotHoldStop) {
  start();
  SimDevice d;
  // Far more than the socket buffers hold, far less than the queue's bound: only the stop can end it
  // before the write limit. The device never reads.
  JudgeSender queue = stall_in_a_write(d, JudgeOutgoing::make_message(Json{{"pad", std::string(200'000, 'z')}}));
  ASSERT_FALSE(HasFailure());
  {
    std::lock_guard<std::mutex> hold(handler->mu);
    ASSERT_TRUE(handler->disconnected.empty());
  }
  listener.request_stop();
  EXPECT_TRUE(handler->wait_disconnected(1, 3s)) << "the blocked write gave way to the stop flag";
  EXPECT_FALSE(queue->overflowed());
}

TEST_F(ConnectionThreads, AResetPeerDoesNotKillTheShell) {
  start();
  SimDevice d;
  ASSERT_TRUE(d.connect_to("127.0.0.1", listener.port));
  ASSERT_TRUE(d.handshake());
  linger hard{1, 0};
  ::setsockopt(d.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  d.close();  // RST
  for (int i = 0; i < 50; ++i) {
    handler->sender(0)->send(JudgeOutgoing::make_message(Json{{"n", i}}));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(handler->wait_disconnected(1));
}

// Devices that never send their hello wait on the listener's workers: no thread each, and a player
// beside them is still answered.
TEST_F(ConnectionThreads, SilentDevicesHoldNoThreadOfTheirOwn) {
  start();
  // The listener's own count: threads of an earlier listener in this process may still be leaving
  // the system meanwhile.
  const std::size_t threads_before = listener.running_threads->load();
  constexpr std::size_t kSilent = 200;
  std::vector<std::unique_ptr<SimDevice>> silent;
  for (std::size_t i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<SimDevice>());
    const std::string source = "127.0.8." + std::to_string(1 + i / kMaxConnectionsPerPeer);
    ASSERT_TRUE(silent.back()->connect_to("127.0.0.1", listener.port, source)) << i;
  }
  for (int i = 0; i < 300 && listener.open_connections->load() < kSilent; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(listener.open_connections->load(), kSilent);
  EXPECT_EQ(listener.running_threads->load(), threads_before);
  SimDevice player;
  ASSERT_TRUE(player.connect_to("127.0.0.1", listener.port, "127.0.8.100"));
  ASSERT_TRUE(player.handshake());
  ASSERT_TRUE(player.send_message(join_tournament_request("p")));
  auto reply = player.read_message();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["requestID"], "p");
}

// A player that sends far more joins than its socket takes answers for, and reads only later, gets
// every answer in order: what the worker could not send goes on from the device's own thread.
TEST_F(ConnectionThreads, AnswersPastWhatTheSocketTakesAtOnceArriveWholeAndInOrder) {
  start();
  SimDevice d;
  d.receive_buffer = 4096;
  ASSERT_TRUE(d.connect_to("127.0.0.1", listener.port));
  ASSERT_TRUE(d.handshake());
  constexpr int kJoins = 15'000;  // about 7 MB of answers, more than the socket buffers hold
  std::string burst;
  for (int i = 0; i < kJoins; ++i) burst += d.channel.seal(join_tournament_request(std::to_string(i)).dump()) + "\n";
  // The shell stops reading while its answers wait, so the joins go from a thread of their own.
  std::atomic<bool> sent{false};
  const std::size_t threads_before = listener.running_threads->load();
  std::thread sender([&] { sent = d.send_raw(burst); });
  // The device reads only once the worker has given up on the answers the socket would not take
  // and the connection has moved to a thread of its own.
  for (int i = 0; i < 2'000 && listener.running_threads->load() == threads_before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(listener.running_threads->load(), threads_before) << "the connection went on from a thread of its own";
  for (int i = 0; i < kJoins; ++i) {
    auto reply = d.read_message();
    if (!reply || (*reply)["requestID"] != std::to_string(i)) {
      ADD_FAILURE() << "answer " << i << ": " << (reply ? reply->dump() : "none");
      break;
    }
  }
  sender.join();
  EXPECT_TRUE(sent.load());
}

// A stop with a thousand devices on threads of their own: it wakes them, so the sockets close at
// once and every thread of the listener ends soon after, each telling the handler once. The
// figures go to the report; speed itself is the benchmarks' business.
TEST_F(ConnectionThreads, AStopEndsAThousandConnectionThreadsSoonAfterTheirSockets) {
  start();
  constexpr std::size_t kDevices = 1'000;
  std::vector<std::unique_ptr<SimDevice>> devices;
  for (std::size_t i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<SimDevice>());
    const std::string source = "127.0.9." + std::to_string(1 + i / kMaxConnectionsPerPeer);
    ASSERT_TRUE(devices.back()->connect_to("127.0.0.1", listener.port, source)) << i;
    ASSERT_TRUE(devices.back()->handshake(20s)) << i;
  }
  ASSERT_TRUE(handler->wait_connected(kDevices, 20s));
  // A queued item moves each device to a thread of its own; once it has read its item, it is there.
  for (std::size_t i = 0; i < kDevices; ++i) handler->sender(i)->send(JudgeOutgoing::make_message(Json{{"n", i}}));
  for (auto& d : devices) ASSERT_TRUE(d->read_message(20s));
  const std::size_t threads = kernel_thread_names().size();
  ASSERT_GT(threads, kDevices);

  using Clock = std::chrono::steady_clock;
  const auto since = [start = Clock::now()] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  listener.request_stop();
  for (auto& d : devices) ASSERT_TRUE(d->wait_closed(5s));
  const long long sockets_closed = since();
  // That they all end is the test's; how soon goes to the report. On a loaded machine the last one
  // ended up to 2 s after the stop: the bound is the one every test's end has (TearDown).
  for (int i = 0; i < 10'000 && !listener.ended(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(listener.ended());
  const long long ended = since();
  for (int i = 0; i < 5'000 && kernel_thread_names().size() > threads - kDevices; ++i) std::this_thread::sleep_for(1ms);
  const long long threads_gone = since();
  std::printf("stop with %zu connection threads: sockets closed in %lld ms, listener ended in %lld ms, "
              "its threads gone from the system in %lld ms\n",
              kDevices, sockets_closed, ended, threads_gone);
  EXPECT_TRUE(handler->wait_disconnected(kDevices, 5s));
  std::lock_guard<std::mutex> hold(handler->mu);
  EXPECT_EQ(handler->disconnected.size(), kDevices);
}

}  // namespace
}  // namespace varnock::local_network
