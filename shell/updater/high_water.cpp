#include "updater/high_water.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file_read.h"
#include "updater/file_ops.h"
#include "updater/record_json.h"

namespace varnock::updater {

namespace {

// A floor file is a few dozen bytes; anything far larger is not one.
constexpr std::size_t kMaxHighWaterBytes = 1 << 20;

}  // namespace

Result<Offer, UpdateError> accept_update_offer(std::string_view catalog, const UpdateLane& lane,
                                               std::string_view running_version, std::uint64_t now,
                                               const HighWater& floor) {
  auto offer = verify_signed_catalog(catalog, lane, now);
  if (!offer) return offer;
  std::optional<Version> offered = parse_version(offer->version);
  if (!offered) return fail(UpdateError::offer("version"));
  if (offer->sequence < floor.sequence) return fail(UpdateError::of(UpdateErrorKind::Rollback));
  if (std::optional<Version> floor_version = parse_version(floor.version); floor_version && *offered < *floor_version) {
    return fail(UpdateError::of(UpdateErrorKind::Rollback));
  }
  std::optional<Version> running = parse_version(running_version);
  if (!running) return fail(UpdateError::offer("current"));
  if (*offered <= *running) return fail(UpdateError::of(UpdateErrorKind::UpToDate));
  return offer;
}

std::string serialize_high_water(const HighWater& floor) {
  return "{\"sequence\":" + std::to_string(floor.sequence) + ",\"version\":" +
         nlohmann::json(floor.version).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

std::optional<HighWater> deserialize_high_water(std::string_view text) {
  std::optional<JsonNode> root = parse_record_json(text);
  if (!root) return std::nullopt;
  const JsonNode* sequence = nullptr;
  const JsonNode* version = nullptr;
  if (root->kind == JsonNode::Kind::Array) {
    if (root->items.size() != 2) return std::nullopt;
    sequence = &root->items[0];
    version = &root->items[1];
  } else if (root->kind == JsonNode::Kind::Object) {
    for (const auto& [name, value] : root->members) {
      const JsonNode** slot = name == "sequence" ? &sequence : name == "version" ? &version : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return std::nullopt;
      *slot = &value;
    }
    if (sequence == nullptr || version == nullptr) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (sequence->kind != JsonNode::Kind::Unsigned || version->kind != JsonNode::Kind::String) return std::nullopt;
  return HighWater{sequence->number, version->text};
}

namespace {

enum class FloorRead { Stored, Absent, Unreadable };

FloorRead load_floor(const std::filesystem::path& updater_dir, HighWater& floor) {
  floor = HighWater{};
  std::string text;
  switch (read_small_file(updater_dir / kHighWaterFile, kMaxHighWaterBytes, text)) {
    case ReadOutcome::Missing: return FloorRead::Absent;
    case ReadOutcome::Failed: return FloorRead::Unreadable;
    case ReadOutcome::Read: break;
  }
  if (auto stored = deserialize_high_water(text)) floor = std::move(*stored);
  return FloorRead::Stored;
}

}  // namespace

HighWater read_high_water(const std::filesystem::path& updater_dir) {
  HighWater floor;
  load_floor(updater_dir, floor);
  return floor;
}

Result<HighWater, UpdateError> write_high_water(const std::filesystem::path& updater_dir, const Offer& offer) {
  HighWater stored;
  // A floor that exists but cannot be read may be higher than anything we would write now.
  if (load_floor(updater_dir, stored) == FloorRead::Unreadable) return fail(UpdateError::io());

  HighWater next = stored;
  std::optional<Version> offered = parse_version(offer.version);
  std::optional<Version> kept = parse_version(stored.version);
  if (offered && (!kept || *kept < *offered)) next.version = offer.version;
  next.sequence = std::max(stored.sequence, offer.sequence);
  if (stored.sequence >= offer.sequence && next.version == stored.version) return stored;

  const std::filesystem::path target = updater_dir / kHighWaterFile;
  std::filesystem::path temp = target;
  temp += "." + std::to_string(::getpid());
  ::unlink(temp.c_str());  // a left-over of a failed write, or a planted link: never written through
  int fd = create_new_file(temp);
  if (fd < 0) return fail(UpdateError::io());
  const std::string text = serialize_high_water(next);
  bool ok = write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (ok) record_file_op(FileOp::Write, temp);
  ok = ok && flush_file(fd, temp);
  ok = ::close(fd) == 0 && ok;
  if (!ok) return fail(UpdateError::io());
  if (auto moved = replace_file(temp, target); !moved) return fail(moved.error());
  return next;
}

Result<void, UpdateError> replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  bool synced = false;
  {
    auto opened = open_regular_file(source);
    if (!opened) return fail(UpdateError::io());
    synced = flush_file(opened->get(), source);
  }
  if (!synced) return fail(UpdateError::io());
  if (!rename_file(source, target)) return fail(UpdateError::io());
  if (!flush_parent_folder(target)) return fail(UpdateError::io());
  return {};
}

}  // namespace varnock::updater
