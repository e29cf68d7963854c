#pragma once
// Fixed limits of the judge side.
#include <cstddef>

namespace varnock::judge_listener {

inline constexpr int kJudgeProtocolVersion = 9;
// Request items waiting for the page; disconnect items are not counted against it.
inline constexpr std::size_t kJudgeInboxLimit = 256;
// Largest message the secure channel can seal; a longer one ends the connection.
inline constexpr std::size_t kJudgeMessageLimit = 262'144;

}  // namespace varnock::judge_listener
