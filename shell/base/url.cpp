/*
 * Parses URL strings into Url values and writes them back out. UrlParser::run repairs invalid
 * UTF-8 and strips tabs, newlines and outer spaces. It then drives a state machine one byte at a
 * time: stepping p back makes the next state reread the same byte, and kEof stands for the end.
 * Authority text goes through parse_host, which picks an IPv6, opaque, IPv4 or lower-cased domain
 * form. Percent-encoding is applied per component through the EncodeSet cases, and href and
 * pathname rebuild the text from the stored pieces.
 */
#include "base/url.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace varnock {

namespace {

// Returned by the at() readers outside the input; bytes are read as unsigned 0 to 255, so this
// never collides with a real byte.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ASCII only: bytes outside A to Z, including those of multi-byte UTF-8, pass unchanged whatever
// the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Callers test is_hex first; anything that is neither a digit nor a to f is read as an upper-case
// hex letter.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Only these schemes get a required host, backslashes read as slashes and domain host parsing;
// default_port gives ports only for some of them.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets, byte-wise: bytes >= 0x80 are always encoded (UTF-8 percent-encoding).
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Every set encodes controls, DEL and all bytes from 0x80 up; the cases only add printable
// characters, so C0 encodes nothing else. Example: a space is kept in an opaque path but becomes
// %20 in a fragment.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      // "^" stays as is in paths, as the reference parser leaves it.
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
             c == '`' || c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '|';
  }
  return true;
}

// Upper-case hex, high nibble first: 0xE9 gives %E9.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  for (unsigned char c : s) append_encoded(out, c, set);
  return out;
}

// Bytes refused in any host; bracketed IPv6 text is handled before this check is reached.
bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the host set and applied after percent-decoding, so a '%' left in a domain, or any
// control byte, refuses it.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// IPv4 number: answers none on failure; values past 32 bits are clamped to stay comparable.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // 0x or 0X selects hex and another leading 0 selects octal, else decimal: 0x7f gives 127, 010
  // gives 8, 09 fails, and 0x or 00 give 0.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(ch)) return std::nullopt;
      d = hex_value(ch);
    } else if (radix == 10) {
      if (!is_digit(ch)) return std::nullopt;
      d = ch - '0';
    } else {
      if (ch < '0' || ch > '7') return std::nullopt;
      d = ch - '0';
    }
    value = value * radix + d;
    // The clamp stops long inputs from overflowing while staying above every limit parse_ipv4
    // checks, the largest being 2^32, so such numbers still fail there.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;  // clamp: surely too big
  }
  return value;
}

// Always returns at least one part: an empty input gives one empty part, and a separator at either
// end or a doubled one gives empty parts, as a..b gives a, empty, b.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored, and then the last
// label counts if it is all digits or a valid hex or octal number. example.com fails on com, while
// 1.2.3.4. and a.0x1f pass.
bool ends_in_a_number(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

// Every part but the last must be at most 255; the last fills the remaining bytes, so its limit is
// 2^(8*(5-count)). Example: 127.1 has two parts and a limit of 2^24, and gives 127<<24 plus 1,
// written 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(ipv4 >> 24 & 0xFF), unsigned(ipv4 >> 16 & 0xFF),
                unsigned(ipv4 >> 8 & 0xFF), unsigned(ipv4 & 0xFF));
  return std::string(buf);
}

// piece is the next 16-bit slot to fill, and compress is the slot where a :: stood, or -1. Each
// group takes at most four hex digits. A dot after a group rewinds to parse a dotted IPv4 tail
// into two slots, and at the end the slots after compress are swapped to the end of the address.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  // A leading colon must be doubled; the :: then leaves slot 0 zero, and compress points at slot
  // 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The IPv4 tail needs two free slots, so it cannot begin past slot 6.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        // Each dotted number is 0 to 255 with no leading zero: 01 fails because a digit follows a
        // 0.
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two dotted numbers share one slot, the first shifted up a byte; piece moves on after the
        // second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A group followed by a single colon at the end, as in 1:, is refused.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Example: 1::2 fills slot 0 with 1, sets compress to 2 and puts 2 in slot 2; one swap moves it
  // to slot 7, giving 1,0,0,0,0,0,0,2. Without :: all eight slots must have been filled.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  // best_len starts at 1 so a single zero stays written, and '>' keeps the first of equal runs.
  // 1,0,0,0,0,0,0,2 prints as [1::2], with digits in lower-case hex without leading zeros.
  for (int i = 0; i < 8;) {
    if (address[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  // After the run's marker, its zeros are skipped; a run at slot 0 prints both colons because no
  // earlier group supplies one.
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_opaque_host(std::string_view s) {
  for (unsigned char c : s)
    if (is_forbidden_host_char(c)) return std::nullopt;
  return encode(s, EncodeSet::C0);
}

std::optional<std::string> parse_host(std::string_view s, bool not_special) {
  if (!s.empty() && s.front() == '[') {
    if (s.back() != ']') return std::nullopt;
    return parse_ipv6(s.substr(1, s.size() - 2));
  }
  if (not_special) return parse_opaque_host(s);
  std::string domain = utf8_replace_invalid(percent_decode(s));
  // Domain to ASCII: lower-casing covers ASCII labels; other scripts are refused (see url.h).
  for (unsigned char c : domain)
    if (c >= 0x80) return std::nullopt;
  domain = ascii_lower(domain);
  if (domain.empty()) return std::nullopt;
  for (unsigned char c : domain)
    if (is_forbidden_domain_char(c)) return std::nullopt;
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// The second character may be ':' or '|'; only ':' counts as normalised, and the Path state
// rewrites '|' to ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Dots may be percent-encoded in either case: %2E and .%2e count as dot segments.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  auto l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void strip_input(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  std::size_t b = 0, e = out.size();
  while (b < e && static_cast<unsigned char>(out[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(out[e - 1]) <= 0x20) --e;
  s = out.substr(b, e - b);
}

}  // namespace

class UrlParser {
 public:
  static std::optional<Url> run(std::string_view raw, const Url* base);
};

namespace {

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash,
  FileHost, PathStart, Path, OpaquePath, Query, Fragment
};

}  // namespace

std::optional<Url> UrlParser::run(std::string_view raw, const Url* base) {
  std::string input = utf8_replace_invalid(raw);
  strip_input(input);
  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // Reads byte i as 0 to 255, or kEof outside the input, including at i = -1.
  auto at = [&](std::ptrdiff_t i) -> int {
    return (i >= 0 && i < n) ? static_cast<unsigned char>(input[i]) : kEof;
  };
  // The text after index i, empty at or near the end.
  auto remaining = [&](std::ptrdiff_t i) -> std::string_view {
    return (i + 1 < n) ? std::string_view(input).substr(i + 1) : std::string_view();
  };
  auto shorten_path = [&]() {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0]))
      return;
    if (!url.path_.empty()) url.path_.pop_back();
  };

  // Each state reads c = at(p), and a state that needs another state to see the same byte steps p
  // back before the loop's ++p. Past the end c is kEof, so the states see the end too. The loop
  // stops only after a pass with c equal to kEof and p at or past n. special is read before the
  // switch, so a scheme set during a step counts from the next byte.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    const bool special = url.is_special();
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme_ = buffer;
          buffer.clear();
          // Example: http: with an http base goes to SpecialRelativeOrAuthority, so http:foo
          // resolves against that base. A non-special scheme not followed by / gets an opaque
          // path, as mailto:x gives the single segment x.
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (url.is_special() && base && base->scheme_ == url.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining(p).empty() && remaining(p)[0] == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path_ = true;
            url.path_ = {""};
            state = State::OpaquePath;
          }
        } else {
          // A byte that cannot be in a scheme, as the / in a/b, means there was no scheme. The
          // whole input is then reread from index 0 in NoScheme, since the loop raises -1 to 0.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;
      case State::NoScheme:
        // Schemeless input needs a base. A base with an opaque path accepts only a fragment, which
        // copies that base's path and query.
        if (!base || (base->opaque_path_ && c != '#')) return std::nullopt;
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          url.fragment_ = "";
          state = State::Fragment;
        } else if (base->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        // Two slashes start an authority; anything else, a single slash included, is resolved
        // relative to the base.
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        url.scheme_ = base->scheme_;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        // For special schemes a slash or backslash after the first one starts the authority.
        // Otherwise the base's userinfo, host and port are kept and only the path is parsed.
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        // Each @ moves the buffer into the userinfo: the first ':' splits the username from the
        // password, and a later @ keeps the earlier one as %40. Example: u:p@h gives username u
        // and password p.
        if (c == '@') {
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Moves p back so that, after the loop's ++p, it points at the first byte after the last
          // @, or at the authority's start, and Host rereads from there.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // Colons inside brackets belong to an IPv6 host, so only a colon outside them starts the
        // port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          // A special URL must have a host; file URLs do not come through here, since they take
          // the File states.
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme_) == port) url.port_.reset();
            else url.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::File:
        url.scheme_ = "file";
        url.host_ = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(p))) shorten_path();
            else url.path_.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            // A path without a drive letter of its own inherits the base's first segment when that
            // segment is a drive letter.
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)) &&
                !base->path_.empty() && is_normalized_windows_drive_letter(base->path_[0]))
              url.path_.push_back(base->path_[0]);
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_ = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            // localhost is stored as an empty host.
            if (*host == "localhost") host = "";
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // At a segment end, .. drops the last segment and . is skipped; either one adds an empty
          // segment when no slash follows, so the path ends in /. Example: /a/b/../c gives a, c,
          // and /a/.. gives one empty segment, printed as /.
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file URL has its drive letter normalised, with C|
            // becoming C:.
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // An opaque path is one string, so bytes are encoded straight into path_[0] with the C0
          // set alone.
          append_encoded(url.path_[0], static_cast<unsigned char>(c), EncodeSet::C0);
        }
        break;
      case State::Query:
        // Query bytes are buffered and encoded once the query ends; special schemes also encode
        // the single quote.
        if (c == '#' || c == kEof) {
          *url.query_ += encode(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        // Everything after the first # belongs to the fragment, later # bytes included.
        if (c != kEof) append_encoded(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    if (c == kEof && p >= n) break;
  }
  return url;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser::run(input, base); }

std::optional<Url> Url::parse(std::string_view input, std::string_view base) {
  // The base string is parsed without a base, and if that fails the whole parse fails.
  auto b = UrlParser::run(base, nullptr);
  if (!b) return std::nullopt;
  return UrlParser::run(input, &*b);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::pathname() const {
  // An opaque path prints as it is. A hierarchical one gives each segment a leading slash, so an
  // empty list prints nothing and a single empty segment prints /.
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& seg : path_) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // Userinfo is written only when one of its parts is non-empty, and the colon only when there
    // is a password.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// The ports that the Port state drops when they are given explicitly; other schemes have none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Only a % followed by two hex digits is decoded; %zz, or a % too near the end, stays as text.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::string utf8_replace_invalid(std::string_view in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Each lead byte fixes how many continuation bytes follow. The narrower first range after E0,
    // ED, F0 and F4 refuses overlong forms, surrogates and values past the Unicode maximum. A bad
    // or cut-short sequence becomes one kReplacement, and scanning resumes at the byte that broke
    // it, which is then judged again as a possible lead byte.
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < in.size()) {
      auto cb = static_cast<unsigned char>(in[j]);
      if (cb < lo || cb > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) out.append(in.substr(i, j - i));
    else out += kReplacement;
    i = j;
  }
  return out;
}

// Input is split on & with empty pairs skipped, and each pair on its first =. A '+' turns into a
// space before percent-decoding, so %2B stays a plus. Example: a=1+2&b gives (a, 1 2) and (b,
// empty).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto seq : split(input, '&')) {
    if (seq.empty()) continue;
    auto eq = seq.find('=');
    std::string name(seq.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1));
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    out.emplace_back(utf8_replace_invalid(percent_decode(name)), utf8_replace_invalid(percent_decode(value)));
  }
  return out;
}

// When a name repeats the last value wins, and the answer is none when the name is absent.
std::optional<std::string> form_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : pairs)
    if (k == name) found = v;
  return found;
}

}  // namespace varnock
