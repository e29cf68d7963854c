// The file name the page suggests for a CSV export, offered in the save dialog.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_check.h"
#include "services/csv_save.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view suggested(reinterpret_cast<const char*>(data), size);
  const std::string name = varnock::services::csv_file_name(suggested);

  // A plain file name: no folders, no drive letters, no control characters, never "." or "..".
  FUZZ_CHECK(!name.empty() && name != "." && name != "..");
  FUZZ_CHECK(name.find_first_of("/\\:") == std::string::npos);
  for (unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  FUZZ_CHECK(varnock::utf8_replace_invalid(name) == name);
  FUZZ_CHECK(name.size() >= 4);
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  FUZZ_CHECK(tail == ".csv");
  return 0;
}
