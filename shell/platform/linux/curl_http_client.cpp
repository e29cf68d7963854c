/*
 * Performs a GET through libcurl, following redirects itself. Each hop re-checks the target,
 * resets every option on one reused handle and gives curl only the time left of the whole
 * exchange. Header and body callbacks share a Transfer: the header callback tracks whether the
 * latest response has a Location, and the body callback skips redirect bodies and calls the sink's
 * begin lazily at the first body byte. After each hop, get turns the Transfer flags and curl's
 * result into a status or failure, or follows the redirect.
 */
#include "platform/linux/curl_http_client.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace varnock::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// "scheme://host:port" of an absolute URL (the port always written), or empty.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  std::string host = url_part(u.get(), CURLUPART_HOST);
  std::string port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty() || port.empty()) return {};
  return scheme + "://" + host + ":" + port;
}

// Transfers go to https, or over plain http only to the accepted local test server.
bool allowed_target(const std::string& url, const std::optional<std::string>& plain_http_origin) {
  std::string origin = origin_of(url);
  if (origin.rfind("https://", 0) == 0) return true;
  return plain_http_origin && !origin.empty() && origin == origin_of(*plain_http_origin + "/");
}

struct Transfer {
  HttpBodySink* sink = nullptr;
  CURL* handle = nullptr;
  bool begun = false;
  bool refused_body = false;  // the sink's begin answered false
  bool sink_stopped = false;  // the sink's write answered false
  int status = 0;
  bool has_location = false;  // of the answer whose headers came last
};

bool is_followed_redirect(CURL* h, long code) {
  if (code < 300 || code > 399) return false;
  char* location = nullptr;
  // Without automatic following, curl still reports the URL it would go to; a 3xx without Location
  // yields none and is returned as the final status.
  return curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  auto starts_with_nocase = [&](std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
    }
    return true;
  };
  // Each status line starts a new response, so a Location from an earlier response does not carry
  // over.
  if (starts_with_nocase("http/")) t->has_location = false;
  if (starts_with_nocase("location:")) t->has_location = true;
  // Returning the full size tells curl every header byte was taken.
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  // The body of a redirect is not the answer. (The resolved target is known only after the
  // transfer, so the Location header decides here.)
  if (code >= 300 && code <= 399 && t->has_location) return bytes;
  if (!t->begun) {
    t->begun = true;
    t->status = static_cast<int>(code);
    if (!t->sink->begin(t->status)) {
      t->refused_body = true;
      // Aborts the transfer; get checks refused_body before curl's result and returns the status,
      // not a failure.
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (!t->sink->write(std::span(reinterpret_cast<const std::uint8_t*>(data), bytes))) {
    t->sink_stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

bool is_local_test_server(const std::string& url, const std::optional<std::string>& plain_http_origin) {
  const std::string origin = origin_of(url);
  return plain_http_origin && !origin.empty() && origin == origin_of(*plain_http_origin + "/");
}

// The handle is reused across redirects, so the exclusions are set each time: the environment's own.
const char* no_proxy_setting() {
  for (const char* name : {"no_proxy", "NO_PROXY"})
    if (const char* v = std::getenv(name)) return v;
  return "";
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() {
    static std::once_flag once;
    // Global init runs once per process, whichever client is constructed first.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<int, HttpFailure> get(const HttpGet& request, HttpBodySink& sink) override {
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return fail(HttpFailure::Network);
    // One deadline covers every hop. Example: with 20 s and a first hop taking 12 s, the second
    // hop gets 8000 ms.
    const Clock::time_point deadline = Clock::now() + request.total_limit;
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
      // Checked on every hop, so a redirect to a forbidden target fails here.
      if (!allowed_target(url, request.plain_http_origin)) return fail(HttpFailure::Network);
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining.count() <= 0) return fail(HttpFailure::Network);

      Transfer t;
      t.sink = &sink;
      t.handle = h.get();
      CURL* c = h.get();
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      // Restricts this hop to http and https.
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below, one rule each
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      // Keeps curl from using signals for its time limits, since transfers may run on any thread.
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      // Proxies come from the environment (https_proxy, http_proxy, all_proxy, no_proxy), as for
      // other programs of the user; the accepted local test server is always reached directly.
      curl_easy_setopt(c, CURLOPT_NOPROXY, is_local_test_server(url, request.plain_http_origin) ? "*" : no_proxy_setting());
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      // Verification level 2 requires the certificate's name to match the host.
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(request.connect_limit).count()));
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
      curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(request.chunk_bytes));
      curl_easy_setopt(c, CURLOPT_USERAGENT, "Varnock");
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
      curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

      const CURLcode rc = curl_easy_perform(c);
      // Both flags are checked before rc, because their aborts also make curl report an error.
      if (t.refused_body) return t.status;
      if (t.sink_stopped) return fail(HttpFailure::SinkStopped);
      if (rc != CURLE_OK) return fail(HttpFailure::Network);

      long code = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
      if (is_followed_redirect(c, code)) {
        // redirects counts hops already followed, so ten redirects are followed and the eleventh
        // fails.
        if (redirects >= kMaxHttpRedirects) return fail(HttpFailure::Network);
        char* location = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        // Non-null here, as is_followed_redirect only passes with a Location.
        url = location;
        continue;
      }
      if (!t.begun) {
        t.begun = true;
        // Reached for an empty body, so begin comes once even when no body bytes arrived; its
        // answer is ignored.
        sink.begin(static_cast<int>(code));  // an empty body: nothing to refuse
      }
      return static_cast<int>(code);
    }
  }
};

}  // namespace

std::shared_ptr<HttpClient> make_curl_http_client() { return std::make_shared<CurlHttpClient>(); }

}  // namespace varnock::platform
