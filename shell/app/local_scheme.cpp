#include "app/local_scheme.h"

#include <unistd.h>

#include <cstdio>

#include "app/navigation.h"
#include "app/setup.h"
#include "base/thread.h"
#include "base/url.h"
#include "config/page_files.h"
#include "local_network/wifi_service.h"
#include "services/file_save.h"
#include "services/window_services.h"

namespace varnock::app {
namespace {

void write_stderr_line(const std::string& line) {
  std::string out = line + "\n";
  // One write per line keeps lines from parallel requests whole.
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // no console: the line goes nowhere
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string command_of(const Json& body) {
  if (body.is_object()) {
    auto it = body.find("command");
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::string window_logged_command(const Json& body) {
  if (body.is_object()) {
    auto c = body.find("command");
    if (c != body.end() && c->is_string()) return c->get<std::string>();
    auto a = body.find("asset");
    if (a != body.end() && a->is_string()) return a->get<std::string>();
  }
  return {};
}

std::string ok_text(const LocalReply& reply) {
  auto it = reply.find("ok");
  return it != reply.end() ? to_json_text(*it) : "false";
}

std::string wifi_text(const LocalReply& reply) {
  auto data = reply.find("data");
  if (data != reply.end() && data->is_object()) {
    auto w = data->find("wifi");
    if (w != data->end()) return to_json_text(*w);
  }
  return "null";
}

std::string reply_text(const LocalReply& reply) {
  try {
    return reply.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (...) {
    return {};
  }
}

std::optional<std::string> header(const platform::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); })) {
      return v;
    }
  }
  return std::nullopt;
}

// Only the application's own pages may use the local services: they start the Tournament Wi-Fi,
// approve judges and write files. The sender document decides; an Origin header can only refuse,
// since a no-cors request from another page may carry none.
bool sender_allowed(const LocalRequestJob& job, const LocalHandlers& handlers) {
  if (auto origin = header(job.request.headers, "Origin"); origin && *origin != kAppOrigin) {
    return false;
  }
  return handlers.is_app_document && handlers.is_app_document(job.request.document_url);
}

}  // namespace

platform::SchemeResponse json_response(std::uint16_t status, std::string body) {
  return platform::SchemeResponse{status,
                                  {{"Content-Type", "application/json"},
                                   {"Access-Control-Allow-Origin", "*"},
                                   {"Cache-Control", "no-store"}},
                                  std::move(body)};
}

platform::SchemeResponse window_services_response(std::uint16_t status, const Json& reply) {
  return json_response(status, reply_text(reply));
}

platform::SchemeResponse preflight_response() {
  return platform::SchemeResponse{204,
                                  {{"Access-Control-Allow-Origin", "*"},
                                   {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                                   {"Access-Control-Allow-Headers", "Content-Type"}},
                                  {}};
}

std::optional<std::string> request_path(std::string_view uri) {
  std::size_t start = 0;
  if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    start = uri.find_first_of("/?#", scheme_end + 3);
    if (start == std::string_view::npos) return std::nullopt;
  }
  std::size_t end = uri.find_first_of("?#", start);
  std::string_view path = uri.substr(start, end == std::string_view::npos ? uri.npos : end - start);
  if (path.empty() || path.front() != '/') return std::nullopt;
  return std::string(path);
}

std::string loggable_command(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (std::size_t i = 0; i < command.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(command[i]);
    // C1 controls arrive as UTF-8 0xC2 0x80..0x9F; terminals act on them too.
    bool c1 = c == 0xC2 && i + 1 < command.size() &&
              static_cast<unsigned char>(command[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(command[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      unsigned code = c1 ? static_cast<unsigned char>(command[++i]) : c;
      switch (code) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", code);
          out += buf;
        }
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void handle_local_request(LocalRequestJob job, const LocalHandlers& handlers) {
  const auto& req = job.request;
  const std::optional<std::string> path = request_path(req.uri);
  const bool post = req.method == "POST";
  const bool window_route = post && path && (*path == "/window" || *path == "/save-asset");

  if (req.method == "OPTIONS") {
    job.respond(preflight_response());
    return;
  }
  if (!sender_allowed(job, handlers)) {
    job.respond(window_route ? window_services_response(404, Json(nullptr)) : json_response(404, {}));
    return;
  }

  if (window_route) {
    if (req.body.size() > kWindowBodyLimit) {
      job.respond(window_services_response(404, Json(nullptr)));
      return;
    }
    Json body = parse_json_strict(req.body).value_or(Json(nullptr));
    LocalReply reply = handlers.window_services(job.app, job.webview_label, *path, body);
    handlers.diagnostic("window_services" + *path + ": " + loggable_command(window_logged_command(body)) +
                        " -> ok=" + ok_text(reply));
    job.respond(window_services_response(200, reply));
    return;
  }

  const bool judges = post && path == "/judges" && req.body.size() <= kJudgesBodyLimit;
  const bool wifi = post && path == "/wifi" && req.body.size() <= kWifiBodyLimit;
  if (judges || wifi) {
    // One reading serves both: the logged command is taken before the handler may take the value over.
    std::optional<Json> value = parse_json_strict(req.body);
    const std::string command = value ? command_of(*value) : std::string();
    LocalReply reply = judges ? handlers.judges(req.body, std::move(value)) : handlers.wifi(req.body, std::move(value));
    if (wifi || !command.empty()) {
      handlers.diagnostic("local_network" + *path + ": " + loggable_command(command) +
                          " -> ok=" + ok_text(reply) + " wifi=" + wifi_text(reply));
    }
    job.respond(json_response(200, reply_text(reply)));
    return;
  }

  job.respond(json_response(404, {}));
}

const LocalHandlers& default_local_handlers() {
  static const LocalHandlers handlers{
      [](const platform::AppHandle& app, const std::string& label, std::string_view path,
         const Json& body) {
        services::WindowServicesDeps deps{
            [](std::string_view key) {
              return config::find_page_file(config::embedded_page_source(), key);
            },
            [app]() -> void* { return main_window(app).value_or(nullptr); },
            services::save_with_dialog,
            services::write_file_replacing,
        };
        return services::handle_window_services(app, label, path, body, deps);
      },
      [](std::string_view, std::optional<Json> value) { return local_network::handle_wifi_value(std::move(value)); },
      [](std::string_view, std::optional<Json> value) { return local_network::handle_judges_value(std::move(value)); },
      write_stderr_line,
      [](const std::string& document) { return is_app_document(document); },
  };
  return handlers;
}

void serve_local_scheme(const platform::AppHandle& app, platform::SchemeRequest request,
                        platform::SchemeResponder respond) {
  auto job = std::make_shared<LocalRequestJob>(
      LocalRequestJob{app, request.webview_label, std::move(request), std::move(respond)});
  bool started = spawn_detached({}, [job] { handle_local_request(std::move(*job)); });
  if (!started) job->respond(json_response(503, {}));
}

}  // namespace varnock::app
