#include "updater/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/digest.h"
#include "base/ed25519.h"
#include "base/file_read.h"
#include "base/url.h"
#include "platform/http_client.h"
#include "updater/file_ops.h"

namespace varnock::updater {

namespace {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; }
    else return false;
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Writes the body of a 200 answer into an existing file, within a byte cap.
class FileSink final : public platform::HttpBodySink {
 public:
  FileSink(const std::filesystem::path& path, std::uint64_t cap, DownloadProgress* progress)
      : path_(path), cap_(cap), progress_(progress) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool begin(int status) override {
    if (status != 200) return false;
    // The caller made the file; opening never creates it, never follows a link planted since, and
    // never waits for the reader of a FIFO put there.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
      failure_ = UpdateError::io();
      return false;
    }
    return true;
  }

  bool write(std::span<const std::uint8_t> piece) override {
    total_ += piece.size();
    if (total_ > cap_) {
      failure_ = UpdateError::of(UpdateErrorKind::Size);
      return false;
    }
    if (!write_all(fd_, piece)) {
      failure_ = UpdateError::io();
      return false;
    }
    if (progress_ != nullptr) report_progress();
    return true;
  }

  // Flushes and closes a completed body; false on failure.
  bool finish() {
    if (fd_ < 0) {
      // An empty 200 body never opened the file: truncate it now.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd_ < 0) return false;
    }
    bool ok = ::fsync(fd_) == 0;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    return ok;
  }

  const std::optional<UpdateError>& failure() const { return failure_; }

 private:
  void report_progress() {
    const auto now = std::chrono::steady_clock::now();
    if (now - progress_->clock < kProgressInterval) return;
    progress_->clock = now;
    const std::uint64_t size = progress_->size == 0 ? 1 : progress_->size;
    const std::uint64_t shown = std::min(total_, progress_->size);
    // shown <= size <= 2^28, so the product stays far inside 64 bits.
    const std::uint64_t percent = shown * 100 / size;
    if (progress_->report) progress_->report("Downloading\u2026 " + std::to_string(percent) + "%");
  }

  std::filesystem::path path_;
  std::uint64_t cap_;
  DownloadProgress* progress_;
  int fd_ = -1;
  std::uint64_t total_ = 0;
  std::optional<UpdateError> failure_;
};

Result<int, UpdateError> transfer_to_file(const std::string& url, const std::filesystem::path& path,
                                          std::uint64_t cap, std::chrono::seconds limit,
                                          const std::optional<std::string>& plain_http_origin,
                                          DownloadProgress* progress) {
  std::shared_ptr<platform::HttpClient> client = platform::http_client();
  if (!client) return fail(UpdateError::of(UpdateErrorKind::Network));
  platform::HttpGet request;
  request.url = url;
  request.total_limit = limit;
  request.connect_limit = kConnectLimit;
  request.chunk_bytes = kTransferChunkBytes;
  request.plain_http_origin = plain_http_origin;
  FileSink sink(path, cap, progress);
  Result<int, platform::HttpFailure> answer = client->get(request, sink);
  if (sink.failure()) return fail(*sink.failure());
  if (!answer) return fail(UpdateError::of(UpdateErrorKind::Network));
  if (*answer != 200) return *answer;
  if (!sink.finish()) return fail(UpdateError::io());
  return 200;
}

std::string process_id_text() { return std::to_string(::getpid()); }

}  // namespace

std::optional<std::string> parse_update_transport(std::string_view value) {
  if (!is_valid_utf8(value)) return std::nullopt;
  std::optional<Url> url = Url::parse(value);
  if (!url) return std::nullopt;
  if (url->scheme() != "http") return std::nullopt;
  if (!url->host() || *url->host() != "127.0.0.1") return std::nullopt;
  if (!url->port()) return std::nullopt;
  if (!url->username().empty() || !url->password().empty()) return std::nullopt;
  if (url->has_opaque_path() || url->pathname() != "/") return std::nullopt;
  if (url->query() || url->fragment()) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(*url->port());
}

std::optional<std::string> select_update_transport() {
  const char* value = std::getenv(kUpdateTransportVariable);
  if (value == nullptr) return std::nullopt;
  return parse_update_transport(value);
}

Result<int, UpdateError> download_to_file(const std::string& url, const std::filesystem::path& target,
                                          std::uint64_t cap, std::chrono::seconds limit,
                                          const std::optional<std::string>& plain_http_origin) {
  return transfer_to_file(url, target, cap, limit, plain_http_origin, nullptr);
}

Result<std::string, UpdateError> fetch_catalog(const std::optional<std::string>& transport, const UpdateLane& lane,
                                               const std::filesystem::path& updater_dir) {
  const std::filesystem::path file = updater_dir / ("catalog." + process_id_text() + ".json");
  ::unlink(file.c_str());
  int fd = create_new_file(file);
  if (fd < 0) return fail(UpdateError::io());
  ::close(fd);

  const std::string url = transport ? *transport + "/catalog.json" : lane.catalog_url;
  Result<int, UpdateError> outcome = download_to_file(url, file, kMaxCatalogBytes, kCatalogExchangeLimit, transport);

  Result<std::string, UpdateError> answer = fail(UpdateError::of(UpdateErrorKind::Network));
  if (!outcome) {
    const UpdateError& e = outcome.error();
    answer = fail(e.kind == UpdateErrorKind::Size ? UpdateError::of(UpdateErrorKind::Envelope) : e);
  } else if (*outcome == 200) {
    std::string text;
    if (read_small_file(file, kMaxCatalogBytes + 1, text) == ReadOutcome::Read) {
      answer = std::move(text);
    } else {
      answer = fail(UpdateError::io());
    }
  } else if (*outcome == 404 || *outcome == 503) {
    answer = fail(UpdateError::of(UpdateErrorKind::Unavailable));
  }
  ::unlink(file.c_str());
  return answer;
}

Result<void, UpdateError> reset_download_file(const std::filesystem::path& path) {
  ::unlink(path.c_str());
  int fd = create_new_file(path);
  if (fd < 0) return fail(UpdateError::io());
  ::close(fd);
  return {};
}

Result<int, UpdateError> download_with_progress(const std::string& url, const std::filesystem::path& path,
                                                std::uint64_t limit, std::chrono::seconds timeout,
                                                DownloadProgress& progress,
                                                const std::optional<std::string>& plain_http_origin) {
  return transfer_to_file(url, path, limit, timeout, plain_http_origin, &progress);
}

Result<void, UpdateError> download_update(const std::optional<std::string>& transport, const Offer& offer,
                                          const std::filesystem::path& path, DownloadProgress& progress) {
  if (auto reset = reset_download_file(path); !reset) return reset;
  progress.size = offer.size;
  const std::string url =
      transport ? *transport + "/" + offer.sha256 + "/" + offer.manifest.archive.name : offer.url;
  auto refuse = [&](UpdateError e) -> Result<void, UpdateError> {
    ::unlink(path.c_str());
    return fail(std::move(e));
  };
  Result<int, UpdateError> outcome =
      download_with_progress(url, path, offer.size, kDownloadExchangeLimit, progress, transport);
  if (!outcome) return refuse(outcome.error());
  if (*outcome == 404 || *outcome == 503) return refuse(UpdateError::of(UpdateErrorKind::Unavailable));
  if (*outcome != 200) return refuse(UpdateError::of(UpdateErrorKind::Network));
  std::optional<FileDigest> digest = file_sha256_hex(path, kMaxArchiveBytes);
  if (!digest) return refuse(UpdateError::io());
  if (digest->bytes_read != offer.size) return refuse(UpdateError::of(UpdateErrorKind::Size));
  if (digest->sha256_hex != offer.sha256) return refuse(UpdateError::of(UpdateErrorKind::Digest));
  return {};
}

Result<void, UpdateError> verify_downloaded_archive(const std::filesystem::path& path, const Offer& offer,
                                                    const UpdateLane& lane) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(UpdateError::io());
  const int fd = opened->get();
  constexpr std::uint64_t kReadLimit = kMaxArchiveBytes + 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(offer.size, kReadLimit)));
  std::vector<std::uint8_t> chunk(kTransferChunkBytes);
  bool ok = true;
  while (bytes.size() < kReadLimit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), kReadLimit - bytes.size()));
    ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  if (!ok) return fail(UpdateError::io());
  if (bytes.size() != offer.size) return fail(UpdateError::of(UpdateErrorKind::Size));
  if (to_hex(sha256(std::span<const std::uint8_t>(bytes))) != offer.sha256) {
    return fail(UpdateError::of(UpdateErrorKind::Digest));
  }
  std::optional<std::array<std::uint8_t, 64>> signature = decode_signature(offer.ed_signature);
  if (!signature) return fail(UpdateError::of(UpdateErrorKind::Signature));
  const Ed25519PublicKey key = load_update_verifying_key(lane);
  if (!ed25519_verify(key, *signature, bytes)) return fail(UpdateError::of(UpdateErrorKind::Signature));
  return {};
}

}  // namespace varnock::updater
