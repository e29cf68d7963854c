#pragma once
// How the judge side reads the text members of device requests and route bodies. The callbacks a
// device connection makes (join, judge requests, end) are JudgeListener's, in judge_connection.cpp.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace varnock::judge_listener {

// Trimmed of Unicode White_Space at both ends, then cut to `limit` characters (scalar values).
// Absent, not a string, or a value that is not an object: the empty text.
std::string required_string_field(const Json& value, std::string_view name, std::size_t limit);
// The same; absent, not a string, or empty after trimming: none.
std::optional<std::string> optional_string_field(const Json& value, std::string_view name,
                                                 std::size_t limit);

}  // namespace varnock::judge_listener
