// Paths named by a downloaded archive and its manifest: nothing may escape the staging folder.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "updater/catalog.h"
#include "updater/staging.h"

namespace up = varnock::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  const bool relative = up::is_relative_update_path(path);
  const bool safe = up::is_safe_archive_path(path);
  // A safe archive path is a relative update path with more rules on top.
  if (safe) FUZZ_CHECK(relative);
  if (relative) {
    FUZZ_CHECK(!path.empty() && path.front() != '/' && path.find('\\') == std::string_view::npos);
    FUZZ_CHECK(path.find('\0') == std::string_view::npos);
    // No segment may climb out or stay in place.
    std::size_t from = 0;
    for (;;) {
      const auto cut = path.find('/', from);
      const auto segment = path.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
      FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
      if (cut == std::string_view::npos) break;
      from = cut + 1;
    }
  }
  (void)up::is_valid_archive_name(path);
  (void)up::is_lower_hex_digest(path);
  std::map<std::string, std::string> payload{{std::string(path), std::string(64, 'a')}};
  if (up::check_manifest_entries(payload)) FUZZ_CHECK(relative);
  return 0;
}
