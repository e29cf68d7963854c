#include "updater/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "base/digest.h"
#include "base/private_folder.h"
#include "updater/file_ops.h"

namespace varnock::updater {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
 private:
  int fd_;
};

UpdateError archive_error(std::string_view check) { return UpdateError::archive(check); }

// Makes every missing folder from `staged` down to `folder`, adding each one made to `made`; a
// folder already there must be a real folder, not a link.
bool make_folders(const std::filesystem::path& staged, const std::filesystem::path& folder,
                  std::vector<std::filesystem::path>& made) {
  std::filesystem::path current = staged;
  for (const auto& part : folder.lexically_relative(staged)) {
    if (part == ".") continue;
    current /= part;
    const std::error_code ec = make_private_folder(current);
    if (!ec) {
      made.push_back(current);
      continue;
    }
    struct stat st {};
    if (ec != std::errc::file_exists || ::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

bool is_safe_archive_path(std::string_view path) {
  if (!is_relative_update_path(path)) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.ends_with('.')) return false;
    std::string stem(segment.substr(0, segment.find('.')));
    for (char& c : stem) c = ascii_upper(c);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9') {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::filesystem::path, UpdateError> verify_update_archive(const std::filesystem::path& download,
                                                                 const Offer& offer, const UpdateLane& lane,
                                                                 const std::filesystem::path& staging_dir) {
  std::shared_ptr<platform::ZipReader> reader = platform::zip_reader();
  if (!reader) return fail(UpdateError::io());
  auto opened = reader->open(download);
  if (!opened) {
    return fail(opened.error() == platform::ZipOpenFailure::Io ? UpdateError::io() : archive_error("zip"));
  }
  platform::ZipArchive& archive = **opened;
  const std::uint64_t count = archive.entry_count();
  if (count > kMaxArchiveEntries) return fail(archive_error("entries"));

  const std::map<std::string, std::string>& payload = offer.manifest.payload;
  const std::string top = lane.app_name + "/";
  std::set<std::string> name_keys;
  std::set<std::string> accepted;
  std::uint64_t declared_total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::optional<platform::ZipEntryInfo> info = archive.entry(i);
    if (!info) return fail(archive_error("zip"));
    const std::string& name = info->name;
    if (name.find('\\') != std::string::npos) return fail(archive_error("path"));
    std::string key = name;
    while (!key.empty() && key.back() == '/') key.pop_back();
    for (char& c : key) c = ascii_lower(c);
    if (!name_keys.insert(key).second) return fail(archive_error("path"));
    if (!name.starts_with(top)) return fail(archive_error("top"));
    const std::string rest = name.substr(top.size());
    const std::uint32_t type = info->unix_mode ? (*info->unix_mode & 0xF000u) : 0;

    if (name.ends_with('/')) {
      if (type != 0 && type != 0x4000) return fail(archive_error("type"));
      if (rest.empty()) continue;
      const std::string folder = rest.substr(0, rest.size() - 1);
      if (!is_safe_archive_path(folder)) return fail(archive_error("type"));
      auto leads_to_file = [&](const auto& entry) { return entry.first.starts_with(rest); };
      if (std::none_of(payload.begin(), payload.end(), leads_to_file)) return fail(archive_error("unlisted"));
      continue;
    }
    if (type != 0 && type != 0x8000) return fail(archive_error("type"));
    if (!is_safe_archive_path(rest) || !payload.contains(rest)) return fail(archive_error("unlisted"));
    accepted.insert(rest);
    if (info->size > kMaxUnpackedBytes - declared_total) return fail(archive_error("size"));
    declared_total += info->size;
  }
  if (accepted.empty() || accepted.size() < payload.size()) return fail(archive_error("missing"));
  if (!accepted.contains(lane.exe_name)) return fail(archive_error("missing"));

  if (make_private_folder(staging_dir)) return fail(UpdateError::io());
  const std::filesystem::path staged = staging_dir / lane.app_name;
  if (make_private_folder(staged)) return fail(UpdateError::io());

  auto unpacked = unpack_update_archive(archive, lane, staged, offer);
  if (unpacked && !(flush_folder(staging_dir) && flush_parent_folder(staging_dir))) unpacked = fail(UpdateError::io());
  if (!unpacked) {
    std::error_code ignored;
    std::filesystem::remove_all(staging_dir, ignored);
    return fail(unpacked.error());
  }
  return staged;
}

Result<std::filesystem::path, UpdateError> unpack_update_archive(platform::ZipArchive& archive,
                                                                 const UpdateLane& lane,
                                                                 const std::filesystem::path& staged,
                                                                 const Offer& offer) {
  const std::string top = lane.app_name + "/";
  std::vector<std::uint8_t> buffer(kUnpackChunkBytes);
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;  // in the order made: parents before children
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    std::unique_ptr<platform::ZipEntryReader> entry = archive.open_entry(i);
    std::optional<platform::ZipEntryInfo> info = archive.entry(i);
    if (!entry || !info) return fail(archive_error("zip"));
    const std::string& name = info->name;
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    if (!name.starts_with(top)) return fail(archive_error("path"));
    const std::string rest = name.substr(top.size());
    const std::filesystem::path target = staged / rest;

    if (!make_folders(staged, target.parent_path(), folders)) return fail(UpdateError::io());
    // The signed archive says which files run (the program, the install step): they keep their
    // owner's run bit, as the first install left them; nothing gets more than its owner's rights.
    const bool runs = info->unix_mode && (*info->unix_mode & S_IXUSR) != 0;
    const int raw = create_new_file(target, runs ? 0700 : 0600);
    if (raw < 0) return fail(UpdateError::io());
    FdCloser guard(raw);
    files.push_back(target);

    Sha256 digest;
    std::uint64_t written = 0;
    while (true) {
      std::optional<std::size_t> n = entry->read(buffer);
      if (!n) return fail(archive_error("zip"));
      if (*n == 0) break;
      written += *n;
      if (written > kMaxUnpackedBytes || written > info->size) return fail(archive_error("size"));
      std::span<const std::uint8_t> piece(buffer.data(), *n);
      digest.update(piece);
      if (!write_all(raw, piece)) return fail(UpdateError::io());
    }
    auto listed = offer.manifest.payload.find(rest);
    if (written != info->size || listed == offer.manifest.payload.end() || to_hex(digest.finish()) != listed->second) {
      return fail(archive_error("digest"));
    }
    // The disk starts on this file while the next one is unpacked; the flush below then waits for
    // all of them at once instead of once per file.
    ::sync_file_range(raw, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  for (const auto& file : files) {
    if (!flush_file_data(file)) return fail(UpdateError::io());
  }
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    if (!flush_folder(*folder)) return fail(UpdateError::io());
  }
  if (!flush_folder(staged)) return fail(UpdateError::io());
  return staged;
}

}  // namespace varnock::updater
