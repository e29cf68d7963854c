/*
 * Writes and deletes the user's autostart desktop entries. add checks the name, builds the Exec
 * value with desktop_exec_value, and writes the entry to a hidden temporary file in autostart_dir.
 * It flushes that file, renames it over <name>.desktop, then flushes the folder. remove unlinks
 * the entry and flushes the folder.
 */
#include "platform/linux/xdg_autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/linux/desktop_entry.h"
#include "base/private_folder.h"

namespace varnock::platform::linux_impl {
namespace {

// Allows 1 to 200 ASCII letters, digits, '.', '-' or '_', never a leading '.'. So "my-app" passes,
// while "a/b", ".x" and ".." fail, keeping the entry one file apart from the hidden temporary
// name.
bool name_is_safe(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("autostart folder cannot be opened");
  int r = ::fsync(fd);
  ::close(fd);
  if (r != 0) return fail("autostart folder cannot be flushed");
  return {};
}

}  // namespace

// Only absolute values count: XDG_CONFIG_HOME="cfg" with HOME="/home/u" gives
// /home/u/.config/autostart.
std::optional<std::filesystem::path> autostart_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".config" / "autostart";
  return std::nullopt;
}

Status XdgAutostart::add(const std::string& name, const std::vector<std::string>& argv) {
  if (!name_is_safe(name) || argv.empty()) return fail("autostart entry refused");
  const Result<std::string> exec = desktop_exec_value(argv, DesktopEntryKind::sign_in);
  if (!exec) return fail(exec.error());
  auto dir = autostart_dir();
  if (!dir) return fail("no autostart folder");
  if (make_private_folders(*dir)) return fail("autostart folder cannot be made");

  std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + *exec +
                     "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  auto target = *dir / (name + ".desktop");
  auto temp = *dir / ("." + name + ".desktop.next");
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("autostart entry cannot be created");
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    // A write cut short by a signal is retried; a zero or failed write ends the loop as a failure.
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<std::size_t>(w);
  }
  // Data is flushed and close checked before the rename, so the entry never appears half written.
  // On failure the temporary file goes and the old entry stays.
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return fail("autostart entry cannot be written");
  }
  return fsync_dir(*dir);
}

Status XdgAutostart::remove(const std::string& name) {
  if (!name_is_safe(name)) return fail("autostart entry refused");
  auto dir = autostart_dir();
  if (!dir) return fail("no autostart folder");
  auto target = *dir / (name + ".desktop");
  if (::unlink(target.c_str()) != 0) {
    // An entry already gone counts as removed, without a folder flush.
    if (errno == ENOENT) return {};
    return fail("autostart entry cannot be removed");
  }
  return fsync_dir(*dir);
}

}  // namespace varnock::platform::linux_impl
