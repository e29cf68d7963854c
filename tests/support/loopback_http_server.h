#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: fixed answers per path, one request per
// connection, every request target recorded.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnock::testing {

class LoopbackHttpServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers{};
    // Waits this long after the request before answering (cut short when the server stops).
    std::chrono::milliseconds stall{0};
    // Holds the answer until release() names the path (or the server stops).
    bool held = false;
  };

  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:<port>"

  void route(const std::string& path, Response response);
  // A 302 answer to `location`.
  void redirect(const std::string& path, const std::string& location);
  std::vector<std::string> requests() const;
  // Lets the held answers of `path` go, now and from now on.
  void release(const std::string& path);

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::map<std::string, Response> routes_;
  std::set<std::string> released_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace varnock::testing
