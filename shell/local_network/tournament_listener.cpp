#include "local_network/tournament_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/thread.h"
#include "local_network/peer_identity.h"

namespace varnock::local_network {

// Each of a listener's threads blocks the wake signal except inside its socket wait, so a signal
// sent while it works stays pending and ends its next wait at once.
struct ListenerWaiters {
  std::mutex lock;
  std::list<pthread_t> threads;
};

void wake_listener_threads(ListenerWaiters& waiters) {
  std::lock_guard<std::mutex> hold(waiters.lock);
  for (pthread_t t : waiters.threads) ::pthread_kill(t, connection_wake_signal());
}

namespace {

// The calling thread, from construction to destruction, is woken by a stop. The wake signal is
// blocked first, so that none is lost between the registration and the first wait.
class WaitingThread {
 public:
  explicit WaitingThread(std::shared_ptr<ListenerWaiters> waiters) : waiters_(std::move(waiters)) {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, connection_wake_signal());
    ::pthread_sigmask(SIG_BLOCK, &wake, &wait_mask_);
    sigdelset(&wait_mask_, connection_wake_signal());
    std::lock_guard<std::mutex> hold(waiters_->lock);
    me_ = waiters_->threads.insert(waiters_->threads.end(), ::pthread_self());
  }
  ~WaitingThread() {
    std::lock_guard<std::mutex> hold(waiters_->lock);
    waiters_->threads.erase(me_);
  }
  WaitingThread(const WaitingThread&) = delete;
  WaitingThread& operator=(const WaitingThread&) = delete;
  // The mask for the thread's waits: the wake signal let through.
  const sigset_t* wait_mask() const { return &wait_mask_; }

 private:
  std::shared_ptr<ListenerWaiters> waiters_;
  std::list<pthread_t>::iterator me_;
  sigset_t wait_mask_;
};

std::string system_error(int err) { return std::strerror(err); }

// Connections of every listener together, against connection_budget().
std::atomic<std::size_t> g_open_in_all{0};
// The listeners' own descriptors, counted in the same budget.
std::atomic<std::size_t> g_listener_descriptors{0};

// The descriptors the Tournament Wi-Fi may hold in all: the soft limit less the reserve.
std::size_t descriptor_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max() / 2;
  return limit.rlim_cur <= kDescriptorReserve ? 0 : static_cast<std::size_t>(limit.rlim_cur - kDescriptorReserve);
}

// A listener's own descriptors, counted from before they are opened until the last is closed. A
// listener may start past the budget by what kEventsBeyondBudget listeners hold, so that new events
// still start while a flood fills it; connections never take that room.
class ListenerDescriptors {
 public:
  bool take(std::size_t count) {
    const std::size_t after = g_listener_descriptors.fetch_add(count) + count;
    if (after + g_open_in_all.load() > descriptor_budget() + kEventsBeyondBudget * kMaxListenerDescriptors) {
      g_listener_descriptors.fetch_sub(count);
      return false;
    }
    count_ = count;
    return true;
  }
  ~ListenerDescriptors() { g_listener_descriptors.fetch_sub(count_); }

 private:
  std::size_t count_ = 0;
};

// A socket accepted and handed to a connection worker; the worker makes its connection.
struct Accepted {
  int fd = -1;
  PeerKey peer{};
  std::unique_ptr<DeviceConnection> connection;
};

// One of a listener's connection workers: it waits on the sockets of all its connections at once
// and moves each to a thread of its own once it needs one (see DeviceConnection). What it holds is
// bounded by the listener's slots: every entry holds one.
struct ConnectionWorker {
  int epoll_fd = -1;
  std::mutex lock;
  std::vector<std::unique_ptr<Accepted>> incoming;  // accepted, not yet taken up
  bool closed = false;                              // the worker has ended; no more come
};

struct ListenerShared {
  explicit ListenerShared(std::shared_ptr<platform::NeighbourTable> table)
      : neighbours(std::move(table)), peers(neighbours != nullptr) {}

  ConnectionContext context;
  std::shared_ptr<std::atomic<std::size_t>> open_connections;
  std::shared_ptr<std::atomic<std::size_t>> running_threads;
  std::shared_ptr<ListenerWaiters> waiters = std::make_shared<ListenerWaiters>();
  // May be null; then nothing tells on-link peers from routed ones, and all share one pool.
  std::shared_ptr<platform::NeighbourTable> neighbours;
  PeerSlots peers;
  std::vector<std::unique_ptr<ConnectionWorker>> workers;  // fixed once the listener runs
  std::size_t next_worker = 0;                            // the accept thread's alone
  ListenerDescriptors descriptors;  // given back after the workers' descriptors are closed

  ~ListenerShared() {
    for (auto& w : workers) {
      if (w->epoll_fd >= 0) ::close(w->epoll_fd);
    }
  }
};

// Takes a slot for the peer in every count, or none when any is full.
bool take_slot(ListenerShared& shared, const PeerKey& peer) {
  if (g_open_in_all.fetch_add(1) >= connection_budget()) {
    g_open_in_all.fetch_sub(1);
    return false;
  }
  if (shared.open_connections->fetch_add(1) >= kMaxConnectionsPerListener) {
    shared.open_connections->fetch_sub(1);
    g_open_in_all.fetch_sub(1);
    return false;
  }
  if (!shared.peers.take(peer)) {
    shared.open_connections->fetch_sub(1);
    g_open_in_all.fetch_sub(1);
    return false;
  }
  return true;
}

void release_slot(ListenerShared& shared, const PeerKey& peer) {
  shared.peers.release(peer);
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

std::size_t connection_worker_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores == 0 ? 1 : 2 * cores, 1, kMaxConnectionWorkers);
}

// The connection goes on a thread of its own; it holds its slot until it ends.
void serve_on_own_thread(std::unique_ptr<Accepted> h, const std::shared_ptr<ListenerShared>& shared) {
  auto running = shared->running_threads;
  running->fetch_add(1);
  std::shared_ptr<Accepted> held(std::move(h));
  bool started = spawn_detached("varnock-wifi-connection", [held, shared = shared, running]() mutable {
    {
      WaitingThread waiting(shared->waiters);
      held->connection->serve();
    }
    release_slot(*shared, held->peer);
    held.reset();
    shared.reset();
    running->fetch_sub(1);  // the last thing the thread does with the listener's state
  });
  if (!started) {
    running->fetch_sub(1);
    held->connection.reset();  // ends it
    release_slot(*shared, held->peer);
  }
}

// Drives the connections handed to `worker` until a stop; the look period bounds how late a stop,
// a handshake limit, an overflowed queue or a queued item is seen.
void run_worker(ConnectionWorker& worker, const std::shared_ptr<ListenerShared>& shared) {
  const std::atomic<bool>& stop = *shared->context.stop;
  const WaitingThread waiting(shared->waiters);
  std::unordered_map<Accepted*, std::unique_ptr<Accepted>> mine;
  std::unique_ptr<char[]> buffer(new char[kReadBufferBytes]);
  std::array<epoll_event, 64> events{};
  auto end = [&](Accepted* h) {
    auto it = mine.find(h);
    ::epoll_ctl(worker.epoll_fd, EPOLL_CTL_DEL, h->fd, nullptr);
    it->second->connection.reset();  // closes the socket, tells the handler
    release_slot(*shared, h->peer);
    mine.erase(it);
  };
  auto take_up = [&](std::vector<std::unique_ptr<Accepted>>& arrived) {
    for (auto& h : arrived) {
      set_keepalive(h->fd);
      h->connection = std::make_unique<DeviceConnection>(h->fd, shared->context);
      Accepted* key = h.get();
      mine.emplace(key, std::move(h));
    }
    arrived.clear();
  };
  std::vector<std::unique_ptr<Accepted>> arrived;
  auto last_sweep = std::chrono::steady_clock::now();
  while (!stop.load()) {
    const int n = ::epoll_pwait(worker.epoll_fd, events.data(), static_cast<int>(events.size()),
                                static_cast<int>(kWorkerLookPeriod.count()), waiting.wait_mask());
    {
      // Taken up before the events are read: every socket an event names is among them by then.
      std::lock_guard<std::mutex> hold(worker.lock);
      arrived.swap(worker.incoming);
    }
    take_up(arrived);
    auto act = [&](Accepted* h, DeviceConnection::Progress progress) {
      if (progress == DeviceConnection::Progress::Ended) {
        end(h);
      } else if (progress == DeviceConnection::Progress::NeedsThread) {
        ::epoll_ctl(worker.epoll_fd, EPOLL_CTL_DEL, h->fd, nullptr);
        auto it = mine.find(h);
        std::unique_ptr<Accepted> moving = std::move(it->second);
        mine.erase(it);
        serve_on_own_thread(std::move(moving), shared);
      }
    };
    for (int i = 0; i < n; ++i) {
      auto* h = static_cast<Accepted*>(events[static_cast<std::size_t>(i)].data.ptr);
      act(h, h->connection->on_readable(buffer.get(), kReadBufferBytes));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_sweep >= kWorkerLookPeriod) {
      last_sweep = now;
      std::vector<std::pair<Accepted*, DeviceConnection::Progress>> changed;
      for (auto& [key, h] : mine) {
        const auto progress = h->connection->look();
        if (progress != DeviceConnection::Progress::Waiting) changed.emplace_back(key, progress);
      }
      for (auto& [h, progress] : changed) act(h, progress);
    }
  }
  {
    std::lock_guard<std::mutex> hold(worker.lock);
    worker.closed = true;
    arrived.swap(worker.incoming);
  }
  take_up(arrived);
  std::vector<Accepted*> all;
  for (auto& [key, h] : mine) all.push_back(key);
  for (Accepted* h : all) end(h);
}

// Hands one accepted socket to a connection worker, or closes it at once when a count is full.
void hand_over(int fd, const sockaddr_storage& peer_storage, ListenerShared& shared) {
  const PeerKey peer = peer_key(peer_storage, shared.neighbours.get());
  if (!take_slot(shared, peer)) {
    ::close(fd);
    return;
  }
  ConnectionWorker& worker = *shared.workers[shared.next_worker];
  shared.next_worker = (shared.next_worker + 1) % shared.workers.size();
  auto h = std::make_unique<Accepted>();
  h->fd = fd;
  h->peer = peer;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = h.get();
  {
    // Registered under the worker's lock: the worker closes its epoll descriptor only once closed.
    std::lock_guard<std::mutex> hold(worker.lock);
    if (!worker.closed && ::epoll_ctl(worker.epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0) {
      worker.incoming.push_back(std::move(h));
      return;
    }
  }
  ::close(fd);
  release_slot(shared, peer);
}

void accept_connections(int listen_fd, std::shared_ptr<ListenerShared> shared) {
  const std::atomic<bool>& stop = *shared->context.stop;
  const WaitingThread waiting_thread(shared->waiters);
  const timespec period{0, static_cast<long>(std::chrono::nanoseconds(kAcceptIdleSleep).count())};
  while (!stop.load()) {
    // Waiting on the socket takes a connection up as it arrives; the period bounds how late a
    // stop is seen.
    pollfd waiting{listen_fd, POLLIN, 0};
    const int ready = ::ppoll(&waiting, 1, &period, waiting_thread.wait_mask());
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(kAcceptErrorSleep);
      continue;
    }
    // Everything already waiting, then back to the flag.
    while (!stop.load()) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Out of descriptors or memory: slow down rather than spin on the waiting connection.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          std::this_thread::sleep_for(kAcceptErrorSleep);
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      hand_over(fd, peer, *shared);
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
  const std::size_t descriptors = descriptor_budget();
  const std::size_t listeners = g_listener_descriptors.load();
  return std::min(kMaxConnectionsInAll, descriptors - std::min(descriptors, listeners));
}

std::size_t open_connections_in_all() { return g_open_in_all.load(); }
std::size_t listener_descriptors_in_all() { return g_listener_descriptors.load(); }

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

Result<ListenerHandle> start_wifi_listener(std::shared_ptr<AdvertisedSettings> settings,
                                           std::shared_ptr<JudgeHandler> handler) {
  auto shared = std::make_shared<ListenerShared>(platform::neighbour_table());
  const std::size_t worker_count = connection_worker_count();
  if (!shared->descriptors.take(1 + worker_count)) return fail(system_error(EMFILE));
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

  for (std::size_t i = 0; i < worker_count; ++i) {
    auto worker = std::make_unique<ConnectionWorker>();
    worker->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (worker->epoll_fd < 0) {
      const int err = errno;
      ::close(fd);
      return fail(system_error(err));
    }
    shared->workers.push_back(std::move(worker));
  }

  ListenerHandle handle{shared->context.stop, port, shared->open_connections, shared->running_threads,
                        shared->waiters};
  auto running = shared->running_threads;
  for (std::size_t i = 0; i < worker_count; ++i) {
    running->fetch_add(1);
    if (!spawn_detached("varnock-wifi-connection", [i, shared, running]() mutable {
          run_worker(*shared->workers[i], shared);
          shared.reset();
          running->fetch_sub(1);
        })) {
      // The workers already started see the stop within their period.
      running->fetch_sub(1);
      shared->context.stop->store(true);
      running->fetch_sub(1);  // the accept thread's count
      ::close(fd);
      return fail("the listener thread could not be started");
    }
  }
  if (!spawn_detached("varnock-wifi-listener", [fd, shared, running]() mutable {
        accept_connections(fd, std::move(shared));
        running->fetch_sub(1);
      })) {
    shared->context.stop->store(true);
    running->fetch_sub(1);
    ::close(fd);
    return fail("the listener thread could not be started");
  }
  return handle;
}

}  // namespace varnock::local_network
