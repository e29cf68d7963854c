// What the embedded pages (the shell's own and the test page) must agree on with the shell: the
// document's meta policy against the served policy, the runtime configuration's backend, the
// build identity file.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "support/fixture_page.h"

namespace varnock::config {
namespace {

using Policy = std::map<std::string, std::vector<std::string>>;

// Splits the text at each ';' into directives, then each directive at single spaces. The first
// word is the directive's name and the rest are its sources, in order. Empty pieces are dropped,
// and a repeated name keeps only its last occurrence. Example: "a x  y; b z" gives {a: [x, y], b:
// [z]}.
Policy parse_policy(const std::string& text) {
  Policy out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> words;
    std::string word;
    // The appended space ends the last word, so no separate step is needed after the loop.
    for (char c : text.substr(start, end - start) + " ") {
      if (c == ' ') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    if (!words.empty()) out[words[0]] = std::vector<std::string>(words.begin() + 1, words.end());
    // For the last piece, end is text.size(), so start moves one past the end and the loop stops.
    start = end + 1;
  }
  return out;
}

// Returns the content of the first meta element that matches, or an empty string when there is
// none. The empty string then parses as an empty policy.
std::string meta_policy(const std::string& html) {
  std::smatch m;
  // The pattern needs exactly this attribute order and spacing, so the same element written
  // differently is not found.
  static const std::regex meta(R"re(<meta http-equiv="Content-Security-Policy" content="([^"]*)">)re");
  return std::regex_search(html, m, meta) ? m[1].str() : std::string();
}

struct PageCase {
  const char* name;
  const PageSource& (*source)();
};

class EmbeddedPage : public ::testing::TestWithParam<PageCase> {
 protected:
  // The member initializer runs for each test, building the configuration from the parameter's own
  // page source.
  ShellConfiguration config = build_configuration(GetParam().source());
};

TEST_P(EmbeddedPage, MetaPolicyIsTheServedOneWithTheDocumentsExtras) {
  auto doc = get_page_file(config, "/");
  ASSERT_TRUE(doc.ok());
  Policy meta = parse_policy(meta_policy(doc->bytes));
  Policy expected = parse_policy(config.security.content_security_policy);
  expected.erase("frame-ancestors");  // ignored in a meta element
  // The meta policy is expected to be the served one with blob: and sfsymbol: inserted after the
  // first two img-src sources, and ravaradidira: inserted after the first two connect-src sources.
  // Both lists must already hold at least two entries for begin() + 2 to be valid.
  expected["img-src"].insert(expected["img-src"].begin() + 2, {"blob:", "sfsymbol:"});
  expected["connect-src"].insert(expected["connect-src"].begin() + 2, "ravaradidira:");
  EXPECT_EQ(meta, expected);
}

TEST_P(EmbeddedPage, DocumentHasNoInlineScriptAndLoadsTheConfigurationFirst) {
  std::string html = get_page_file(config, "/index.html")->bytes;
  // The body pattern [^<]* never spans a '<', so a script whose body holds one does not match at
  // all.
  std::regex script(R"re(<script\b([^>]*)>([^<]*)</script>)re");
  std::vector<std::string> sources;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[2].str(), "") << "inline script in the document";
    std::smatch src;
    std::string attrs = (*it)[1].str();
    ASSERT_TRUE(std::regex_search(attrs, src, std::regex(R"re(src="([^"]+)")re")));
    sources.push_back(src[1].str());
  }
  // At least two external scripts are needed: the runtime configuration, which must come first,
  // and at least one more.
  ASSERT_GE(sources.size(), 2u);
  EXPECT_EQ(sources[0], "/runtime-config.js");
  for (const auto& s : sources) {
    SCOPED_TRACE(s);
    auto served = get_page_file(config, s);
    ASSERT_TRUE(served.ok());
    // Takes the last three characters of the normalised key, so every script must be a table file
    // ending in ".js".
    EXPECT_EQ(page_key_for_path(s).substr(page_key_for_path(s).size() - 3), ".js");
    EXPECT_NE(find_page_entry(config.page_files, page_key_for_path(s)), nullptr) << "script is not a page file";
  }
}

TEST_P(EmbeddedPage, RuntimeConfigurationNamesThePolicysBackend) {
  std::string js = get_page_file(config, "/runtime-config.js")->bytes;
  EXPECT_NE(js.find("__VARNOCK_WEB_CONFIG__"), std::string::npos);
  // The origin embedded in the page table must appear quoted in the runtime configuration, and
  // preceded by a space in the served policy.
  EXPECT_NE(js.find("ostrelUrl: '" + std::string(config.page_files.backend_origin) + "'"), std::string::npos);
  // Any '@' left over is an @NAME@ placeholder that the build did not replace.
  EXPECT_EQ(js.find('@'), std::string::npos) << "a build value was left unfilled";
  EXPECT_NE(config.security.content_security_policy.find(" " + std::string(config.page_files.backend_origin)),
            std::string::npos);
}

TEST_P(EmbeddedPage, BuildIdentityAndScriptHashCount) {
  auto version = get_page_file(config, "/engine-ui-version.json");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->bytes, R"({"product":"Varnock","version":"0.1.48"})");
  EXPECT_EQ(version->content_type, "application/json");
  std::size_t scripts = 0;
  // Adding the bool counts one for each key ending in ".js", and each such file must have exactly
  // one hash.
  for (const auto& f : config.page_files.files) scripts += f.key.ends_with(".js");
  EXPECT_EQ(config.page_files.script_hashes.size(), scripts);
}

// The name generator gives test names such as
// Pages/EmbeddedPage.MetaPolicyIsTheServedOneWithTheDocumentsExtras/shell.
INSTANTIATE_TEST_SUITE_P(Pages, EmbeddedPage,
                         ::testing::Values(PageCase{"shell", &embedded_page_source},
                                           PageCase{"fixture", &testing::fixture_page_source}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnock::config
