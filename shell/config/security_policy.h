#pragma once
// The content security policy every served HTML document carries, and the switches beside it.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::config {

// The origin of the local service scheme as the Linux webview reaches it.
inline constexpr std::string_view kLocalServiceOrigin = "ravaradidira://localhost";

// Run before any page script in every document of every window when `freeze_object_prototype` is on.
inline constexpr std::string_view kFreezePrototypeScript = "Object.freeze(Object.prototype);";

struct SecuritySettings {
  std::string content_security_policy;
  bool dev_policy = false;               // no separate policy for development builds
  bool freeze_object_prototype = true;
  bool amend_served_policy = true;       // add hashes and nonce sources to every directive
  bool serve_user_files = false;         // no asset scheme onto the user's disk
  std::vector<std::string> user_file_scope;
  bool isolate_command_bridge = false;
  bool expose_framework_global = false;
};

// The policy text for a backend origin: ten directives joined by "; ".
std::string build_content_security_policy(std::string_view backend_origin);

SecuritySettings build_security_settings(std::string_view backend_origin);

// The policy as served with a document: `script_hashes` (global, then the document's own) are added
// to "script-src" after "'self'".
std::string amend_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                         std::span<const std::string_view> document_hashes = {});

}  // namespace varnock::config
