#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/app_framework.h"

namespace varnock::app {

// The page command router: answers false for a name it does not know (the framework then answers
// "Command {name} not found"); otherwise answers the call exactly once through `respond`.
bool invoke_router(const platform::AppHandle& app, platform::CommandCall call,
                   platform::CommandResponder respond);

// Argument reading shared by the commands; each failure is the refusal text the page receives.
// A bytes payload is a JSON binary value.
Result<std::string, std::string> read_text_arg(Json& args, std::string_view command, std::string_view name);
Result<std::optional<std::string>, std::string> read_optional_text_arg(Json& args, std::string_view command,
                                                                       std::string_view name);
Result<Json, std::string> read_any_arg(const Json& args, std::string_view command, std::string_view name);

}  // namespace varnock::app
