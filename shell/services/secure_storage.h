#pragma once
// The secure session store behind the "ostrel_session" page command: one session text spread over
// numbered credentials of the current user.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace varnock::services {

inline constexpr int kSessionSlots = 27;
inline constexpr std::size_t kMaxSessionBytes = 65'536;
inline constexpr std::size_t kSessionPieceBytes = 2'560;
inline constexpr std::string_view kSessionUserName = "ostrel-session";

using SessionAnswer = Result<std::optional<std::string>, std::string>;

// "app.zabrio.varnock.engine/ostrel-session/<slot>".
std::string credential_target_name(int slot);

// One whole call: switch, checks, dispatch. "get" answers the text or none; "set" and "clear" none.
SessionAnswer run_secure_storage_op(std::string_view op, const std::optional<std::string>& value);

// The command body: runs one call as a blocking job of its own and awaits it.
SessionAnswer ostrel_session(std::string op, std::optional<std::string> value);

// At start: the line that tells the organizer no keyring will keep the signed-in session (no Secret
// Service runs on the session bus, nor can one be started), or none. Waits for the keyring's answer.
std::optional<std::string> secure_storage_start_warning();

// The stored form, for tests: the header of the piece count followed by the text, cut in pieces.
std::size_t session_piece_count(std::size_t text_bytes);

}  // namespace varnock::services
