#include "support/report_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <list>

namespace varnock::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string stage_of(const Json& report) {
  const auto it = report.find("stage");
  return it != report.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Connection {
  int fd;
  Clock::time_point deadline;
  std::string data;
};

enum class Parse { kIncomplete, kComplete, kBad };

Parse parse(const std::string& data, HttpRequest& out) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return Parse::kIncomplete;
  std::string head = data.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    std::size_t from = at + 17;
    while (from < head.size() && head[from] == ' ') ++from;
    const auto [ptr, ec] = std::from_chars(head.data() + from, head.data() + head.size(), length);
    if (ec != std::errc() || length > ReportListener::kMaxRequestBytes) return Parse::kBad;
  }
  if (data.size() < end + 4 + length) return Parse::kIncomplete;
  const std::size_t space1 = data.find(' ');
  const std::size_t space2 = data.find(' ', space1 + 1);
  if (space1 == std::string::npos || space2 == std::string::npos || space2 > end) return Parse::kBad;
  out.method = data.substr(0, space1);
  out.target = data.substr(space1 + 1, space2 - space1 - 1);
  out.body = data.substr(end + 4, length);
  return Parse::kComplete;
}

std::string reply_text(const HttpReply& reply) {
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status < 300 ? " OK" : " Other") +
                     "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n"
                     "Cache-Control: no-store\r\nConnection: close\r\n";
  if (reply.status != 204) {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  return text + "\r\n" + (reply.status != 204 ? reply.body : "");
}

void send_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the page went away: nothing to tell it
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ReportListener::ReportListener(Handler handler) : handler_(std::move(handler)) {}

ReportListener::~ReportListener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool ReportListener::listen(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) return false;
  thread_ = std::thread([this] { serve(); });
  return true;
}

// One thread polls every connection: WebKit may open one early and leave it idle, which must not
// hold up the request on another (it only runs into its own deadline).
void ReportListener::serve() {
  std::list<Connection> connections;
  std::vector<pollfd> fds;
  while (!stop_) {
    fds.clear();
    fds.push_back({fd_, static_cast<short>(connections.size() < kMaxConnections ? POLLIN : 0), 0});
    for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) < 0) continue;
    const auto now = Clock::now();
    auto it = connections.begin();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      Connection& c = *it;
      bool done = now >= c.deadline;
      if (!done && fds[i].revents != 0) {
        char buf[16384];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
        } else {
          c.data.append(buf, static_cast<std::size_t>(n));
          HttpRequest request;
          const Parse p = c.data.size() > kMaxRequestBytes ? Parse::kBad : parse(c.data, request);
          if (p == Parse::kComplete) send_all(c.fd, reply_text(handler_(request)));
          done = p != Parse::kIncomplete;
        }
      }
      if (done) {
        ::close(c.fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) connections.push_back({c, now + kRequestLimit, {}});
    }
  }
  for (const auto& c : connections) ::close(c.fd);
}

PageReports::PageReports()
    : listener_([this](const HttpRequest& request) {
        if (auto report = parse_json_strict(request.body); report && report->is_object()) {
          std::lock_guard l(mu_);
          reports_.push_back(std::move(*report));
          cv_.notify_all();
        }
        return HttpReply{};
      }) {}

std::optional<Json> PageReports::wait(const std::vector<std::string>& stages, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  std::optional<Json> found;
  cv_.wait_for(l, limit, [&] {
    for (const auto& r : reports_) {
      if (std::find(stages.begin(), stages.end(), stage_of(r)) != stages.end()) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Json> PageReports::wait_nth(const std::string& stage, std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  std::optional<Json> found;
  cv_.wait_for(l, limit, [&] {
    std::size_t seen = 0;
    for (const auto& r : reports_) {
      if (stage_of(r) == stage && ++seen == n) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::size_t PageReports::count(const std::string& stage) {
  std::lock_guard l(mu_);
  return static_cast<std::size_t>(
      std::count_if(reports_.begin(), reports_.end(), [&](const Json& r) { return stage_of(r) == stage; }));
}

}  // namespace varnock::testing
