#pragma once
// The zip reading seam: an archive's table of contents by index and each entry's bytes as a
// stream. Names come back as stored ("../x" included): callers refuse them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace varnock::platform {

struct ZipEntryInfo {
  std::string name;
  std::optional<std::uint32_t> unix_mode;  // when the archive records one
  std::uint64_t size = 0;                  // declared uncompressed size
};

class ZipEntryReader {
 public:
  virtual ~ZipEntryReader() = default;
  // Bytes read into `buffer` (0 at the end), or none on damage (a CRC mismatch included).
  virtual std::optional<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

class ZipArchive {
 public:
  virtual ~ZipArchive() = default;
  virtual std::uint64_t entry_count() const = 0;
  virtual std::optional<ZipEntryInfo> entry(std::uint64_t index) const = 0;
  virtual std::unique_ptr<ZipEntryReader> open_entry(std::uint64_t index) = 0;
};

enum class ZipOpenFailure {
  Io,      // the file cannot be opened for reading
  NotZip,  // it is not a readable zip archive
};

class ZipReader {
 public:
  virtual ~ZipReader() = default;
  virtual Result<std::unique_ptr<ZipArchive>, ZipOpenFailure> open(const std::filesystem::path& path) = 0;
};

std::shared_ptr<ZipReader> zip_reader();
void set_zip_reader(std::shared_ptr<ZipReader> reader);

}  // namespace varnock::platform
