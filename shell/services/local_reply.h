#pragma once
// The Service reply every local route answers with: {"ok":true,"data":...} or {"ok":false,"error":...}.
#include <string>
#include <string_view>

#include "base/json.h"

namespace varnock {

using LocalReply = Json;

LocalReply ok_reply(Json data);
// A failed reply around a fixed text.
LocalReply error_reply(std::string_view text);
// A failed reply that takes over a text built at run time.
LocalReply error_reply_owned(std::string text);

}  // namespace varnock
