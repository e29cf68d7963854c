#pragma once
// The HTTP client on libcurl.
#include <memory>

#include "platform/http_client.h"

namespace varnock::platform {

std::shared_ptr<HttpClient> make_curl_http_client();

}  // namespace varnock::platform
