/*
 * Assembles the fixed shell configuration from the build's page table and compiled-in constants,
 * and answers page requests from it. build_configuration fills the identity, the single main
 * window, the security policy, bundle paths and the permission tables. serve_page strips the query
 * and fragment from a request path. get_page_file then tries the lookup keys in order,
 * decompresses the first hit, picks a content type and, for HTML, amends the policy with the
 * table's script hashes.
 */
#include "config/configuration.h"

#include "update_settings.h"

namespace varnock::config {

// A broken constant version stops the build rather than the start-up.
static_assert(parse_semver(build_settings::kVersion).has_value());
// constinit gives this view its value before any dynamic initializer runs. build_configuration
// dereferences its parse unchecked, and the static_assert above makes that parse succeed.
constinit const std::string_view kVersionText = build_settings::kVersion;

namespace {

constexpr std::string_view kAppOrigin = "varnock-app://localhost/";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

}  // namespace

WindowSettings main_window_settings() {
  WindowSettings w;
  w.label = "main";
  w.page = "index.html";
  w.title = std::string(kProductName);
  w.create_at_startup = false;
  w.width = 1280;
  w.height = 820;
  w.center = true;
  w.min_width = 1080;
  w.min_height = 700;
  return w;
}

ShellConfiguration build_configuration(PageSource page_files) {
  ShellConfiguration c;
  c.identity.product_name = std::string(kProductName);
  c.identity.executable_name = std::string(kExecutableName);
  c.identity.identifier = std::string(kIdentifier);
  c.windows.push_back(main_window_settings());
  c.security = build_security_settings(page_files.backend_origin);
  c.bundle.icon_paths = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                         "icons/icon.ico"};
  c.bundle.page_build_folder = std::string(page_files.build_folder);
  // An icon that is not a PNG is left out: the windows then get the system's default icon.
  if (page_files.window_icon_png.substr(0, kPngSignature.size()) == kPngSignature) {
    c.default_window_icon_png = std::string(page_files.window_icon_png);
  }
  c.page_files = page_files;
  c.identity.version = *parse_semver(kVersionText);
  c.identity.authors = "Zabrio";
  c.identity.description = "Varnock Engine UI: a thin desktop shell around the engine-drawn Varnock";
  c.identity.package_name = "varnock-engine-ui";
  c.command_permissions = command_permission_manifest();
  c.command_grants = command_grants();
  return c;
}

std::string app_page_url(std::string_view page) {
  // Only one leading slash is dropped, so that the origin's own trailing slash is not doubled:
  // "/index.html" and "index.html" give the same address.
  if (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return std::string(kAppOrigin) + std::string(page);
}

Result<ServedPageFile> get_page_file(const ShellConfiguration& config, std::string_view request_path) {
  const PageSource& source = config.page_files;
  // Keys are tried in page_lookup_keys order: "/settings" tries "/settings", "/settings.html",
  // "/settings/index.html" and last "/index.html". So a miss falls back to the main document
  // unless that is absent or its stream is damaged.
  for (const std::string& candidate : page_lookup_keys(request_path)) {
    std::optional<std::string> bytes = find_page_file(source, candidate);
    if (!bytes) continue;
    ServedPageFile served;
    // The type comes from the requested path and the bytes, not from the key that matched.
    served.content_type = page_content_type(request_path, *bytes);
    // The policy follows the matched key, so an index.html fallback carries it too.
    if (candidate.size() >= 5 && candidate.substr(candidate.size() - 5) == ".html") {
      served.content_security_policy = amend_policy(config.security.content_security_policy, source.script_hashes,
                                                    document_script_hashes(source, candidate));
    }
    served.bytes = std::move(*bytes);
    return served;
  }
  return fail("asset not found: " + std::string(request_path));
}

platform::PageResponse serve_page(const ShellConfiguration& config, std::string_view request_path) {
  std::size_t cut = request_path.find_first_of("?#");
  // Cutting at the first '?' or '#' makes "/index.html?x=1#top" look up "/index.html".
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  platform::PageResponse response;
  Result<ServedPageFile> served = get_page_file(config, request_path);
  if (!served) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = served.error();
    response.headers = {{"Content-Type", response.content_type}};
    return response;
  }
  response.content_type = served->content_type;
  response.body = std::move(served->bytes);
  response.headers = {{"Content-Type", response.content_type}};
  if (served->content_security_policy) {
    response.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
  }
  return response;
}

}  // namespace varnock::config
