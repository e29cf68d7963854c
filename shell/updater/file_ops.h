#pragma once
// File steps shared by the updater's modules: files are created new and never through a link,
// and flushed to the disk before anyone relies on them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace varnock::updater {

// Opens `path` for writing as a new file (O_EXCL, no link followed); -1 on failure.
int create_new_file(const std::filesystem::path& path);
// Writes every byte; false on failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes);
// fsync of the folder that holds `path`.
bool flush_parent_folder(const std::filesystem::path& path);

enum class ReadOutcome { Read, Missing, Failed };
// Reads the whole file (at most `cap` bytes; a longer file fails), never through a link.
ReadOutcome read_small_file(const std::filesystem::path& path, std::size_t cap, std::string& out);

}  // namespace varnock::updater
