#pragma once
// Fixed limits of the judge side.
#include <chrono>
#include <cstddef>

namespace varnock::judge_listener {

inline constexpr int kJudgeProtocolVersion = 9;
// Request items waiting for the page; disconnect items are not counted against it.
inline constexpr std::size_t kJudgeInboxLimit = 256;
// The same requests by their text: a few judges sending large requests while the page is not
// draining cannot take the shell's memory. Disconnect items are counted but never refused.
inline constexpr std::size_t kJudgeInboxMaxBytes = 4 * 1'024 * 1'024;
// A connection whose requests are dropped leaves at most one line per this period, with the count.
inline constexpr std::chrono::seconds kDroppedNoteInterval{1};

}  // namespace varnock::judge_listener
