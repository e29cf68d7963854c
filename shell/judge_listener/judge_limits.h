#pragma once
// Fixed limits of the judge side.
#include <cstddef>

namespace varnock::judge_listener {

inline constexpr int kJudgeProtocolVersion = 9;
// Request items waiting for the page; disconnect items are not counted against it.
inline constexpr std::size_t kJudgeInboxLimit = 256;

}  // namespace varnock::judge_listener
