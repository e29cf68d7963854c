#pragma once
// The private "ravaradidira" scheme: the local service routes of the page.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_framework.h"
#include "services/local_reply.h"

namespace varnock::app {

inline constexpr std::size_t kWindowBodyLimit = 4096;
inline constexpr std::size_t kWifiBodyLimit = 4096;
inline constexpr std::size_t kJudgesBodyLimit = 1048576;
inline constexpr std::string_view kAppOrigin = "varnock-app://localhost";

// Everything one request needs on its own thread.
struct LocalRequestJob {
  platform::AppHandle app;
  std::string webview_label;
  platform::SchemeRequest request;
  platform::SchemeResponder respond;
};

// The route handlers and the diagnostic sink; the shell uses `default_local_handlers()`.
struct LocalHandlers {
  std::function<LocalReply(const platform::AppHandle&, const std::string& label, std::string_view path,
                           const Json& body)>
      window_services;
  // The Wi-Fi routes get the body bytes with the router's one reading of them as JSON (none when
  // they are not one JSON text), which they may take over.
  std::function<LocalReply(std::string_view body, std::optional<Json> value)> wifi;
  std::function<LocalReply(std::string_view body, std::optional<Json> value)> judges;
  std::function<void(const std::string& line)> diagnostic;  // one line, without its line feed
  // Whether a document address is one of the application's own pages.
  std::function<bool(const std::string& url)> is_app_document;
};

const LocalHandlers& default_local_handlers();

// The scheme handler: moves the request to a thread of its own and returns at once.
void serve_local_scheme(const platform::AppHandle& app, platform::SchemeRequest request,
                        platform::SchemeResponder respond);

// Routes one request, writes its diagnostic line where due, and answers exactly once.
void handle_local_request(LocalRequestJob job, const LocalHandlers& handlers = default_local_handlers());

platform::SchemeResponse json_response(std::uint16_t status, std::string body);
platform::SchemeResponse window_services_response(std::uint16_t status, const Json& reply);
platform::SchemeResponse preflight_response();

// The path of a request address without query or fragment; none when the address has no path.
std::optional<std::string> request_path(std::string_view uri);

// Page input written into a diagnostic line: control characters become JSON string escapes so a
// line feed cannot forge further lines; printable text stays as it is.
std::string loggable_command(std::string_view command);

}  // namespace varnock::app
