#include "platform/linux/xdg_scheme_registrar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace varnock::platform::linux_impl {
namespace fs = std::filesystem;
namespace {

constexpr std::uintmax_t kMaxMimeappsBytes = 1 << 20;

fs::path xdg_home(const char* variable, const char* fallback_under_home) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return {};
  return fs::path(home) / fallback_under_home;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Readers never see half a file: a flushed temporary file in the same folder is renamed over it.
bool replace_file(const fs::path& target, const std::string& text) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return false;
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

XdgSchemeRegistrar::XdgSchemeRegistrar(fs::path data_home, fs::path config_home)
    : data_home_(data_home.empty() ? xdg_home("XDG_DATA_HOME", ".local/share") : std::move(data_home)),
      config_home_(config_home.empty() ? xdg_home("XDG_CONFIG_HOME", ".config") : std::move(config_home)) {}

Result<std::string> XdgSchemeRegistrar::executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fail("the program's path is not known");
  return exe.string();
}

std::string XdgSchemeRegistrar::desktop_file_name(const std::string& scheme) {
  return scheme + "-scheme-handler.desktop";
}

std::string XdgSchemeRegistrar::exec_value(const std::string& executable) {
  // Quoted argument rules first (backslash before " ` $ \), then the string escape of the backslash,
  // and "%" doubled so that it is not read as a field code.
  std::string out = "\"";
  for (char c : executable) {
    switch (c) {
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  out += "\" %u";
  return out;
}

std::string XdgSchemeRegistrar::with_default_handler(const std::string& current, const std::string& mime_type,
                                                     const std::string& desktop_file) {
  const std::string entry = mime_type + "=" + desktop_file + ";";
  std::istringstream in(current);
  std::string line, out;
  bool in_defaults = false, placed = false, saw_defaults = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      if (in_defaults && !placed) {
        out += entry + "\n";
        placed = true;
      }
      in_defaults = line == "[Default Applications]";
      saw_defaults = saw_defaults || in_defaults;
    } else if (in_defaults && line.rfind(mime_type + "=", 0) == 0) {
      if (!placed) out += entry + "\n";
      placed = true;
      continue;
    }
    out += line + "\n";
  }
  if (in_defaults && !placed) {
    out += entry + "\n";
    placed = true;
  }
  if (!saw_defaults) {
    if (!out.empty() && out != "\n") out += "\n";
    out += "[Default Applications]\n" + entry + "\n";
  }
  return out;
}

Status XdgSchemeRegistrar::register_scheme(const std::string& scheme, const std::string& display_name,
                                           const std::string& executable) {
  const std::string mime_type = "x-scheme-handler/" + scheme;
  const fs::path entry_path = data_home_ / "applications" / desktop_file_name(scheme);
  const fs::path mimeapps_path = config_home_ / "mimeapps.list";
  if (data_home_.empty()) return fail(entry_path.string());

  bool printable = true;
  for (unsigned char c : executable + display_name) printable = printable && c >= 0x20 && c != 0x7F;
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + display_name +
                      "\nExec=" + exec_value(executable) +
                      "\nTerminal=false\nNoDisplay=true\nMimeType=" + mime_type + ";\n";
  if (!printable || !replace_file(entry_path, entry)) return fail(entry_path.string());

  if (config_home_.empty()) return fail(mimeapps_path.string());
  std::string current;
  std::error_code ec;
  if (fs::exists(mimeapps_path, ec)) {
    if (fs::file_size(mimeapps_path, ec) > kMaxMimeappsBytes || ec) return fail(mimeapps_path.string());
    std::ifstream in(mimeapps_path, std::ios::binary);
    if (!in) return fail(mimeapps_path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    current = ss.str();
  }
  if (!replace_file(mimeapps_path, with_default_handler(current, mime_type, desktop_file_name(scheme))))
    return fail(mimeapps_path.string());
  return {};
}

}  // namespace varnock::platform::linux_impl
