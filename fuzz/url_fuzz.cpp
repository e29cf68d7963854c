// Address parsing: navigation policy, update answers and the transport setting all read addresses
// the page or a server chose.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_check.h"

using varnock::Url;

namespace {

void check_serialisation_is_stable(const Url& url) {
  // Parsing a serialisation gives that serialisation again.
  const std::string href = url.href();
  auto again = Url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = Url::parse(text)) check_serialisation_is_stable(*url);
  static const auto base = Url::parse("https://api.varnock.invalid/events/7/index.html?x=1#top");
  if (auto url = Url::parse(text, &*base)) check_serialisation_is_stable(*url);
  static const auto opaque_base = Url::parse("varnock-app:opaque");
  (void)Url::parse(text, &*opaque_base);

  const std::string clean = varnock::utf8_replace_invalid(text);
  FUZZ_CHECK(varnock::utf8_replace_invalid(clean) == clean);
  for (const auto& [name, value] : varnock::parse_form_urlencoded(text)) {
    FUZZ_CHECK(varnock::utf8_replace_invalid(name) == name);
    FUZZ_CHECK(varnock::utf8_replace_invalid(value) == value);
  }
  FUZZ_CHECK(varnock::percent_decode(text).size() <= text.size());
  return 0;
}
