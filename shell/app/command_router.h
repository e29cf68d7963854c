#pragma once
#include "platform/app_framework.h"

namespace varnock::app {

// The page command router: answers false for a name it does not know (the framework then answers
// "Command {name} not found"); otherwise answers the call exactly once through `respond`.
bool invoke_router(const platform::AppHandle& app, platform::CommandCall call,
                   platform::CommandResponder respond);

}  // namespace varnock::app
