/*
 * Builds the JSON envelope of local replies; error_reply copies its view into a string,
 * error_reply_owned moves its text in.
 */
#include "services/local_reply.h"

namespace varnock {

LocalReply ok_reply(Json data) { return Json{{"ok", true}, {"data", std::move(data)}}; }

LocalReply error_reply(std::string_view text) {
  return Json{{"ok", false}, {"error", std::string(text)}};
}

LocalReply error_reply_owned(std::string text) {
  return Json{{"ok", false}, {"error", std::move(text)}};
}

}  // namespace varnock
