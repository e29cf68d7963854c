#pragma once
// Addresses as the WHATWG URL Standard parses and serialises them: the navigation policy, the update
// answers and the updater's transport setting all compare parsed parts, never raw text.
//
// Host names beyond ASCII are refused rather than mapped: the shell only ever needs to recognise its
// own ASCII hosts, and a refused address is treated like any other foreign one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnock {

class Url {
 public:
  // Parses `input` (UTF-8; invalid sequences are read as U+FFFD) against an optional base.
  // Answers none where the Standard answers failure.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
  static std::optional<Url> parse(std::string_view input, std::string_view base);

  // The serialisation ("href").
  std::string href() const;

  const std::string& scheme() const { return scheme_; }  // lower case, without ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Serialised host (IPv4 dotted, IPv6 in brackets, domain in lower case), or none.
  const std::optional<std::string>& host() const { return host_; }
  // Explicit port; a scheme's default port is never kept.
  std::optional<std::uint16_t> port() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  // Path segments (for an opaque path: one entry, the whole path).
  const std::vector<std::string>& path_segments() const { return path_; }
  std::string pathname() const;
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"

  bool is_special() const;

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The special schemes' default ports (file has none); none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded parsing: "+" is a space, percent escapes are decoded and invalid
// UTF-8 is replaced by U+FFFD. Pairs in order; a name may repeat.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The value of the last pair named `name`, or none.
std::optional<std::string> form_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name);

// Decodes %XX escapes byte-wise; malformed escapes stay as they are.
std::string percent_decode(std::string_view input);

// Replaces every maximal invalid UTF-8 subsequence by U+FFFD (as the Encoding Standard's decoder).
std::string utf8_replace_invalid(std::string_view input);

}  // namespace varnock
