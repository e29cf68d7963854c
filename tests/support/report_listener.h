#pragma once
// The loopback listener the test pages of the e2e shells post to: an HTTP/1.1 server on a fixed
// 127.0.0.1 port (the page's backend origin is fixed at build time). Each request is read whole
// (request line, headers, Content-Length body) and handed to the test's handler; the reply carries
// permissive CORS headers and closes the connection.
//
//   PageReports reports;                         // collects the JSON bodies pages post
//   ASSERT_TRUE(reports.listen(VARNOCK_REPORT_PORT));
//   auto loaded = reports.wait({"main:loaded"}, 120s);   // the first report of that stage
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace varnock::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string body;
};

struct HttpReply {
  int status = 204;
  std::string body{};  // sent as application/json
};

class ReportListener {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // A connection whose request is not complete within this time, or is larger, is closed unanswered.
  static constexpr std::chrono::seconds kRequestLimit{10};
  static constexpr std::size_t kMaxRequestBytes = 4 << 20;
  static constexpr std::size_t kMaxConnections = 64;

  explicit ReportListener(Handler handler);
  ~ReportListener();
  ReportListener(const ReportListener&) = delete;
  ReportListener& operator=(const ReportListener&) = delete;

  // Binds 127.0.0.1:`port` and starts serving; false when the port is taken.
  bool listen(std::uint16_t port);

 private:
  void serve();

  Handler handler_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Collects the JSON objects pages post ({"stage": ..., ...}), in arrival order.
class PageReports {
 public:
  PageReports();
  bool listen(std::uint16_t port) { return listener_.listen(port); }
  // The first report whose stage is one of `stages`; none when none came within `limit`.
  std::optional<Json> wait(const std::vector<std::string>& stages, std::chrono::milliseconds limit);
  // The `n`th report (from 1) of `stage` in arrival order; none when fewer came within `limit`.
  std::optional<Json> wait_nth(const std::string& stage, std::size_t n, std::chrono::milliseconds limit);
  std::size_t count(const std::string& stage);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> reports_;
  ReportListener listener_;  // last: stops before what it fills goes away
};

}  // namespace varnock::testing
