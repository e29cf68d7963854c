#include "support/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace varnock::testing {

namespace {

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away: fine for a test server
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  thread_.join();
  ::close(listen_fd_);
}

void LoopbackHttpServer::release(const std::string& path) {
  {
    std::lock_guard l(mu_);
    released_.insert(path);
  }
  stop_cv_.notify_all();
}

std::string LoopbackHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::route(const std::string& path, Response response) {
  std::lock_guard l(mu_);
  routes_[path] = std::move(response);
}

void LoopbackHttpServer::redirect(const std::string& path, const std::string& location) {
  route(path, Response{302, "moved", {{"Location", location}}});
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void LoopbackHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void LoopbackHttpServer::answer(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t first_space = request.find(' ');
  const std::size_t second_space = request.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  const std::string target = request.substr(first_space + 1, second_space - first_space - 1);

  Response response{404, "no such route", {}};
  {
    std::unique_lock l(mu_);
    requests_.push_back(target);
    if (auto it = routes_.find(target); it != routes_.end()) response = it->second;
    if (response.stall.count() > 0) stop_cv_.wait_for(l, response.stall, [this] { return stop_.load(); });
    if (response.held) stop_cv_.wait(l, [&] { return stop_.load() || released_.contains(target); });
  }
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\nContent-Length: " +
                     std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  send_all(fd, head + "\r\n" + response.body);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace varnock::testing
