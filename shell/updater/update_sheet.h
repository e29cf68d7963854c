#pragma once
// The update sheet in the page: the scripts the updater runs in the main window (the sheet event, the
// ready probe, the work gate, a button press) and the test for open display windows.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "platform/app_framework.h"

namespace varnock::updater {

inline constexpr std::string_view kSheetEvent = "varnock-shell-update";
inline constexpr std::string_view kDisplayWindowPrefix = "display-";

namespace sheet {
struct Available {
  std::string version, notes;
  std::optional<std::string> note;
};
struct CannotUpdate {
  std::string version, reason;
};
struct Progress {
  std::string text;
};
struct Failed {
  std::string message;
};
struct Close {};
}  // namespace sheet

using UpdateSheet = std::variant<sheet::Available, sheet::CannotUpdate, sheet::Progress, sheet::Failed, sheet::Close>;

struct SheetButton {
  std::string verb, label;
};

// The event detail: "body", "buttons", "host", "nonce", "note", "state", "title", "token"; the page
// sends the sheet's token back with the answer to it.
Json update_sheet_event(const UpdateSheet& sheet, std::string_view nonce, std::string_view token);
Json sheet_buttons_json(const std::vector<SheetButton>& buttons);
std::string build_update_sheet_script(const UpdateSheet& sheet, std::string_view nonce, std::string_view token);
// Shows the sheet in the window "main"; failures only reach the log.
void tell_page_update_state(const platform::AppHandle& app, const UpdateSheet& sheet, std::string_view nonce,
                            std::string_view token);

std::string update_ready_probe_script(std::string_view nonce);
// Asks the page's gate; its answer carries `token`, the name of this one request.
std::string update_gate_script(std::string_view nonce, std::string_view token);
// Presses the first sheet button whose trimmed text is `label`.
std::string click_sheet_button_script(std::string_view label);

bool any_display_window_open(const std::vector<platform::WindowPtr>& windows);

}  // namespace varnock::updater
