// Requests the page sends to the local service scheme: routing, sender checks, body limits and the
// diagnostic line, with the route handlers replaced by recorders.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/local_scheme.h"
#include "base/json.h"
#include "fuzz_check.h"
#include "services/local_reply.h"

namespace app = varnock::app;
using varnock::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kMethods[] = {"POST", "GET", "OPTIONS", "PUT", "post"};
  static const char* const kPaths[] = {"/window", "/save-asset", "/wifi", "/judges", ""};

  varnock::platform::SchemeRequest request;
  request.method = kMethods[in.ConsumeIntegralInRange<int>(0, 4)];
  request.uri = in.ConsumeBool() ? std::string("ravaradidira://localhost") + kPaths[in.ConsumeIntegralInRange<int>(0, 4)]
                                 : in.ConsumeRandomLengthString(200);
  if (in.ConsumeBool()) request.uri += in.ConsumeRandomLengthString(40);
  if (in.ConsumeBool()) {
    request.headers.emplace_back(in.ConsumeBool() ? "Origin" : in.ConsumeRandomLengthString(16),
                                 in.ConsumeBool() ? std::string(app::kAppOrigin) : in.ConsumeRandomLengthString(40));
  }
  request.document_url = in.ConsumeBool() ? "varnock-app://localhost/index.html" : in.ConsumeRandomLengthString(60);
  request.webview_label = "main";
  request.body = in.ConsumeRemainingBytesAsString();

  int diagnostics = 0;
  app::LocalHandlers handlers;
  handlers.window_services = [](const varnock::platform::AppHandle&, const std::string&, std::string_view path,
                                const Json&) {
    FUZZ_CHECK(path == "/window" || path == "/save-asset");
    return varnock::ok_reply(Json::object());
  };
  handlers.wifi = [](std::string_view body, std::optional<Json> value) {
    FUZZ_CHECK(body.size() <= app::kWifiBodyLimit);
    // The route's one reading is the strict reader's.
    FUZZ_CHECK(value.has_value() == varnock::parse_json_strict(body).has_value());
    return varnock::error_reply("no");
  };
  handlers.judges = [](std::string_view body, std::optional<Json> value) {
    FUZZ_CHECK(body.size() <= app::kJudgesBodyLimit);
    FUZZ_CHECK(value.has_value() == varnock::parse_json_strict(body).has_value());
    return varnock::ok_reply(Json::array());
  };
  handlers.diagnostic = [&](const std::string& line) {
    ++diagnostics;
    // Page input can never start a line of its own in the diagnostics.
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  };
  handlers.is_app_document = [](const std::string& url) { return url.rfind("varnock-app://localhost/", 0) == 0; };

  int answers = 0;
  app::LocalRequestJob job{nullptr, "main", request, [&](varnock::platform::SchemeResponse response) {
                             ++answers;
                             FUZZ_CHECK(response.status == 200 || response.status == 204 || response.status == 404);
                           }};
  app::handle_local_request(std::move(job), handlers);
  FUZZ_CHECK(answers == 1);
  FUZZ_CHECK(diagnostics <= 1);

  (void)app::request_path(request.uri);
  const std::string logged = app::loggable_command(request.body);
  FUZZ_CHECK(logged.find_first_of("\r\n") == std::string::npos);
  return 0;
}
