#pragma once
// The "window" and "save-asset" routes: a page controls its own window and saves the bundled
// club-website plugin archive.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/app_framework.h"
#include "services/file_save.h"
#include "services/local_reply.h"

namespace varnock::services {

inline constexpr std::string_view kPluginAssetName = "OstrelClubOperationsPlugin.zip";
inline constexpr std::string_view kPluginProposedName = "ostrel-club-operations.zip";

// What the services reach besides the requesting window; the shell passes the real ones, tests
// pass fixtures.
struct WindowServicesDeps {
  // Exact lookup of an embedded page file: decompressed bytes, or none.
  std::function<std::optional<std::string>(std::string_view key)> page_file;
  // Native handle of the window "main", or null.
  std::function<void*()> main_window;
  std::function<SaveDialogOutcome(void* owner, const std::string& proposed_name)> save_dialog;
  // Writes the whole file safely; the error is the description of what failed.
  std::function<Status(const std::filesystem::path&, std::string_view bytes)> write_file;
};

// `path` is "/window" or "/save-asset"; `body` is the request body read as JSON (null when it
// was not JSON). Runs on the request's own thread.
LocalReply handle_window_services(const platform::AppHandle& app, const std::string& webview_label,
                                  std::string_view path, const Json& body,
                                  const WindowServicesDeps& deps);

// The last component of a chosen path, as the reply's "name".
std::string saved_file_name(const std::filesystem::path& path);

}  // namespace varnock::services
