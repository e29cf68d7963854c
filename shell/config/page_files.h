#pragma once
// The page's build output, carried inside the program: every file one Brotli stream, keyed by its path.
// The table is generated at build time (tools/page_table_gen) and never changes at run time, so every
// lookup may run on any thread without a lock.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnock::config {

struct PageFile {
  std::string_view key;   // "/index.html", "/src/main.js": leading "/", "/" between folders
  std::string_view data;  // the whole file as one Brotli stream
};

// Script hashes that only one document adds to the policy.
struct PageDocumentHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// Everything the build hands to the configuration about the page.
struct PageSource {
  std::span<const PageFile> files;                      // sorted byte-wise by key, keys unique
  std::span<const std::string_view> script_hashes;      // "'sha256-…'" per ".js" file, in key order
  std::span<const PageDocumentHashes> document_hashes;  // sorted by key
  std::string_view backend_origin;   // the backend the page's policy and runtime config both name
  std::string_view build_folder;     // page folder, relative to the project folder
  std::string_view window_icon_png;  // the program's window icon
};

// The table built from VARNOCK_PAGE_DIR; defined by the generated source of the build.
const PageSource& embedded_page_source();

// The entry with exactly this key, or null.
const PageFile* find_page_entry(const PageSource& source, std::string_view key);

// Exact lookup, no fallbacks: the decompressed bytes, or none when the key is absent or its stream
// is damaged.
std::optional<std::string> find_page_file(const PageSource& source, std::string_view key);

// The per-document hashes of `key` (empty when the document has none).
std::span<const std::string_view> document_script_hashes(const PageSource& source, std::string_view key);

// The table key a request path names: percent-decoded, trailing and leading "/" dropped, back and
// forward slashes alike, empty and "." components gone, ".." kept (it only ever misses the table).
std::string page_key_for_path(std::string_view request_path);

// The keys `get_page_file` tries for a request path, in order: the path's own key, then with ".html",
// then with "/index.html" appended to the decoded path, and last "/index.html".
std::array<std::string, 4> page_lookup_keys(std::string_view request_path);

// Content type of a served file: by signature first (unless the path ends in ".svg"), then by the
// requested path's extension, "text/html" otherwise.
std::string page_content_type(std::string_view request_path, std::string_view content);

}  // namespace varnock::config
