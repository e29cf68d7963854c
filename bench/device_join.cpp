// Players' devices joining one Tournament Wi-Fi listener, as the players' app joins: connect, the
// secure handshake, a sealed "joinTournament", and its sealed answer opened and checked. The
// listener is the shell's own, started through the "wifi" route in this process with the in-process
// DNS-SD; the devices are driven by one epoll client (a few threads, many connections each).
//  - BM_JoinOneDevice: one device at a time on an idle listener;
//  - BM_JoinThousandDevices: 1,000 devices connecting at once.
// Counters: p50_ms / p99_ms of connect-to-answer per device and `lost` (no checked answer). Before
// the clock runs, each device has its key, its hello and its ECDH against the listener's point (the
// same for every connection, learnt from one handshake); the rest of its work is timed.
// The client's own cost: the same devices then join a control server (one epoll thread) that
// answers each of them with the very bytes the listener sent it in the run before, so the client
// does all its work and the server none; control_p50_ms / control_p99_ms are that run's figures.
// Loopback only. Each device binds a source address of 127.77.0.0/16 before it connects (a few
// devices per address), as devices on a venue's network come from many addresses.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local_network/wifi_registry.h"
#include "local_network/wifi_service.h"
#include "platform/fake/fake_dnssd.h"
#include "support/sim_device.h"

namespace {

using namespace varnock;
using Clock = std::chrono::steady_clock;
using testing::SimChannel;

// Bounds of one run: every device has an answer or counts as lost by then.
constexpr auto kRunLimit = std::chrono::seconds(20);
constexpr auto kDrainLimit = std::chrono::seconds(10);
constexpr int kDevicesPerAddress = 16;
constexpr std::size_t kLineLimit = 65536;

int client_threads() {
  const char* text = std::getenv("VARNOCK_BENCH_CLIENT_THREADS");
  const int n = text ? std::atoi(text) : 4;
  return std::clamp(n, 1, 64);
}

// A device's fixed identity: the same key and nonce give the same hello every run.
struct DeviceKey {
  std::array<std::uint8_t, 32> scalar{};
  std::array<std::uint8_t, 32> nonce{};
  in_addr source{};
};

std::vector<DeviceKey> make_devices(std::size_t count) {
  std::vector<DeviceKey> devices(count);
  for (std::size_t i = 0; i < count; ++i) {
    RAND_bytes(devices[i].scalar.data(), 32);
    devices[i].scalar[0] &= 0x7f;  // below the group order
    RAND_bytes(devices[i].nonce.data(), 32);
    const std::size_t address = i / kDevicesPerAddress;
    devices[i].source.s_addr = htonl((127u << 24) | (77u << 16) | ((address / 250) << 8) | (1 + address % 250));
  }
  return devices;
}

// What the server sent one device, line by line (line feeds included).
struct Recorded {
  std::string hello;
  std::string answer;
};

struct Connection {
  enum class State { Connecting, AwaitHello, AwaitAnswer, Done, Lost };
  int fd = -1;
  State state = State::Connecting;
  std::unique_ptr<SimChannel> channel;
  std::string hello;
  std::string out;
  std::size_t out_done = 0;
  std::string in;
  Clock::time_point start, end;
  Recorded seen;
};

std::string join_line(SimChannel& channel) {
  return channel.seal(testing::join_tournament_request("join-1").dump()) + "\n";
}

bool answer_is_join_rejected(SimChannel& channel, const std::string& line) {
  auto plain = channel.open(line);
  if (!plain) return false;
  auto reply = nlohmann::json::parse(*plain, nullptr, false);
  return reply.is_object() && reply.value("type", "") == "joinRejected" && reply.value("requestID", "") == "join-1";
}

void finish(Connection& c, Connection::State state) {
  c.state = state;
  c.end = Clock::now();
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

// Writes what is pending; false when the connection failed.
bool flush_out(Connection& c) {
  while (c.out_done < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_done, c.out.size() - c.out_done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    c.out_done += static_cast<std::size_t>(n);
  }
  return true;
}

void want(int epoll_fd, Connection& c) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (c.out_done < c.out.size()) ev.events |= EPOLLOUT;
  ev.data.ptr = &c;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
}

// One full line from the server moves the device one step on.
void on_line(Connection& c, const std::string& line) {
  if (c.state == Connection::State::AwaitHello) {
    c.seen.hello = line + "\n";
    if (!c.channel->accept_server_hello(line)) return finish(c, Connection::State::Lost);
    c.out = join_line(*c.channel);
    c.out_done = 0;
    c.state = Connection::State::AwaitAnswer;
    return;
  }
  c.seen.answer = line + "\n";
  finish(c, answer_is_join_rejected(*c.channel, line) ? Connection::State::Done : Connection::State::Lost);
}

void on_readable(Connection& c) {
  char buffer[16384];
  while (c.fd >= 0) {
    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return finish(c, Connection::State::Lost);
    c.in.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t pos; c.fd >= 0 && (pos = c.in.find('\n')) != std::string::npos;) {
      std::string line = c.in.substr(0, pos);
      c.in.erase(0, pos + 1);
      on_line(c, line);
    }
    if (c.in.size() > kLineLimit) return finish(c, Connection::State::Lost);
  }
}

void start(int epoll_fd, Connection& c, const DeviceKey& key, const sockaddr_in& server) {
  c.start = Clock::now();
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return finish(c, Connection::State::Lost);
  int one = 1;
  ::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr = key.source;
  if (::bind(c.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      (::connect(c.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
    return finish(c, Connection::State::Lost);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT;
  ev.data.ptr = &c;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &ev) != 0) return finish(c, Connection::State::Lost);
}

void on_event(int epoll_fd, Connection& c, std::uint32_t events) {
  if (c.state == Connection::State::Connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      return finish(c, Connection::State::Lost);
    }
    c.state = Connection::State::AwaitHello;
  }
  if (events & EPOLLIN) on_readable(c);
  if (c.fd < 0) return;
  if (!flush_out(c)) return finish(c, Connection::State::Lost);
  want(epoll_fd, c);
}

// One client thread: connects its devices all at once, then drives them to their answers.
void drive(std::vector<Connection*> mine, const std::vector<const DeviceKey*>& keys, const sockaddr_in& server,
           Clock::time_point deadline) {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < mine.size(); ++i) start(epoll_fd, *mine[i], *keys[i], server);
  auto open = [&] {
    return std::count_if(mine.begin(), mine.end(), [](Connection* c) { return c->fd >= 0; });
  };
  std::vector<epoll_event> events(256);
  while (open() > 0 && Clock::now() < deadline) {
    const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 50);
    for (int i = 0; i < n; ++i) on_event(epoll_fd, *static_cast<Connection*>(events[i].data.ptr), events[i].events);
  }
  for (Connection* c : mine) {
    if (c->fd >= 0) finish(*c, Connection::State::Lost);
  }
  ::close(epoll_fd);
}

struct RunResult {
  std::vector<double> ms;  // connect-to-answer of each answered device
  std::size_t lost = 0;
  double seconds = 0;
  std::vector<std::string> hellos;
  std::vector<Recorded> seen;
};

// Every device joins the server at `port` at once. Keys, hellos and the ECDH against the
// listener's point (`server_key`, the same for every connection) are made before the clock runs.
RunResult run(const std::vector<DeviceKey>& devices, std::uint16_t port, const std::string& server_key) {
  std::vector<Connection> connections(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    connections[i].channel = std::make_unique<SimChannel>(devices[i].scalar, devices[i].nonce);
    connections[i].channel->precompute_shared_secret(server_key);
    connections[i].hello = connections[i].channel->hello() + "\n";
    connections[i].out = connections[i].hello;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int threads = std::min<int>(client_threads(), static_cast<int>(devices.size()));
  std::vector<std::vector<Connection*>> shares(threads);
  std::vector<std::vector<const DeviceKey*>> keys(threads);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    shares[i % threads].push_back(&connections[i]);
    keys[i % threads].push_back(&devices[i]);
  }
  const auto begin = Clock::now();
  const auto deadline = begin + kRunLimit;
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) workers.emplace_back(drive, shares[t], std::cref(keys[t]), std::cref(server), deadline);
  drive(shares[0], keys[0], server, deadline);
  for (auto& w : workers) w.join();
  RunResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (Connection& c : connections) {
    if (c.state == Connection::State::Done) {
      result.ms.push_back(std::chrono::duration<double, std::milli>(c.end - c.start).count());
    } else {
      ++result.lost;
    }
    result.hellos.push_back(std::move(c.hello));
    result.seen.push_back(std::move(c.seen));
  }
  return result;
}

// ---- the control server: the recorded bytes, answered by one epoll thread ----

class ControlServer {
 public:
  ControlServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, SOMAXCONN);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ControlServer() {
    stop();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }

  // The answers for each hello line (line feed included).
  void serve(std::map<std::string, Recorded> answers) {
    answers_ = std::move(answers);
    thread_ = std::thread([this] { loop(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
  }

 private:
  struct Peer {
    int fd;
    std::string in;
    const Recorded* answers = nullptr;
    std::string out;
    std::size_t out_done = 0;
  };

  void loop() {
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd_, &ev);
    std::vector<epoll_event> events(256);
    std::map<int, std::unique_ptr<Peer>> peers;
    while (!stopping_) {
      const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          for (int fd; (fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto peer = std::make_unique<Peer>(Peer{fd, {}, nullptr, {}, 0});
            epoll_event pev{};
            pev.events = EPOLLIN;
            pev.data.ptr = peer.get();
            ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &pev);
            peers[fd] = std::move(peer);
          }
          continue;
        }
        Peer& p = *static_cast<Peer*>(events[i].data.ptr);
        if (!pump(p)) {
          const int fd = p.fd;
          ::close(fd);
          peers.erase(fd);
        }
      }
    }
    for (auto& [fd, peer] : peers) ::close(fd);
    ::close(epoll_fd);
  }

  // Reads what came, answers each complete line with its recorded reply; false once done or failed.
  bool pump(Peer& p) {
    char buffer[16384];
    while (true) {
      ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return false;
      p.in.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t pos; (pos = p.in.find('\n')) != std::string::npos;) {
      const std::string line = p.in.substr(0, pos + 1);
      p.in.erase(0, pos + 1);
      if (p.answers == nullptr) {
        auto it = answers_.find(line);
        if (it == answers_.end()) return false;
        p.answers = &it->second;
        p.out += p.answers->hello;
      } else {
        p.out += p.answers->answer;
      }
    }
    // The answers are a few hundred bytes: a loopback socket takes them whole.
    while (p.out_done < p.out.size()) {
      ssize_t n = ::send(p.fd, p.out.data() + p.out_done, p.out.size() - p.out_done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p.out_done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::map<std::string, Recorded> answers_;
  std::thread thread_;
};

// ---- the shell's listener ----

struct ShellListener {
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<std::size_t>> open;
  std::string key;  // the listener's public point, from one device's handshake

  ShellListener() {
    platform::set_dnssd_publisher(std::make_shared<platform::fake::FakeDnsSd>());
    const std::string body = R"({"command":"start","eventId":"bench","eventName":"Bench Cup","code":"B-1","kind":"tournament"})";
    local_network::handle_wifi_request(body);
    auto& registry = local_network::wifi_registry();
    std::lock_guard<std::mutex> hold(registry.lock);
    auto it = registry.advertisements.find("bench");
    if (it == registry.advertisements.end()) return;
    port = it->second.listener.port;
    open = it->second.listener.open_connections;
  }
  void learn_key() {
    testing::SimDevice device;
    if (device.connect_to("127.0.0.1", port) && device.handshake()) key = device.channel.server_public_key_b64;
  }
  ~ShellListener() {
    local_network::stop_all_wifi();
    platform::set_dnssd_publisher(nullptr);
  }
  // Until the connections of the last run have ended on the shell's side too.
  void drain() const {
    const auto deadline = Clock::now() + kDrainLimit;
    while (open && open->load() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Nearest-rank percentile of `values` (sorted here).
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void join_devices(benchmark::State& state, std::size_t count) {
  raise_descriptor_limit();
  ShellListener shell;
  if (shell.port != 0) shell.learn_key();
  if (shell.key.empty()) {
    state.SkipWithError("the listener did not start");
    return;
  }
  shell.drain();
  std::vector<double> shell_ms, control_ms;
  std::size_t lost = 0, control_lost = 0;
  for (auto _ : state) {
    const std::vector<DeviceKey> devices = make_devices(count);
    RunResult real = run(devices, shell.port, shell.key);
    state.SetIterationTime(real.seconds);
    shell.drain();
    shell_ms.insert(shell_ms.end(), real.ms.begin(), real.ms.end());
    lost += real.lost;

    std::map<std::string, Recorded> answers;
    std::vector<DeviceKey> replayed;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (real.seen[i].answer.empty()) continue;
      answers[real.hellos[i]] = real.seen[i];
      replayed.push_back(devices[i]);
    }
    ControlServer server;
    server.serve(std::move(answers));
    RunResult mirror = run(replayed, server.port(), shell.key);
    server.stop();
    control_ms.insert(control_ms.end(), mirror.ms.begin(), mirror.ms.end());
    control_lost += mirror.lost;
  }
  state.counters["devices"] = static_cast<double>(count);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["p50_ms"] = percentile(shell_ms, 0.50);
  state.counters["p99_ms"] = percentile(shell_ms, 0.99);
  state.counters["control_lost"] = static_cast<double>(control_lost);
  state.counters["control_p50_ms"] = percentile(control_ms, 0.50);
  state.counters["control_p99_ms"] = percentile(control_ms, 0.99);
}

void BM_JoinOneDevice(benchmark::State& state) { join_devices(state, 1); }
BENCHMARK(BM_JoinOneDevice)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_JoinThousandDevices(benchmark::State& state) { join_devices(state, 1000); }
BENCHMARK(BM_JoinThousandDevices)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
