#pragma once
// The "save_csv" page command: a CSV text saved where the organizer chooses.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/app_framework.h"

namespace varnock::services {

inline constexpr std::size_t kMaxCsvBytes = 33'554'432;
inline constexpr std::size_t kMaxCsvNameChars = 180;
// The longest file name (in bytes) the file systems of this platform take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The file name offered in the dialog, made from the page's suggestion.
std::string csv_file_name(std::string_view suggested);

// Blocking part: asks for the path and writes the text. true written, false cancelled.
Result<bool, std::string> save_csv_blocking(void* owner, const std::string& file_name, std::string text);

// The command body: size check, file name, owner lookup, then the blocking job on a thread of its
// own, awaited. Runs on a worker, never on the event-loop thread.
Result<bool, std::string> save_csv(const platform::AppHandle& app, std::string_view filename, std::string text);

}  // namespace varnock::services
