#pragma once
// SHA-256, streaming and whole, with lower-case hexadecimal text.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnock {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// Two lower-case digits per byte, in byte order.
std::string to_hex(std::span<const std::uint8_t> bytes);

struct FileDigest {
  std::uint64_t bytes_read = 0;  // at most cap + 1
  std::string sha256_hex;
};

// Reads at most `cap` + 1 bytes of the file in 64 KiB pieces and digests them; none when the file
// cannot be opened or read, or is not a regular file (a link at the path is not followed).
std::optional<FileDigest> file_sha256_hex(const std::filesystem::path& path, std::uint64_t cap);

}  // namespace varnock
