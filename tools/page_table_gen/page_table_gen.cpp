// page_table_gen: writes the C++ source of one embedded page table.
//
//   varnock_page_table_gen --page-dir DIR --output FILE.cpp --icon PNG [--symbol ns::name]
//                          [--build-folder TEXT] [--define NAME=VALUE]...
//
// Every regular file under DIR (dot-files excepted) becomes one entry keyed "/relative/path", stored
// as one Brotli stream. Tokens "@NAME@" in .html/.js/.mjs/.css/.json files are replaced by the
// defined values first, so the script hashes cover exactly the bytes the page receives.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path page_dir;
  fs::path output;
  fs::path icon;
  std::string symbol = "varnock::config::embedded_page_source";
  std::string build_folder;
  std::map<std::string, std::string> defines;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "page_table_gen: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool is_identifier(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
  }
  return true;
}

// scheme://host[:port] with nothing after it: the value lands in a policy header, a meta element and
// a script string, so nothing there may break out of its place.
bool is_origin(const std::string& s) {
  std::size_t sep = s.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = s.substr(0, sep);
  if (scheme != "https" && scheme != "http") return false;
  std::string rest = s.substr(sep + 3);
  if (rest.empty()) return false;
  std::size_t i = 0;
  if (rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string::npos || close == 1) return false;
    for (std::size_t k = 1; k < close; ++k) {
      if (!(std::isxdigit(static_cast<unsigned char>(rest[k])) || rest[k] == ':')) return false;
    }
    i = close + 1;
  } else {
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '.' || rest[i] == '-')) ++i;
    if (i == 0) return false;
  }
  if (i == rest.size()) return true;
  if (rest[i] != ':' || i + 1 == rest.size()) return false;
  for (std::size_t k = i + 1; k < rest.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(rest[k]))) return false;
  }
  return rest.size() - i - 1 <= 5;
}

bool is_plain_token(const std::string& s) {
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--page-dir") o.page_dir = value();
    else if (a == "--output") o.output = value();
    else if (a == "--icon") o.icon = value();
    else if (a == "--symbol") o.symbol = value();
    else if (a == "--build-folder") o.build_folder = value();
    else if (a == "--define") {
      std::string d = value();
      std::size_t eq = d.find('=');
      if (eq == std::string::npos || eq == 0) die("--define needs NAME=VALUE");
      std::string name = d.substr(0, eq), v = d.substr(eq + 1);
      if (name == "VARNOCK_BACKEND_ORIGIN" ? !is_origin(v) : !is_plain_token(v)) {
        die("unsafe value for " + name + ": " + v);
      }
      o.defines[name] = v;
    } else {
      die("unknown argument " + a);
    }
  }
  if (o.page_dir.empty() || o.output.empty() || o.icon.empty()) die("--page-dir, --output and --icon are required");
  if (!is_identifier(o.symbol)) die("bad --symbol " + o.symbol);
  if (o.defines.find("VARNOCK_BACKEND_ORIGIN") == o.defines.end()) die("--define VARNOCK_BACKEND_ORIGIN=... is required");
  return o;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_templated(const std::string& key) {
  return ends_with(key, ".html") || ends_with(key, ".js") || ends_with(key, ".mjs") || ends_with(key, ".css") ||
         ends_with(key, ".json");
}

std::string substitute(std::string text, const std::map<std::string, std::string>& defines) {
  for (const auto& [name, value] : defines) {
    const std::string token = "@" + name + "@";
    for (std::size_t pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + value.size())) {
      text.replace(pos, token.size(), value);
    }
  }
  return text;
}

std::string compress(const std::string& data, bool text) {
  // Quality 11 is slow on multi-megabyte modules; 9 with a larger window keeps the build quick there.
  const bool large = data.size() > (4u << 20);
  const int quality = large ? 9 : BROTLI_MAX_QUALITY;
  const int window = large ? 24 : BROTLI_DEFAULT_WINDOW;
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, window, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) || len != 32) die("sha256 failed");
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// A C++ string literal, split into lines; every non-printable byte as a three-digit octal escape.
void write_literal(std::ostream& out, const std::string& bytes) {
  out << "\n    \"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << c;
      column += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      column += 4;
    }
  }
  out << "\"";
}

void write_string(std::ostream& out, const std::string& s) {
  out << "std::string_view(";
  write_literal(out, s);
  out << ", " << s.size() << ")";
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_args(argc, argv);
  if (!fs::is_directory(o.page_dir)) die("no page folder " + o.page_dir.string());

  std::map<std::string, fs::path> files;  // byte-wise key order
  for (auto it = fs::recursive_directory_iterator(o.page_dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string key;
    for (const auto& part : fs::relative(it->path(), o.page_dir)) key += "/" + part.string();
    files[key] = it->path();
  }
  if (files.find("/index.html") == files.end()) die("the page folder has no index.html");

  std::ostringstream out;
  out << "// Generated by varnock_page_table_gen from the page folder; do not edit.\n"
      << "#include \"config/page_files.h\"\n\nnamespace {\n\n"
      << "using varnock::config::PageFile;\nusing varnock::config::PageDocumentHashes;\n\n";

  std::vector<std::string> script_hashes, documents;
  out << "const PageFile kFiles[] = {\n";
  for (const auto& [key, path] : files) {
    std::string content = read_file(path);
    if (is_templated(key)) content = substitute(std::move(content), o.defines);
    if (ends_with(key, ".js")) script_hashes.push_back(sha256_source(content));
    if (ends_with(key, ".html")) documents.push_back(key);
    out << "  {";
    write_string(out, key);
    out << ",";
    write_string(out, compress(content, is_templated(key)));
    out << "},\n";
  }
  out << "};\n\nconst std::string_view kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) out << "  \"" << h << "\",\n";
  if (script_hashes.empty()) out << "  \"\",\n";
  out << "};\n\nconst PageDocumentHashes kDocuments[] = {\n";
  for (const auto& d : documents) {
    out << "  {";
    write_string(out, d);
    out << ", {}},\n";
  }
  out << "};\n\n";

  const std::size_t split = o.symbol.rfind("::");
  const std::string ns = split == std::string::npos ? "" : o.symbol.substr(0, split);
  const std::string fn = split == std::string::npos ? o.symbol : o.symbol.substr(split + 2);
  out << "}  // namespace\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n\n";
  out << "const varnock::config::PageSource& " << fn << "() {\n"
      << "  static const varnock::config::PageSource source{\n"
      << "      kFiles,\n"
      << "      std::span<const std::string_view>(kScriptHashes, " << script_hashes.size() << "),\n"
      << "      kDocuments,\n      ";
  write_string(out, o.defines.at("VARNOCK_BACKEND_ORIGIN"));
  out << ",\n      ";
  write_string(out, o.build_folder);
  out << ",\n      ";
  write_string(out, read_file(o.icon));
  out << "};\n  return source;\n}\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";

  // Written whole and renamed, so an interrupted build never leaves a half table behind.
  fs::path tmp = o.output;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, o.output);
  return 0;
}
