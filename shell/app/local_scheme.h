#pragma once
#include "platform/app_framework.h"

namespace varnock::app {

// The "ravaradidira" scheme handler: moves the request to a thread of its own and returns at once.
void serve_local_scheme(const platform::AppHandle& app, platform::SchemeRequest request,
                        platform::SchemeResponder respond);

}  // namespace varnock::app
