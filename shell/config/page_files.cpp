/*
 * Turns request paths into keys of the build's sorted page table, looks entries up, decompresses
 * them and picks a content type. A request path is percent-decoded and made valid UTF-8, and one
 * slash is dropped at each end. It is then split on both slash kinds and joined with "/" into a
 * key. page_lookup_keys derives its fallback keys from the same decoded text. Lookups
 * binary-search the table, so its keys must stay sorted byte-wise and unique. The content type is
 * sniffed from the bytes first and taken from the extension otherwise.
 */
#include "config/page_files.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/brotli.h"

namespace varnock::config {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as written.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The bound requires both digits to lie inside the input, so a "%4" at the end stays literal.
    // Decoding runs before the key is split, so "%2F" separates components like a written "/".
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(in[k]); };
  while (i < in.size()) {
    std::uint8_t b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // len is the sequence length the lead byte announces. lo and hi bound only the first
    // continuation byte, which some lead bytes narrow; the later ones must lie in 0x80..0xBF.
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) { len = 3; lo = 0xA0; }
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
    else if (b == 0xED) { len = 3; hi = 0x9F; }
    else if (b == 0xF0) { len = 4; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) { len = 4; hi = 0x8F; }
    // A byte that cannot start a sequence, including a stray continuation byte, becomes one
    // replacement and is consumed alone.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = i + 1;
    bool good = true;
    for (std::size_t n = 1; n < len; ++n, ++k) {
      std::uint8_t lower = n == 1 ? lo : 0x80, upper = n == 1 ? hi : 0xBF;
      if (k >= in.size() || byte(k) < lower || byte(k) > upper) {
        good = false;
        break;
      }
    }
    if (good) {
      out.append(in.substr(i, len));
    } else {
      out += kReplacement;
    }
    // On failure k stops at the offending byte, so the valid prefix becomes one U+FFFD and that
    // byte is examined again: "\xE2\x82A" gives U+FFFD then "A". A sequence cut off by the end of
    // input also becomes one U+FFFD.
    i = k;
  }
  return out;
}

// The path as text after percent-decoding, "index.html" for the root, without its leading "/".
std::string decoded_request_path(std::string_view request_path) {
  // Only one trailing slash is removed, and before decoding. "/" becomes empty and so maps to
  // "index.html".
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(request_path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

// Both slash kinds separate components, as in a Windows path.
std::string make_key(std::string_view text) {
  std::string key;
  std::size_t start = 0;
  // Using <= lets the text after the last separator, or the whole text when there is none, be
  // read. So "a\.\b//c" gives "/a/b/c", and empty or all-separator text gives "/".
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The extension of the last path component ("" when it has none or is a dot-file).
std::string_view extension_of(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // A dot at position 0 marks a dot-file, so ".env" has no extension while "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Only leading magic bytes are matched, so text formats are never recognized here, and an empty
// result sends the caller on to the extension.
std::string_view type_by_signature(std::string_view c) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return c.size() >= at + magic.size() && c.substr(at, magic.size()) == magic;
  };
  using namespace std::string_view_literals;
  if (starts("\0asm"sv)) return "application/wasm";
  if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv) || starts("PK\x07\x08"sv)) return "application/zip";
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return "image/webp";
  if (starts("RIFF"sv) && starts("WAVE"sv, 8)) return "audio/x-wav";
  if (starts("\0\0\1\0"sv)) return "image/vnd.microsoft.icon";
  if (starts("%PDF-"sv)) return "application/pdf";
  if (starts("\x1F\x8B"sv)) return "application/gzip";
  if (starts("wOFF"sv)) return "font/woff";
  if (starts("wOF2"sv)) return "font/woff2";
  if (starts("\0\1\0\0\0"sv)) return "font/ttf";
  if (starts("OTTO"sv)) return "font/otf";
  if (starts("ftyp"sv, 4)) return "video/mp4";
  if (starts("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (starts("OggS"sv)) return "audio/ogg";
  if (starts("ID3"sv)) return "audio/mpeg";
  return {};
}

std::string_view type_by_extension(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  // The comparison is case-sensitive, and unknown or missing extensions fall back to "text/html".
  // So "/data" and "/x.CSS" are served as HTML unless their bytes were sniffed.
  return "text/html";
}

}  // namespace

const PageFile* find_page_entry(const PageSource& source, std::string_view key) {
  // lower_bound needs the files sorted in this same byte-wise string_view order. The equality test
  // then rejects the next larger key.
  auto it = std::lower_bound(source.files.begin(), source.files.end(), key,
                             [](const PageFile& f, std::string_view k) { return f.key < k; });
  if (it == source.files.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> find_page_file(const PageSource& source, std::string_view key) {
  const PageFile* entry = find_page_entry(source, key);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->data);
}

std::span<const std::string_view> document_script_hashes(const PageSource& source, std::string_view key) {
  // The scan is linear with exact key equality; a document without an entry gets an empty span.
  for (const auto& doc : source.document_hashes) {
    if (doc.key == key) return doc.hashes;
  }
  return {};
}

std::string page_key_for_path(std::string_view request_path) {
  return make_key(decoded_request_path(request_path));
}

std::array<std::string, 4> page_lookup_keys(std::string_view request_path) {
  std::string text = decoded_request_path(request_path);
  // Suffixes are appended to the decoded text before keying, so "/docs/" gives "/docs",
  // "/docs.html", "/docs/index.html", then "/index.html". For the root, the first key is already
  // "/index.html".
  return {make_key(text), make_key(text + ".html"), make_key(text + "/index.html"), "/index.html"};
}

std::string page_content_type(std::string_view request_path, std::string_view content) {
  std::string path = decoded_request_path(request_path);
  // Paths ending in ".svg" skip sniffing and take "image/svg+xml" from the extension table.
  if (!ends_with(path, ".svg")) {
    std::string_view sniffed = type_by_signature(content);
    if (!sniffed.empty() && sniffed != "text/plain") return std::string(sniffed);
  }
  return std::string(type_by_extension(extension_of(path)));
}

}  // namespace varnock::config
