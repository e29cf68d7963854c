#pragma once
// The rollback floor: the highest release version and sequence ever accepted, kept in
// "high-water.json" in the updater folder. It only rises.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updater/catalog.h"
#include "updater/update_error.h"
#include "updater/update_lane.h"

namespace varnock::updater {

inline constexpr const char* kHighWaterFile = "high-water.json";

struct HighWater {
  std::uint64_t sequence = 0;
  std::string version;  // as the offer wrote it; empty in the empty floor
  friend bool operator==(const HighWater&, const HighWater&) = default;
};

// Verifies the catalog, then refuses an offer below the floor (Rollback), an unusable running
// version (Offer "current") or an offer not newer than the running version (UpToDate).
Result<Offer, UpdateError> accept_update_offer(std::string_view catalog, const UpdateLane& lane,
                                               std::string_view running_version, std::uint64_t now,
                                               const HighWater& floor);

// Compact {"sequence":N,"version":"..."} in that order.
std::string serialize_high_water(const HighWater& floor);
// None for a text that breaks the file's reading rules.
std::optional<HighWater> deserialize_high_water(std::string_view text);

// The stored floor; a missing, unreadable or damaged file is the empty floor.
HighWater read_high_water(const std::filesystem::path& updater_dir);

// Raises the floor to the offer. Io when the new file cannot be written and moved into place, and
// also when a floor file exists but cannot be read: rewriting it from the empty floor could lower it.
Result<HighWater, UpdateError> write_high_water(const std::filesystem::path& updater_dir, const Offer& offer);

// Moves `source` over `target` in one rename, with the source's data and the target's folder
// flushed to the disk; Io on failure.
Result<void, UpdateError> replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace varnock::updater
