#pragma once
// Staging: the downloaded archive's table of contents checked against the signed manifest and the
// install layout, then unpacked into a fresh folder with every file's size and digest checked.
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/zip_reader.h"
#include "updater/catalog.h"
#include "updater/update_error.h"
#include "updater/update_lane.h"

namespace varnock::updater {

inline constexpr std::uint64_t kMaxArchiveEntries = 512;
inline constexpr std::uint64_t kMaxUnpackedBytes = 1073741824;
inline constexpr std::size_t kUnpackChunkBytes = 65536;

// A relative update path whose segments are neither reserved device names nor end in a dot.
bool is_safe_archive_path(std::string_view path);

// Checks the archive at `download` and unpacks it below `staging_dir` (which must not exist yet; its
// parent must). Answers the staged folder (`staging_dir` / app_name), or Io, or Archive with the
// failed check; after an unpacking failure `staging_dir` is gone again.
Result<std::filesystem::path, UpdateError> verify_update_archive(const std::filesystem::path& download,
                                                                 const Offer& offer, const UpdateLane& lane,
                                                                 const std::filesystem::path& staging_dir);

// Writes every file entry below `staged` (already made); only after the table of contents passed.
Result<std::filesystem::path, UpdateError> unpack_update_archive(platform::ZipArchive& archive,
                                                                 const UpdateLane& lane,
                                                                 const std::filesystem::path& staged,
                                                                 const Offer& offer);

}  // namespace varnock::updater
