#include "local_network/tournament_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/thread.h"

namespace varnock::local_network {
namespace {

std::string system_error(int err) { return std::strerror(err); }

struct ListenerShared {
  ConnectionContext context;
  std::shared_ptr<std::atomic<std::size_t>> open_connections;
};

void accept_connections(int listen_fd, std::shared_ptr<ListenerShared> shared) {
  const std::atomic<bool>& stop = *shared->context.stop;
  while (!stop.load()) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::this_thread::sleep_for(kAcceptIdleSleep);
      } else if (errno != EINTR) {
        std::this_thread::sleep_for(kAcceptErrorSleep);
      }
      continue;
    }
    auto& open = *shared->open_connections;
    if (open.fetch_add(1) >= kMaxConnectionsPerListener) {
      open.fetch_sub(1);
      ::close(fd);
      continue;
    }
    auto counter = shared->open_connections;
    ConnectionContext ctx = shared->context;
    bool started = spawn_detached("varnock-wifi-connection", [fd, ctx = std::move(ctx), counter]() mutable {
      struct Release {
        std::shared_ptr<std::atomic<std::size_t>> c;
        ~Release() { c->fetch_sub(1); }
      } release{counter};
      serve_connection(fd, std::move(ctx));
    });
    if (!started) {
      open.fetch_sub(1);
      ::close(fd);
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

  ListenerHandle handle{shared->context.stop, port, shared->open_connections};
  if (!spawn_detached("varnock-wifi-listener", [fd, shared] { accept_connections(fd, shared); })) {
    ::close(fd);
    return fail("the listener thread could not be started");
  }
  return handle;
}

}  // namespace varnock::local_network
