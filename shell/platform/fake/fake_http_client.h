#pragma once
// An HTTP client that answers from a table: per URL a status and body, or a transport failure.
// Records every request and how many body bytes the sink took.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_client.h"

namespace varnock::platform {

class FakeHttpClient final : public HttpClient {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool network_failure = false;
  };

  void answer(const std::string& url, Answer a);
  std::vector<HttpGet> requests() const;
  std::uint64_t bytes_delivered() const;

  Result<int, HttpFailure> get(const HttpGet& request, HttpBodySink& sink) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<HttpGet> requests_;
  std::uint64_t delivered_ = 0;
};

}  // namespace varnock::platform
