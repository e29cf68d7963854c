// Serving the embedded test page (tests/fixtures/page) through the configuration.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/brotli.h"
#include "config/configuration.h"
#include "support/fixture_page.h"

namespace varnock::config {
namespace {

// Each search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// A file of the test page as the build embeds it: with the backend values filled in.
std::string fixture_file(const std::string& relative) {
  // VARNOCK_SOURCE_DIR is a compile-time definition. If the file is missing, its name is reported
  // and an empty string is returned.
  std::ifstream in(std::string(VARNOCK_SOURCE_DIR) + "/tests/fixtures/page/" + relative, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << relative;
  std::ostringstream s;
  s << in.rdbuf();
  // The placeholders are filled with the same values the fixture source was built with, so these
  // bytes can be compared with what is served.
  return replace_all(replace_all(s.str(), "@VARNOCK_BACKEND_ORIGIN@", testing::kFixtureBackendOrigin),
                     "@VARNOCK_BACKEND_PUBLISHABLE_KEY@", "fixture-publishable-key");
}

// Builds a policy hash source: "'sha256-", then the 44-character base64 encoding of the 32-byte
// digest, then "'". That makes 53 characters in all.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // 44 characters plus the terminating NUL that EVP_EncodeBlock writes. Zero-filling the buffer
  // adds nothing beyond that.
  unsigned char b64[45] = {};
  EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

class PageFilesTest : public ::testing::Test {
 protected:
  // Each test gets its own configuration built from the fixture source.
  ShellConfiguration config = build_configuration(testing::fixture_page_source());
};

struct LookupCase {
  const char* path;
  const char* served_file;  // fixture file whose bytes answer
  const char* content_type;
};

TEST_F(PageFilesTest, RequestPathsResolveToTheirFiles) {
  // Each case lists a request path, the fixture file whose bytes must answer it, and the expected
  // type. Fallbacks serve index.html's bytes but keep the type of the requested path's extension.
  // So "/no-such-file.js" gets the document typed text/javascript, and
  // "/../engine-ui-version.json" gets it typed application/json.
  const LookupCase cases[] = {
      // the origin's root
      {"", "index.html", "text/html"},
      {"/", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      // exact files, content type by signature or extension
      {"/assets/varnock_engine-C3emxezO.wasm", "assets/varnock_engine-C3emxezO.wasm", "application/wasm"},
      {"/OstrelClubOperationsPlugin.zip", "OstrelClubOperationsPlugin.zip", "application/zip"},
      {"/assets/index-B7WGpl6_.css", "assets/index-B7WGpl6_.css", "text/css"},
      {"/assets/index-B9dNlKnM.js", "assets/index-B9dNlKnM.js", "text/javascript"},
      {"/engine-ui-version.json", "engine-ui-version.json", "application/json"},
      // percent-decoding, back slashes, doubled slashes and "." components
      {"/assets/read%20me.txt", "assets/read me.txt", "text/plain"},
      {"\\assets\\index-B7WGpl6_.css", "assets/index-B7WGpl6_.css", "text/css"},
      {"/assets%5Cindex-B7WGpl6_.css", "assets/index-B7WGpl6_.css", "text/css"},
      {"/assets%2Findex-B7WGpl6_.css", "assets/index-B7WGpl6_.css", "text/css"},
      {"//assets/./index-B7WGpl6_.css", "assets/index-B7WGpl6_.css", "text/css"},
      {"%2Fengine-ui-version.json", "engine-ui-version.json", "application/json"},
      // folder and ".html" fallbacks; one trailing slash is dropped
      {"/help", "help/index.html", "text/html"},
      {"/help/", "help/index.html", "text/html"},
      {"/about", "about.html", "text/html"},
      {"/about/", "about.html", "text/html"},
      // unknown paths start the page from its document, typed by the requested extension
      {"/tournaments/42", "index.html", "text/html"},
      {"/assets/", "index.html", "text/html"},
      {"/assets", "index.html", "text/html"},
      {"/no-such-file.png", "index.html", "text/html"},
      {"/no-such-file.js", "index.html", "text/javascript"},
      {"/help//", "help/index.html", "text/html"},
      // ".." stays a component and never leaves the table
      {"/assets/../index.html", "index.html", "text/html"},
      {"/../engine-ui-version.json", "index.html", "application/json"},
      // invalid UTF-8 after decoding becomes U+FFFD and simply misses
      {"/assets/%FF%FE.css", "index.html", "text/css"},
      {"/%", "index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<ServedPageFile> served = get_page_file(config, c.path);
    // ASSERT ends the case on failure, and error() shows why the lookup failed.
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->bytes, fixture_file(c.served_file));
    EXPECT_EQ(served->content_type, c.content_type);
  }
}

TEST_F(PageFilesTest, PolicyHeaderOnlyOnHtmlWithTheThreeScriptHashes) {
  // The expected policy is built by hand. The three script hashes go in table-key order (engine
  // worker, index, runtime config), between 'wasm-unsafe-eval' and style-src. The backend origin
  // is the fixture's.
  const std::string expected =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' " +
      sha256_source(fixture_file("assets/engine-worker-CtahB2H1.js")) + " " +
      sha256_source(fixture_file("assets/index-B9dNlKnM.js")) + " " + sha256_source(fixture_file("runtime-config.js")) +
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https://backend.fixture.test; "
      "connect-src 'self' ravaradidira://localhost https://backend.fixture.test; worker-src 'self'; "
      "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
  // Every path answered with an HTML document, including the folder, ".html" and unknown-route
  // fallbacks, carries the same policy.
  for (const char* path : {"/", "/index.html", "/help/", "/about", "/unknown/route"}) {
    SCOPED_TRACE(path);
    auto served = get_page_file(config, path);
    ASSERT_TRUE(served.ok());
    ASSERT_TRUE(served->content_security_policy.has_value());
    EXPECT_EQ(*served->content_security_policy, expected);
  }
  // Scripts, the wasm module and JSON are served without a policy.
  for (const char* path : {"/assets/engine-worker-CtahB2H1.js", "/runtime-config.js",
                           "/assets/varnock_engine-C3emxezO.wasm", "/engine-ui-version.json"}) {
    SCOPED_TRACE(path);
    auto served = get_page_file(config, path);
    ASSERT_TRUE(served.ok());
    EXPECT_FALSE(served->content_security_policy.has_value());
  }
}

TEST_F(PageFilesTest, ScriptHashesCoverTheServedBytesInKeyOrder) {
  const auto& hashes = config.page_files.script_hashes;
  // The fixture table holds exactly three ".js" files, so there are exactly three hashes.
  ASSERT_EQ(hashes.size(), 3u);
  const char* keys[] = {"/assets/engine-worker-CtahB2H1.js", "/assets/index-B9dNlKnM.js", "/runtime-config.js"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(keys[i]);
    auto served = get_page_file(config, keys[i]);
    ASSERT_TRUE(served.ok());
    // 53 characters, as worked out in sha256_source.
    EXPECT_EQ(hashes[i].size(), 53u);
    // The hash must match the bytes as served (decompressed), because those are what the page
    // runs.
    EXPECT_EQ(hashes[i], sha256_source(served->bytes));
  }
  // The build filled the backend into the runtime configuration the hash was taken of.
  EXPECT_NE(get_page_file(config, "/runtime-config.js")->bytes.find("'https://backend.fixture.test'"),
            std::string::npos);
  // The document gets no hashes of its own, since it has no inline script.
  EXPECT_TRUE(document_script_hashes(config.page_files, "/index.html").empty());
}

TEST_F(PageFilesTest, ExactLookupHasNoFallbacks) {
  // find_page_file takes a table key exactly as given. It adds no leading slash, does not fold
  // case or percent-decode, and has no folder, ".html" or root fallback.
  EXPECT_EQ(find_page_file(config.page_files, "/OstrelClubOperationsPlugin.zip"),
            fixture_file("OstrelClubOperationsPlugin.zip"));
  for (const char* key : {"OstrelClubOperationsPlugin.zip", "/ostrelclubOperationsPlugin.zip", "/help", "/",
                          "/assets/read%20me.txt", ""}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(find_page_file(config.page_files, key).has_value());
  }
}

// A table whose entries point into the fixture's real streams, with some of them damaged.
class DamagedTableTest : public ::testing::Test {
 protected:
  // index_ and css_ are views of real compressed streams in the fixture. truncated_ drops the CSS
  // stream's last three bytes, and trailing_ adds one byte after the document's stream. Both are
  // expected to fail to decompress.
  void SetUp() override {
    const PageSource& fixture = testing::fixture_page_source();
    index_ = find_page_entry(fixture, "/index.html")->data;
    css_ = find_page_entry(fixture, "/assets/index-B7WGpl6_.css")->data;
    truncated_ = std::string(css_.substr(0, css_.size() - 3));
    trailing_ = std::string(index_) + "x";
  }
  std::string_view index_, css_;
  std::string truncated_, trailing_;
};

TEST_F(DamagedTableTest, DamagedStreamCountsAsMissing) {
  // The configuration's table points at this array, as shown by the data() check above, so the
  // array must outlive config.
  const PageFile files[] = {
      {"/a.html", trailing_},
      {"/assets/site.css", truncated_},
      {"/index.html", index_},
  };
  PageSource source{};
  source.files = files;
  ShellConfiguration config = build_configuration(source);

  EXPECT_FALSE(find_page_file(source, "/assets/site.css").has_value());
  EXPECT_FALSE(find_page_file(source, "/a.html").has_value());
  auto css = get_page_file(config, "/assets/site.css");
  ASSERT_TRUE(css.ok());
  // The damaged CSS counts as missing, so the request falls back to the document. It keeps the
  // type text/css from its extension.
  EXPECT_EQ(css->bytes, *brotli_decompress(index_));
  EXPECT_EQ(css->content_type, "text/css");
  auto a = get_page_file(config, "/a");  // "/a.html" is damaged: the document answers
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->bytes, *brotli_decompress(index_));
}

// With no readable "/index.html" there is no fallback, so an unknown path fails.
TEST_F(DamagedTableTest, WithoutTheDocumentUnknownPathsAreNotFound) {
  const PageFile files[] = {
      {"/assets/site.css", css_},
      {"/index.html", truncated_},
  };
  PageSource source{};
  source.files = files;
  ShellConfiguration config = build_configuration(source);

  EXPECT_TRUE(get_page_file(config, "/assets/site.css").ok());
  auto missing = get_page_file(config, "/tournaments%20x");
  ASSERT_FALSE(missing.ok());
  // The error message carries the request path as given, not percent-decoded.
  EXPECT_EQ(missing.error(), "asset not found: /tournaments%20x");

  // The query is cut off before lookup, since the message lacks "?x=1". The failure becomes status
  // 404 with the error text as the body.
  platform::PageResponse response = serve_page(config, "/tournaments%20x?x=1");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "asset not found: /tournaments%20x");
}

TEST_F(PageFilesTest, FrameworkResponseCarriesTypeAndPolicyHeaders) {
  // Both the query and the fragment are dropped, so "/?lang=en#/events" serves the root document.
  platform::PageResponse doc = serve_page(config, "/?lang=en#/events");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.content_type, "text/html");
  EXPECT_EQ(doc.body, fixture_file("index.html"));
  // Content-Type comes first, and the policy header follows only for HTML.
  ASSERT_EQ(doc.headers.size(), 2u);
  EXPECT_EQ(doc.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html"}));
  EXPECT_EQ(doc.headers[1].first, "Content-Security-Policy");
  EXPECT_EQ(doc.headers[1].second, *get_page_file(config, "/")->content_security_policy);

  platform::PageResponse module = serve_page(config, "/assets/varnock_engine-C3emxezO.wasm?v=2");
  EXPECT_EQ(module.status, 200);
  EXPECT_EQ(module.body, fixture_file("assets/varnock_engine-C3emxezO.wasm"));
  // A non-HTML response carries Content-Type alone.
  ASSERT_EQ(module.headers.size(), 1u);
  EXPECT_EQ(module.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/wasm"}));
}

struct TypeCase {
  const char* path;
  std::string content;
  const char* type;
};

TEST(PageContentType, SignatureFirstThenExtension) {
  using namespace std::string_literals;
  // The content type is chosen in this order. A recognised leading signature wins over the
  // extension, except for ".svg". Otherwise the extension decides, matched case-sensitively, so
  // ".JS" is unknown. Unknown extensions, a bare "/.css" and an extension on a folder component
  // all give text/html. "%2E" is decoded first, so "/a%2Ecss" counts as ".css".
  const TypeCase cases[] = {
      {"/m.bin", "\0asm\1\0\0\0"s, "application/wasm"},
      {"/download", "PK\3\4rest"s, "application/zip"},
      {"/logo", "\x89PNG\r\n\x1a\nIHDR"s, "image/png"},
      {"/photo.js", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},     // the content wins over the extension
      {"/icon.svg", "\x89PNG\r\n\x1a\nIHDR"s, "image/svg+xml"},  // except for ".svg"
      {"/a.css", "body{}", "text/css"},
      {"/a.less", "", "text/css"},
      {"/a.sass", "", "text/css"},
      {"/a.styl", "", "text/css"},
      {"/a.csv", "a,b", "text/csv"},
      {"/a.ico", "", "image/vnd.microsoft.icon"},
      {"/a.mjs", "", "text/javascript"},
      {"/a.jsonld", "{}", "application/ld+json"},
      {"/a.mp4", "", "video/mp4"},
      {"/a.bin", "", "application/octet-stream"},
      {"/a.rtf", "", "application/rtf"},
      {"/a.txt", "hello", "text/plain"},
      {"/a.JS", "x", "text/html"},
      {"/a.woff3", "", "text/html"},
      {"/.css", "", "text/html"},
      {"/dir.css/file", "", "text/html"},
      {"/a%2Ecss", "", "text/css"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(page_content_type(c.path, c.content), c.type);
  }
}

TEST(PageKey, NormalisesLikeAWindowsPath) {
  // Normalisation rules: an empty path or "/" names the document, but "//" becomes "/". One
  // trailing slash is dropped. Back slashes turn into slashes. Repeated slashes and "." are
  // removed, but ".." stays. Escapes are decoded, and invalid UTF-8 becomes U+FFFD, so the
  // three-byte overlong "%E0%80%80" gives three replacements. Malformed escapes such as "%zz", or
  // a final "%", stay literal.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},         {"/", "/index.html"},        {"//", "/"},
      {"/a/b/", "/a/b"},           {"a\\b", "/a/b"},            {"/a//b/./c", "/a/b/c"},
      {"/a/../b", "/a/../b"},      {"/a%20b", "/a b"},          {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/x%C3", "/x\xEF\xBF\xBD"}, {"/%E0%80%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%zz", "/%zz"},            {"/a%", "/a%"},
  };
  for (const auto& [path, key] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(page_key_for_path(path), key);
  }
}

}  // namespace
}  // namespace varnock::config
