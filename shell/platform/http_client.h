#pragma once
// The HTTP client seam: one GET at a time with a whole-exchange limit and a connect limit, at most
// 10 redirects, every status handed back as a status, the body streamed to a sink.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace varnock::platform {

inline constexpr int kMaxHttpRedirects = 10;

struct HttpGet {
  std::string url;
  std::chrono::seconds total_limit{20};    // connection, request, response and body
  std::chrono::seconds connect_limit{10};
  std::size_t chunk_bytes = 65536;         // largest piece handed to the sink
  // Redirects go to https only; plain http is followed only to this origin ("http://127.0.0.1:port"),
  // the accepted local test server.
  std::optional<std::string> plain_http_origin;
};

// Receives the final answer. `begin` comes once with the status (after redirects); answering false
// ends the exchange without reading the body. `write` gets the body in pieces; answering false
// aborts the exchange.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  virtual bool begin(int status) = 0;
  virtual bool write(std::span<const std::uint8_t> piece) = 0;
};

enum class HttpFailure {
  Network,       // no answer, TLS, a limit passed, too many or forbidden redirects, a broken body
  SinkStopped,   // the sink's write answered false
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The final status, or why there is none.
  virtual Result<int, HttpFailure> get(const HttpGet& request, HttpBodySink& sink) = 0;
};

// The process-wide client (installed once at start, or by a test).
std::shared_ptr<HttpClient> http_client();
void set_http_client(std::shared_ptr<HttpClient> client);

}  // namespace varnock::platform
