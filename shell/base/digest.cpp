#include "base/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "base/file_read.h"

namespace varnock {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::optional<FileDigest> file_sha256_hex(const std::filesystem::path& path, std::uint64_t cap) {
  auto opened = open_regular_file(path);
  if (!opened) return std::nullopt;
  const int fd = opened->get();
  std::vector<std::uint8_t> buffer(65536);
  Sha256 h;
  FileDigest result;
  const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  bool ok = true;
  while (result.bytes_read < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - result.bytes_read));
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    result.bytes_read += static_cast<std::uint64_t>(n);
  }
  if (!ok) return std::nullopt;
  Sha256Digest d = h.finish();
  result.sha256_hex = to_hex(d);
  return result;
}

}  // namespace varnock
