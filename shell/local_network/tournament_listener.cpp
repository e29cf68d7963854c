#include "local_network/tournament_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/thread.h"

namespace varnock::local_network {
namespace {

std::string system_error(int err) { return std::strerror(err); }

// Connections of every listener together, against connection_budget().
std::atomic<std::size_t> g_open_in_all{0};

// The peer's address as 16 bytes; an IPv4 peer reached through the dual-stack socket and the same
// peer over plain IPv4 count as one.
using PeerAddress = std::array<unsigned char, 16>;

PeerAddress peer_address(const sockaddr_storage& peer) {
  PeerAddress key{};
  if (peer.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    std::memcpy(key.data(), a6.s6_addr, 16);
  } else if (peer.ss_family == AF_INET) {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    key[10] = key[11] = 0xff;
    std::memcpy(key.data() + 12, &a4.s_addr, 4);
  }
  return key;
}

struct PeerAddressHash {
  std::size_t operator()(const PeerAddress& a) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
  }
};

struct ListenerShared {
  ConnectionContext context;
  std::shared_ptr<std::atomic<std::size_t>> open_connections;
  std::shared_ptr<std::atomic<std::size_t>> running_threads;
  std::mutex per_address_lock;
  std::unordered_map<PeerAddress, std::size_t, PeerAddressHash> per_address;
};

// Takes a slot for the peer in all three counts, or none when any is full.
bool take_slot(ListenerShared& shared, const PeerAddress& peer) {
  if (g_open_in_all.fetch_add(1) >= connection_budget()) {
    g_open_in_all.fetch_sub(1);
    return false;
  }
  if (shared.open_connections->fetch_add(1) >= kMaxConnectionsPerListener) {
    shared.open_connections->fetch_sub(1);
    g_open_in_all.fetch_sub(1);
    return false;
  }
  std::lock_guard<std::mutex> hold(shared.per_address_lock);
  std::size_t& count = shared.per_address[peer];
  if (count >= kMaxConnectionsPerAddress) {
    shared.open_connections->fetch_sub(1);
    g_open_in_all.fetch_sub(1);
    return false;
  }
  ++count;
  return true;
}

void release_slot(ListenerShared& shared, const PeerAddress& peer) {
  {
    std::lock_guard<std::mutex> hold(shared.per_address_lock);
    auto it = shared.per_address.find(peer);
    if (it != shared.per_address.end() && --it->second == 0) shared.per_address.erase(it);
  }
  shared.open_connections->fetch_sub(1);
  g_open_in_all.fetch_sub(1);
}

// Failures are ignored: a connection without keepalive still works, it is only slower to be freed.
void set_keepalive(int fd) {
  const int on = 1;
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int probes = kKeepAliveProbes;
  const unsigned user_timeout = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kUnacknowledgedLimit).count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// Hands one accepted socket to a thread of its own, or closes it at once when a count is full.
void hand_over(int fd, const sockaddr_storage& peer_storage, const std::shared_ptr<ListenerShared>& shared) {
  const PeerAddress peer = peer_address(peer_storage);
  if (!take_slot(*shared, peer)) {
    ::close(fd);
    return;
  }
  set_keepalive(fd);
  auto running = shared->running_threads;
  running->fetch_add(1);
  bool started = spawn_detached("varnock-wifi-connection", [fd, shared = shared, peer, running]() mutable {
    serve_connection(fd, shared->context);
    release_slot(*shared, peer);
    shared.reset();
    running->fetch_sub(1);  // the last thing the thread does with the listener's state
  });
  if (!started) {
    running->fetch_sub(1);
    release_slot(*shared, peer);
    ::close(fd);
  }
}

void accept_connections(int listen_fd, std::shared_ptr<ListenerShared> shared) {
  const std::atomic<bool>& stop = *shared->context.stop;
  while (!stop.load()) {
    // Waiting on the socket takes a connection up as it arrives; the period bounds how late a
    // stop is seen.
    pollfd waiting{listen_fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(kAcceptIdleSleep.count()));
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(kAcceptErrorSleep);
      continue;
    }
    // Everything already waiting, then back to the flag.
    while (!stop.load()) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or memory: slow down rather than spin on the waiting connection.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          std::this_thread::sleep_for(kAcceptErrorSleep);
        }
        break;
      }
      hand_over(fd, peer, shared);
    }
  }
  ::close(listen_fd);
}

// A dual-stack socket on [::]:0, or 0.0.0.0:0 where the system has no IPv6.
Result<int> open_listening_socket() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      return fd;
    }
    ::close(fd);
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(system_error(err));
  }
  return fd;
}

}  // namespace

std::size_t connection_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t soft = limit.rlim_cur;
  if (soft != RLIM_INFINITY && soft <= kDescriptorReserve) return 0;
  if (soft == RLIM_INFINITY || soft - kDescriptorReserve >= kMaxConnectionsInAll) return kMaxConnectionsInAll;
  return static_cast<std::size_t>(soft - kDescriptorReserve);
}

std::size_t open_connections_in_all() { return g_open_in_all.load(); }

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

Result<ListenerHandle> start_wifi_listener(std::shared_ptr<AdvertisedSettings> settings,
                                           std::shared_ptr<JudgeHandler> handler) {
  auto opened = open_listening_socket();
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(system_error(err));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(system_error(err));
  }
  const std::uint16_t port = local.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);

  auto shared = std::make_shared<ListenerShared>();
  shared->context.stop = std::make_shared<std::atomic<bool>>(false);
  shared->context.listener_key = ListenerKey::generate();
  if (!shared->context.listener_key) {
    ::close(fd);
    return fail("the system random source failed");
  }
  shared->context.network_session_id = std::make_shared<const std::string>(new_uuid_v4());
  shared->context.settings = std::move(settings);
  shared->context.handler = std::move(handler);
  shared->open_connections = std::make_shared<std::atomic<std::size_t>>(0);
  shared->running_threads = std::make_shared<std::atomic<std::size_t>>(1);

  ListenerHandle handle{shared->context.stop, port, shared->open_connections, shared->running_threads};
  auto running = shared->running_threads;
  if (!spawn_detached("varnock-wifi-listener", [fd, shared, running]() mutable {
        accept_connections(fd, std::move(shared));
        running->fetch_sub(1);
      })) {
    ::close(fd);
    return fail("the listener thread could not be started");
  }
  return handle;
}

}  // namespace varnock::local_network
