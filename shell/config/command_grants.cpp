/*
 * Builds the command manifest and grants once each, as function-local statics, and checks page
 * calls against the grants. command_check captures the app's scheme and host and runs
 * check_command over command_grants for each call. A call passes when some grant names its
 * command, the grant's origin agrees with whether the calling document lies under the app's own
 * address, and one of its window patterns matches the window label; anything else gets the denial
 * text.
 */
#include "config/command_grants.h"

namespace varnock::config {

const std::vector<CommandPermission>& command_permission_manifest() {
  static const std::vector<CommandPermission> manifest{
      {"allow-ostrel-session", {"ostrel_session"}, {}},
      {"allow-save-csv", {"save_csv"}, {}},
      {"allow-shell-menu", {"shell_menu"}, {}},
      {"deny-ostrel-session", {}, {"ostrel_session"}},
      {"deny-save-csv", {}, {"save_csv"}},
      {"deny-shell-menu", {}, {"shell_menu"}},
  };
  return manifest;
}

const std::vector<CommandGrant>& command_grants() {
  static const std::vector<CommandGrant> grants = [] {
    // "display-*" admits every label starting "display-", such as "display-2"; "main" admits only
    // "main".
    const std::vector<std::string> windows{"display-*", "main"};
    std::vector<CommandGrant> g;
    for (const char* command : {"ostrel_session", "save_csv", "shell_menu"}) {
      g.push_back({command, windows, {}, DocumentOrigin::Local});
    }
    // The two framework window commands get the same windows and Local origin as the shell
    // commands.
    g.push_back({std::string(kStartDragCommand), windows, {}, DocumentOrigin::Local});
    g.push_back({std::string(kToggleMaximizeCommand), windows, {}, DocumentOrigin::Local});
    return g;
  }();
  return grants;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    // Only a trailing "*" is a wildcard: "*" alone matches any label, and "display-*" against
    // "display-2" compares "display-" with the first eight characters.
    return label.substr(0, pattern.size()) == pattern;
  }
  return pattern == label;
}

bool is_shell_document(std::string_view document_url, std::string_view app_scheme, std::string_view app_host) {
  // The webview reports addresses serialised, so any other spelling (port, user info, another
  // host) is another origin.
  const std::string prefix = std::string(app_scheme) + "://" + std::string(app_host) + "/";
  return document_url.substr(0, prefix.size()) == prefix;
}

std::optional<std::string> check_command(const std::vector<CommandGrant>& grants,
                                         const platform::CommandCall& call, std::string_view app_scheme,
                                         std::string_view app_host) {
  const bool local = is_shell_document(call.document_url, app_scheme, app_host);
  for (const CommandGrant& grant : grants) {
    if (grant.command != call.name) continue;
    // Every grant here is Local, so a call from any other document finds no grant and is refused.
    if ((grant.origin == DocumentOrigin::Local) != local) continue;
    for (const std::string& pattern : grant.window_patterns) {
      if (label_matches(pattern, call.window_label)) return std::nullopt;
    }
  }
  // Reached when no grant matched, including for an unknown command name.
  return "Command " + call.name + " not allowed by ACL";
}

std::function<std::optional<std::string>(const platform::CommandCall&)> command_check(std::string app_scheme,
                                                                                      std::string app_host) {
  return [scheme = std::move(app_scheme), host = std::move(app_host)](const platform::CommandCall& call) {
    return check_command(command_grants(), call, scheme, host);
  };
}

}  // namespace varnock::config
