#pragma once
// Catalog fetch, archive download and the proof that a downloaded archive is the signed one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "updater/catalog.h"
#include "updater/update_error.h"
#include "updater/update_lane.h"

namespace varnock::updater {

inline constexpr const char* kUpdateTransportVariable = "VARNOCK_ENGINE_UI_UPDATE_TRANSPORT";
inline constexpr std::chrono::seconds kCatalogExchangeLimit{20};
inline constexpr std::chrono::seconds kDownloadExchangeLimit{1800};
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::size_t kTransferChunkBytes = 65536;
inline constexpr std::chrono::milliseconds kProgressInterval{500};

// The local test server's base ("http://127.0.0.1:<port>") when the test setting names one exactly;
// none otherwise, silently.
std::optional<std::string> select_update_transport();
// The same rule applied to a given value (the setting's text).
std::optional<std::string> parse_update_transport(std::string_view value);

// GET `url` into the existing file `target`, at most `cap` body bytes within `limit`. The status
// (200 after a complete, flushed transfer; any other status leaves the file untouched), or Network,
// Size or Io. `plain_http_origin` is the accepted local test server, if any.
Result<int, UpdateError> download_to_file(const std::string& url, const std::filesystem::path& target,
                                          std::uint64_t cap, std::chrono::seconds limit,
                                          const std::optional<std::string>& plain_http_origin = {});

// The catalog bytes from the lane (or the test server), through "catalog.<pid>.json" in the
// updater folder: Io, Network, Unavailable, or Envelope for an oversized catalog.
Result<std::string, UpdateError> fetch_catalog(const std::optional<std::string>& transport,
                                               const UpdateLane& lane,
                                               const std::filesystem::path& updater_dir);

// Progress of one download: the clock of the last report (at first the start of the download),
// the offer's size, and where the text "Downloading… N%" goes (the page's update sheet).
struct DownloadProgress {
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  std::uint64_t size = 0;
  std::function<void(const std::string&)> report;
};

// Removes whatever is at `path` and creates a new empty file there (never through a link).
Result<void, UpdateError> reset_download_file(const std::filesystem::path& path);

Result<int, UpdateError> download_with_progress(const std::string& url, const std::filesystem::path& path,
                                                std::uint64_t limit, std::chrono::seconds timeout,
                                                DownloadProgress& progress,
                                                const std::optional<std::string>& plain_http_origin = {});

// Downloads the offer's archive to `path` and checks its size and digest; the file is removed on
// every error.
Result<void, UpdateError> download_update(const std::optional<std::string>& transport, const Offer& offer,
                                          const std::filesystem::path& path, DownloadProgress& progress);

// Size, digest and the offer's Ed25519 signature over the archive bytes; leaves the file in place.
Result<void, UpdateError> verify_downloaded_archive(const std::filesystem::path& path, const Offer& offer,
                                                    const UpdateLane& lane);

}  // namespace varnock::updater
