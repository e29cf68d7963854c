#pragma once
// The "judges" route: the page's way to the judge side of the Tournament Wi-Fi. The Wi-Fi service
// reads the body bytes and hands the parsed value here; every outcome is a reply.
#include <string>

#include "base/json.h"
#include "services/local_reply.h"

namespace varnock::judge_listener {

inline constexpr const char* kJudgesUnreadable = "The Judge listener request could not be read.";

// Takes the body over: a snapshot moves into the registry rather than being copied.
LocalReply handle_judges_body(Json body);

}  // namespace varnock::judge_listener
