#include "updater/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/file_read.h"

namespace varnock::updater {

int create_new_file(const std::filesystem::path& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  // The umask can only take bits away (a program without its execute bit would not run).
  if (fd >= 0 && ::fchmod(fd, mode) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

std::mutex observer_lock;
FlushObserver observer;

void observe(std::string_view kind, const std::filesystem::path& path) {
  std::lock_guard<std::mutex> hold(observer_lock);
  if (observer) observer(kind, path);
}

std::atomic<FileOpHook> g_file_op_hook{nullptr};

}  // namespace

void set_file_op_hook(FileOpHook hook) { g_file_op_hook.store(hook); }

void record_file_op(FileOp op, const std::filesystem::path& path, const std::filesystem::path& target) {
  if (auto hook = g_file_op_hook.load()) hook(op, path, target);
}

bool flush_file(int fd, const std::filesystem::path& path) {
  if (::fsync(fd) != 0) return false;
  record_file_op(FileOp::FlushFile, path);
  return true;
}

bool rename_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) return false;
  record_file_op(FileOp::Rename, source, target);
  return true;
}

bool write_file_atomically(const std::filesystem::path& target, std::string_view text) {
  const std::filesystem::path temp = target.parent_path() / ("." + target.filename().string() + ".next");
  ::unlink(temp.c_str());
  int fd = create_new_file(temp);
  if (fd < 0) return false;
  bool ok = write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (ok) record_file_op(FileOp::Write, temp);
  ok = ok && flush_file(fd, temp);
  ok = ::close(fd) == 0 && ok;
  ok = ok && rename_file(temp, target) && flush_parent_folder(target);
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

void set_flush_observer(FlushObserver next) {
  std::lock_guard<std::mutex> hold(observer_lock);
  observer = std::move(next);
}

bool flush_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (ok) {
    observe("folder", folder);
    record_file_op(FileOp::FlushFolder, folder);
  }
  return ok;
}

bool flush_parent_folder(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return flush_folder(parent.empty() ? std::filesystem::path(".") : parent);
}

bool flush_file_data(const std::filesystem::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return false;
  const bool ok = ::fdatasync(fd->get()) == 0;
  if (ok) observe("file", path);
  return ok;
}

ReadOutcome read_small_file(const std::filesystem::path& path, std::size_t cap, std::string& out) {
  out.clear();
  auto text = read_regular_file(path, cap);
  if (!text) return text.error().kind == FileReadFailure::Kind::Missing ? ReadOutcome::Missing : ReadOutcome::Failed;
  out = std::move(*text);
  return ReadOutcome::Read;
}

}  // namespace varnock::updater
