#include "release/build_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "release/child_process.h"
#include "release/key_store.h"
#include "release/lock_holder.h"

namespace varnock::release {

namespace fs = std::filesystem;

namespace {

std::string error_text(const std::error_code& ec) { return ec.message(); }

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  char bx[65536], by[65536];
  for (;;) {
    x.read(bx, sizeof bx);
    y.read(by, sizeof by);
    if (x.gcount() != y.gcount() || std::memcmp(bx, by, static_cast<std::size_t>(x.gcount())) != 0) return false;
    if (x.gcount() == 0) return true;  // the sizes were the same
  }
}

// Whether `have` already is what `want` is: the same kind, mode and bytes (or link target).
bool already(const fs::path& want, const fs::path& have) {
  struct stat w {}, h {};
  if (::lstat(want.c_str(), &w) != 0 || ::lstat(have.c_str(), &h) != 0) return false;
  if ((w.st_mode & S_IFMT) != (h.st_mode & S_IFMT)) return false;
  if (S_ISDIR(w.st_mode)) return true;
  if (S_ISLNK(w.st_mode)) return fs::read_symlink(want) == fs::read_symlink(have);
  return (w.st_mode & 07777) == (h.st_mode & 07777) && w.st_size == h.st_size && same_bytes(want, have);
}

// Brings `tree` to what `fresh` holds (see the header), moving what differs out of `fresh`.
Status bring_to(const fs::path& fresh, const fs::path& tree) {
  std::error_code ec;
  fs::create_directories(tree, ec);
  if (ec) return fail(tree.string() + " cannot be made (" + error_text(ec) + ")");
  // First away what the commit does not hold, or holds as another kind of item.
  std::vector<fs::path> gone;
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(tree);
    struct stat w {}, h {};
    if (::lstat((fresh / rel).c_str(), &w) != 0 || ::lstat(it->path().c_str(), &h) != 0 ||
        (w.st_mode & S_IFMT) != (h.st_mode & S_IFMT)) {
      gone.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  if (ec) return fail(tree.string() + " cannot be read (" + error_text(ec) + ")");
  for (const fs::path& item : gone) {
    fs::remove_all(item, ec);
    if (ec) return fail(item.string() + " cannot be removed (" + error_text(ec) + ")");
  }
  // Then in what is new or changed; folders are made as they come, before what they hold.
  for (fs::recursive_directory_iterator it(fresh, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(fresh);
    const fs::path have = tree / rel;
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      if (!fs::is_directory(fs::symlink_status(have))) fs::create_directory(have, ec);
      if (!ec) fs::permissions(have, fs::status(it->path()).permissions(), ec);
      if (ec) return fail(have.string() + " cannot be made (" + error_text(ec) + ")");
      continue;
    }
    if (already(it->path(), have)) continue;
    if (::rename(it->path().c_str(), have.c_str()) != 0) {
      return fail(have.string() + std::string(" cannot be replaced (") + std::strerror(errno) + ")");
    }
  }
  if (ec) return fail(fresh.string() + " cannot be read (" + error_text(ec) + ")");
  return {};
}

}  // namespace

Result<BuildFolder, std::string> BuildFolder::take(const fs::path& given, std::string_view doing) {
  std::error_code ec;
  fs::path folder = fs::absolute(given, ec).lexically_normal();
  if (folder.filename().empty()) folder = folder.parent_path();
  // Made by the command for itself: nobody else's to write, whatever the umask.
  if (!ec && !folder.parent_path().empty()) fs::create_directories(folder.parent_path(), ec);
  if (!ec && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
  if (ec) return fail("the build folder " + given.string() + " cannot be made (" + error_text(ec) + ")");
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return fail("the build folder " + folder.string() + " is not a folder");
  if (auto why = why_private_folder_is_open(dir.get(), "the build folder " + folder.string())) return fail(*why);
  auto fd = take_lock_file(dir.get(), kBuildLockName, "the build folder's lock file " + (folder / kBuildLockName).string(), doing,
                           "the build folder " + folder.string() + " is in use by another run: ",
                           "; give another --build-dir, or release once it has ended");
  if (!fd) return fail(fd.error());
  return BuildFolder(folder, std::move(*fd));
}

BuildFolder::~BuildFolder() {
  if (lock_.get() >= 0) (void)!::ftruncate(lock_.get(), 0);
}

Status BuildFolder::export_commit(const fs::path& source, const std::string& commit) {
  const fs::path archive = folder_ / "tree.tar";
  const fs::path fresh = folder_ / "tree.new";
  std::error_code ec;
  fs::remove_all(fresh, ec);
  if (!ec) fs::remove(archive, ec);
  if (!ec) fs::create_directory(fresh, ec);
  if (ec) return fail("the build folder " + folder_.string() + " cannot be written (" + error_text(ec) + ")");
  // The commit's own attributes alone decide what the archive holds, never the checkout's files.
  if (auto done = run_program({"git", "--no-optional-locks", "-C", source.string(), "archive", "--format=tar", "-o", archive.string(), commit});
      !done) {
    return fail("the commit " + commit + " cannot be exported (" + done.error() + ")");
  }
  // Extracted with the time of now (--touch): what changed must look newer than what was built.
  if (auto done = run_program({"tar", "--extract", "--touch", "--no-same-owner", "--file", archive.string(), "--directory", fresh.string()});
      !done) {
    return fail("the commit " + commit + " cannot be exported (" + done.error() + ")");
  }
  if (auto brought = bring_to(fresh, tree()); !brought) return fail("the commit " + commit + " cannot be exported: " + brought.error());
  fs::remove_all(fresh, ec);
  fs::remove(archive, ec);
  return {};
}

}  // namespace varnock::release
