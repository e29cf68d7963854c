// Request paths under the application's own scheme, looked up in the embedded page.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/configuration.h"
#include "config/page_files.h"
#include "fuzz_check.h"

namespace cfg = varnock::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const cfg::ShellConfiguration config = cfg::build_configuration(cfg::embedded_page_source());
  std::string_view path(reinterpret_cast<const char*>(data), size);

  const std::string key = cfg::page_key_for_path(path);
  // Keys are table keys: no empty or "." parts, no back slashes.
  FUZZ_CHECK(key.find('\\') == std::string::npos);
  FUZZ_CHECK(key.find("//") == std::string::npos);
  FUZZ_CHECK(key.find("/./") == std::string::npos);
  for (const auto& lookup : cfg::page_lookup_keys(path)) (void)cfg::find_page_entry(config.page_files, lookup);

  auto served = cfg::get_page_file(config, path);
  if (served) {
    FUZZ_CHECK(!served->content_type.empty());
    (void)cfg::page_content_type(path, served->bytes);
  }
  (void)cfg::serve_page(config, path);
  return 0;
}
