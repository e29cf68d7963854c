#pragma once
// File steps shared by the updater's modules: files are created new and never through a link,
// and flushed to the disk before anyone relies on them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace varnock::updater {

// Opens `path` for writing as a new file (O_EXCL, no link followed) with exactly `mode`, whatever the
// umask (records 0600, a program 0700); -1 on failure.
int create_new_file(const std::filesystem::path& path, mode_t mode = 0600);
// Writes every byte; false on failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes);
// fsync of the folder that holds `path`.
bool flush_parent_folder(const std::filesystem::path& path);
// fsync of `folder` itself, so the entries made in it last.
bool flush_folder(const std::filesystem::path& folder);
// fdatasync of the file at `path` (opened again, never through a link).
bool flush_file_data(const std::filesystem::path& path);

// fsync of the file open as `fd` (named `path` for the record of operations).
bool flush_file(int fd, const std::filesystem::path& path);
// rename(2) of a file, replacing the target.
bool rename_file(const std::filesystem::path& source, const std::filesystem::path& target);

// A record that must never be seen half written, replaced as a whole: a fresh temporary file beside
// it (".", its name, ".next"; a left-over one is removed first, never written through) is written,
// flushed, renamed over it, and the folder flushed.
bool write_file_atomically(const std::filesystem::path& target, std::string_view text);

// Seam for tests: told of every flush above as it succeeds ("folder" or "file", the path).
using FlushObserver = std::function<void(std::string_view kind, const std::filesystem::path& path)>;
void set_flush_observer(FlushObserver observer);

// Tests only: sees each file operation of the updater's records as it completes, so the order
// "write, flush the file, rename, flush the folder" can be checked. The product never sets it.
enum class FileOp { Write, FlushFile, Rename, FlushFolder, Remove };
using FileOpHook = void (*)(FileOp op, const std::filesystem::path& path, const std::filesystem::path& target);
void set_file_op_hook(FileOpHook hook);
void record_file_op(FileOp op, const std::filesystem::path& path, const std::filesystem::path& target = {});

enum class ReadOutcome { Read, Missing, Failed };
// Reads the whole file (at most `cap` bytes; a longer file fails), never through a link; anything
// but a regular file fails without waiting (base/file_read).
ReadOutcome read_small_file(const std::filesystem::path& path, std::size_t cap, std::string& out);

}  // namespace varnock::updater
