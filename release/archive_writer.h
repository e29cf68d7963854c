#pragma once
// Zip archives written the same way every time: entries in the given order, one fixed time
// (1980-01-01 00:00, the earliest a zip entry can hold), the given Unix modes, the same compression.
// The same entries give the same bytes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnock::release {

struct ZipEntry {
  std::string name{};  // as stored; a trailing "/" makes a folder entry
  std::string data{};
  // The Unix mode with its type bits (0100755, 040755); none records MS-DOS attributes instead.
  std::optional<std::uint32_t> unix_mode = std::nullopt;
  bool store = false;  // stored as it is rather than compressed
};

// The archive's bytes; throws std::runtime_error when the library refuses an entry.
std::string write_zip(const std::vector<ZipEntry>& entries);

// A release's entries below `top`: the top folder, then each file's folders and the file, in the
// files' path order. Files are 0644 unless `executables` names them (0755); folders 0755.
std::vector<ZipEntry> release_zip_entries(const std::string& top, const std::map<std::string, std::string>& files,
                                          const std::vector<std::string>& executables = {});

}  // namespace varnock::release
