#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "base/path_trust.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/user_lock.h"

namespace varnock::platform::linux_impl {
namespace {

using Clock = std::chrono::steady_clock;

// Why another account could change the guard's folder, by the rule every path of the user's is judged
// by. A sticky folder does not do: anyone who may write in it could make the lock or the socket.
std::optional<std::string> why_others_can_change_folder(int fd, const std::string& folder) {
  if (auto why = why_others_can_change(fd, process_path_trust(), StickyFolders::are_open_to_others))
    return folder + " " + *why;
  return std::nullopt;
}

// The guard's folder, opened once: the lock and the socket are reached through this descriptor, so
// the path cannot be swapped for another folder between the check and the use. Only a folder of ours
// that nobody else may write in will do: no one else can plant, pre-create or replace an entry there.
int open_guard_folder(const std::string& folder, std::string& error) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + folder + ": " + std::strerror(errno);
    return -1;
  }
  if (auto why = why_others_can_change_folder(fd, folder)) {
    error = *why;
    ::close(fd);
    return -1;
  }
  return fd;
}

// An entry of the folder behind `dir_fd`, named through the descriptor: short whatever the folder's
// own path (a socket address holds at most 107 bytes) and always the folder that was checked.
std::string entry_path(int dir_fd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
}

std::string safe_name(const std::string& identifier) {
  std::string out;
  for (char c : identifier) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    out += ok ? c : '_';
  }
  return out.empty() ? std::string("app") : out;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool wait_fd(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads exactly `n` bytes before the deadline.
bool read_exact(int fd, char* out, std::size_t n, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < n) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    ssize_t r = ::recv(fd, out + done, n - done, 0);
    if (r > 0) done += static_cast<std::size_t>(r);
    else if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    else return false;
  }
  return true;
}

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

std::uint32_t get_u32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}


// A text that begins with a NUL byte is no program argument (arguments are C strings): the second
// start's activation token travels as one such last text. An instance that predates it takes it for
// one more argument, which matches nothing.
const std::string kTokenMarker("\0activation-token=", 18);

bool usable_token(const std::string& token) {
  if (token.empty() || token.size() > kMaxActivationTokenBytes) return false;
  for (unsigned char c : token)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

// Hand-over frame: the count of texts, then each text (the working folder first, then the
// arguments, then the marked activation token if there is one) as a 32-bit big-endian length and
// its bytes.
std::string encode_handover(const std::vector<std::string>& args, const std::string& cwd,
                            const std::string& activation_token) {
  std::vector<std::string> texts{cwd};
  texts.insert(texts.end(), args.begin(), args.end());
  if (usable_token(activation_token)) texts.push_back(kTokenMarker + activation_token);
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(texts.size()));
  for (const auto& t : texts) {
    put_u32(out, static_cast<std::uint32_t>(t.size()));
    out += t;
  }
  return out;
}

enum class Parsed { NeedMore, Bad, Done };

// Reads a whole hand-over frame from the bytes received so far.
Parsed parse_handover(const std::string& in, Handover& out) {
  if (in.size() > kMaxHandoverBytes) return Parsed::Bad;
  if (in.size() < 4) return Parsed::NeedMore;
  const std::uint32_t count = get_u32(in.data());
  if (count == 0 || count > kMaxHandoverArgs + 2) return Parsed::Bad;
  // Lengths first, so that an incomplete frame costs no copies.
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (in.size() < at + 4) return Parsed::NeedMore;
    at += 4 + std::size_t{get_u32(in.data() + at)};
    if (at > kMaxHandoverBytes) return Parsed::Bad;
    if (in.size() < at) return Parsed::NeedMore;
  }
  if (at != in.size()) return Parsed::Bad;  // the sender waits for the receipt: nothing may follow
  std::vector<std::string> texts;
  at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t len = get_u32(in.data() + at);
    texts.emplace_back(in, at + 4, len);
    at += 4 + len;
  }
  out.cwd = std::move(texts.front());
  out.args.assign(std::make_move_iterator(texts.begin() + 1), std::make_move_iterator(texts.end()));
  if (!out.args.empty() && out.args.back().compare(0, kTokenMarker.size(), kTokenMarker) == 0) {
    std::string token = out.args.back().substr(kTokenMarker.size());
    out.args.pop_back();
    if (usable_token(token)) out.activation_token = std::move(token);
  }
  if (out.args.size() > kMaxHandoverArgs) return Parsed::Bad;
  return Parsed::Done;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

bool fill_address(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void post_to_main_loop(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class SocketGuard : public InstanceGuard {
 public:
  SocketGuard(int dir_fd, int lock_fd, int listen_fd, int stop_fd, std::string socket_name, struct stat socket_file,
              HandoverFn on_handover, PostFn post)
      : dir_fd_(dir_fd), lock_fd_(lock_fd), listen_fd_(listen_fd), stop_fd_(stop_fd),
        socket_name_(std::move(socket_name)), socket_file_(socket_file), on_handover_(std::make_shared<HandoverFn>(std::move(on_handover))),
        post_(std::move(post)) {}

  bool start() {
    auto t = spawn_joinable("varnock-single-instance", [this] { serve(); });
    if (!t) return false;
    thread_ = std::move(*t);
    return true;
  }

  ~SocketGuard() override {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    // Removed while the claim still holds, and only if it is the socket we made.
    struct stat now{};
    if (::fstatat(dir_fd_, socket_name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(now.st_mode) &&
        now.st_dev == socket_file_.st_dev && now.st_ino == socket_file_.st_ino)
      ::unlinkat(dir_fd_, socket_name_.c_str(), 0);
    ::close(stop_fd_);
    ::close(lock_fd_);  // releases the claim
    ::close(dir_fd_);
  }

 private:
  // One thread serves every peer at once, each with its own deadline: a peer that connects and
  // sends nothing holds up nobody, and past kMaxHandoverPeers the oldest one is dropped.
  void serve() {
    struct Peer {
      int fd;
      Clock::time_point deadline;
      std::string in;
    };
    std::deque<Peer> peers;
    auto drop = [&](std::size_t i) {
      ::close(peers[i].fd);
      peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
    };
    while (true) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int timeout = -1;
      for (const auto& p : peers) {
        fds.push_back({p.fd, POLLIN, 0});
        const int left = remaining_ms(p.deadline);
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
      const int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) break;
      // Peers first (from the back, so that indexes stay valid as peers leave).
      for (std::size_t i = peers.size(); i-- > 0;) {
        if (fds[i + 2].revents) {
          if (!receive(peers[i].fd, peers[i].in)) drop(i);
        } else if (Clock::now() >= peers[i].deadline) {
          drop(i);
        }
      }
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Another user's process could otherwise raise our windows and pass arguments in.
        if (fd >= 0 && !same_user(fd)) {
          ::close(fd);
        } else if (fd >= 0) {
          if (peers.size() >= kMaxHandoverPeers) drop(0);
          peers.push_back({fd, Clock::now() + std::chrono::milliseconds(kHandoverReadWaitMs), {}});
        }
      }
    }
    for (auto& p : peers) ::close(p.fd);
  }

  // Reads what the peer sent; false once it is done with (answered, refused or gone).
  bool receive(int fd, std::string& in) {
    char buf[16384];
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      Handover handover;
      switch (parse_handover(in, handover)) {
        case Parsed::NeedMore: continue;
        case Parsed::Bad: return false;
        case Parsed::Done: break;
      }
      auto hook = on_handover_;
      post_([hook, handover = std::move(handover)]() mutable {
        if (*hook) (*hook)(std::move(handover));
      });
      // One byte always fits in an empty socket buffer: this never waits.
      (void)!::send(fd, "k", 1, MSG_NOSIGNAL);
      return false;
    }
  }

  int dir_fd_, lock_fd_, listen_fd_, stop_fd_;
  std::string socket_name_;
  struct stat socket_file_;
  std::shared_ptr<HandoverFn> on_handover_;
  PostFn post_;
  std::thread thread_;
};

struct HandOver {
  enum Reached { Nobody, Handed, Failed } reached;
  std::string why;  // unless Handed
};

// Nobody: no listener of this user's answered, so whoever holds the lock is no instance of ours.
HandOver hand_over(const std::string& socket_path, const std::string& socket_shown, const std::vector<std::string>& args,
                   const std::string& cwd, const std::string& activation_token) {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) return {HandOver::Failed, "the single-instance socket path is too long"};
  const auto connect_deadline = Clock::now() + std::chrono::milliseconds(kHandoverConnectWaitMs);
  int fd = -1;
  while (true) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {HandOver::Failed, std::string("cannot make a socket: ") + std::strerror(errno)};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd);
    fd = -1;
    // The first instance may hold the claim but not listen yet.
    if (Clock::now() >= connect_deadline)
      return {HandOver::Nobody, "nothing answered on " + socket_shown + " within " +
                                    std::to_string(kHandoverConnectWaitMs) + " ms"};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Fd owned(fd);
  // Never hand our arguments to another user's listener.
  if (!same_user(fd)) return {HandOver::Nobody, "the listener on " + socket_shown + " is another user's"};
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kHandoverReceiptWaitMs);
  char receipt = 0;
  if (write_all(fd, encode_handover(args, cwd, activation_token), deadline) && read_exact(fd, &receipt, 1, deadline) &&
      receipt == 'k')
    return {HandOver::Handed, {}};
  return {HandOver::Failed, "the instance listening on " + socket_shown + " did not confirm the hand-over within " +
                                std::to_string(kHandoverReceiptWaitMs / 1000) + " s"};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string activation_token_from_environment() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value && usable_token(value)) return value;
  }
  return {};
}

InstanceClaim claim_single_instance(const std::string& identifier, const std::vector<std::string>& args,
                                    const std::string& cwd, HandoverFn on_handover, const std::string& folder,
                                    PostFn post) {
  InstanceClaim claim;
  const int dir_fd = open_guard_folder(folder, claim.error);
  if (dir_fd < 0) return claim;
  const std::string name = safe_name(identifier);
  const std::string socket_name = name + ".instance";
  const std::string lock_name = name + ".lock";
  const std::string socket_path = entry_path(dir_fd, socket_name);
  sockaddr_un addr;
  if (!fill_address(addr, socket_path)) {
    claim.error = "the single-instance socket path is too long";
    ::close(dir_fd);
    return claim;
  }
  const std::string lock_shown = folder + "/" + lock_name;
  const std::string socket_shown = folder + "/" + socket_name;
  auto second = [&](const HandOver& h) {
    claim.role = InstanceRole::Second;
    claim.handed_over = h.reached == HandOver::Handed;
    if (!claim.handed_over) claim.error = "another instance holds " + lock_shown + ", but " + h.why;
    ::close(dir_fd);
    return std::move(claim);
  };
  auto unguarded = [&](std::string error) {
    claim.error = std::move(error);
    ::close(dir_fd);
    return std::move(claim);
  };
  Fd lock;
  // A few rounds at most: each is lost only to another start that changed the entry meanwhile.
  for (int round = 0; lock.get() < 0; ++round) {
    if (round == 4) return second({HandOver::Failed, "its lock file kept changing"});
    Fd fd(::openat(dir_fd, lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    const int open_error = fd.get() < 0 ? errno : 0;
    struct stat st{};
    if (fd.get() >= 0 ? ::fstat(fd.get(), &st) != 0
                      : open_error != EACCES || ::fstatat(dir_fd, lock_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return unguarded("cannot open " + lock_shown + ": " + std::strerror(open_error ? open_error : errno));
    if (!S_ISREG(st.st_mode)) return unguarded("cannot open " + lock_shown + ": not a file");
    if (fd.get() >= 0 && private_lock_file(fd.get(), st)) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return unguarded("cannot lock " + lock_shown + ": " + std::strerror(errno));
        return second(hand_over(socket_path, socket_shown, args, cwd, activation_token_from_environment()));
      }
      // The lock counts only while the folder still names it: a start that replaced the entry leads.
      struct stat named{};
      if (::fstatat(dir_fd, lock_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, st))
        lock = std::move(fd);
      continue;
    }
    // Not private. A lock that nobody holds is ours to replace; one that is held, or that we cannot
    // open, may be held by an instance of ours (one that made it before, or that a restore left it
    // to): the hand-over finds out, and only a listener with our user id counts.
    const bool held = fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
    HandOver h{HandOver::Nobody, {}};
    if (held) {
      h = hand_over(socket_path, socket_shown, args, cwd, activation_token_from_environment());
      if (h.reached != HandOver::Nobody) return second(h);
    }
    std::string error;
    switch (replace_lock(dir_fd, lock_name, st, [](int fresh) { return ::flock(fresh, LOCK_EX | LOCK_NB) == 0; }, lock,
                         error)) {
      case Replaced::Done: break;
      case Replaced::Changed: continue;
      case Replaced::Failed:
        // Held by us, it still keeps other starts out for this run; the next start tries again.
        if (!held) {
          lock = std::move(fd);
          break;
        }
        // Nothing of ours answered, so no instance of ours holds it: whatever keeps it is no reason to
        // blame one.
        return unguarded(lock_shown +
                         (fd.get() < 0 ? std::string(" cannot be opened (") + std::strerror(open_error) + ")"
                                       : " is held, but " + h.why) +
                         ", and " + error);
    }
  }
  // We hold the claim: a socket left behind by an instance that died is ours to replace.
  ::unlinkat(dir_fd, socket_name.c_str(), 0);
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  bool ok = listen_fd >= 0 && stop_fd >= 0;
  // Nobody else writes in the folder; the socket's own mode closes it to others as well.
  if (ok) ok = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ok = ok && ::fchmodat(dir_fd, socket_name.c_str(), 0700, 0) == 0 && ::listen(listen_fd, 16) == 0;
  struct stat socket_file{};
  ok = ok && ::fstatat(dir_fd, socket_name.c_str(), &socket_file, AT_SYMLINK_NOFOLLOW) == 0;
  if (!ok) {
    claim.error = "cannot listen on " + socket_shown + ": " + std::strerror(errno);
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
    ::close(dir_fd);
    return claim;
  }
  auto guard = std::make_unique<SocketGuard>(dir_fd, lock.release(), listen_fd, stop_fd, socket_name, socket_file,
                                             std::move(on_handover), post ? std::move(post) : PostFn(post_to_main_loop));
  if (!guard->start()) {
    claim.error = "cannot start the single-instance listener";
    return claim;  // the guard's destructor releases everything
  }
  claim.role = InstanceRole::First;
  claim.guard = std::move(guard);
  return claim;
}

}  // namespace varnock::platform::linux_impl
