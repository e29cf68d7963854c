/*
 * Answers GETs from a per-URL table. The request is recorded and the answer copied under the lock,
 * then the body is streamed to the sink without the lock held, in pieces of at most chunk_bytes.
 */
#include "platform/fake/fake_http_client.h"

#include <algorithm>

namespace varnock::platform {

void FakeHttpClient::answer(const std::string& url, Answer a) {
  std::lock_guard l(mu_);
  answers_[url] = std::move(a);
}

std::vector<HttpGet> FakeHttpClient::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::uint64_t FakeHttpClient::bytes_delivered() const {
  std::lock_guard l(mu_);
  return delivered_;
}

Result<int, HttpFailure> FakeHttpClient::get(const HttpGet& request, HttpBodySink& sink) {
  Answer a;
  {
    std::lock_guard l(mu_);
    requests_.push_back(request);
    auto it = answers_.find(request.url);
    // An unknown URL is still recorded as a request.
    if (it == answers_.end()) return fail(HttpFailure::Network);
    a = it->second;
  }
  if (a.network_failure) return fail(HttpFailure::Network);
  if (!sink.begin(a.status)) return a.status;
  // A chunk of at least 1 keeps the loop finite when chunk_bytes is 0. Example: a 10-byte body
  // with chunk 4 is delivered as 4, 4 and 2 bytes.
  const std::size_t chunk = std::max<std::size_t>(1, request.chunk_bytes);
  for (std::size_t at = 0; at < a.body.size(); at += chunk) {
    const std::size_t n = std::min(chunk, a.body.size() - at);
    {
      std::lock_guard l(mu_);
      // Counted before the write, so a piece the sink refuses still counts as delivered.
      delivered_ += n;
    }
    if (!sink.write(std::span(reinterpret_cast<const std::uint8_t*>(a.body.data() + at), n))) {
      return fail(HttpFailure::SinkStopped);
    }
  }
  return a.status;
}

}  // namespace varnock::platform
