#pragma once
// Which page commands each window may call: the application's own permission manifest, the grants
// resolved from it at build time, and the check the command bridge runs before any routing.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_framework.h"

namespace varnock::config {

// The framework's own window commands the page may call; the bridge answers them itself.
inline constexpr std::string_view kStartDragCommand = "window.start_drag";
inline constexpr std::string_view kToggleMaximizeCommand = "window.toggle_maximize";

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

enum class DocumentOrigin { Local, Remote };

struct CommandGrant {
  std::string command;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  DocumentOrigin origin = DocumentOrigin::Local;
};

// The six permissions of the application's own manifest, in identifier order.
const std::vector<CommandPermission>& command_permission_manifest();

// The resolved grants: the three shell commands and the two window commands.
const std::vector<CommandGrant>& command_grants();

// "main" matches only "main"; a pattern ending in "*" matches every label with the part before it
// as a prefix. Case-sensitive.
bool label_matches(std::string_view pattern, std::string_view label);

// A document the shell serves itself: under "<scheme>://<host>/".
bool is_shell_document(std::string_view document_url, std::string_view app_scheme, std::string_view app_host);

// Empty when the call may proceed, else "Command <name> not allowed by ACL".
std::optional<std::string> check_command(const std::vector<CommandGrant>& grants,
                                         const platform::CommandCall& call, std::string_view app_scheme,
                                         std::string_view app_host);

// The check in the form the framework takes (platform::AppContext::check_command).
std::function<std::optional<std::string>(const platform::CommandCall&)> command_check(
    std::string app_scheme = "varnock-app", std::string app_host = "localhost");

}  // namespace varnock::config
