#include "platform/linux/xdg_scheme_registrar.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <optional>
#include <system_error>

#include "base/file_replace.h"
#include "base/private_folder.h"

namespace varnock::platform::linux_impl {
namespace fs = std::filesystem;
namespace {

constexpr std::uintmax_t kMaxReadBytes = 1 << 20;

fs::path xdg_home(const char* variable, const char* fallback_under_home) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return {};
  return fs::path(home) / fallback_under_home;
}

// The file's text; empty when it does not exist; none when it cannot be read or is too large.
std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return ec ? std::nullopt : std::optional<std::string>(std::string());
  if (fs::file_size(path, ec) > kMaxReadBytes || ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trimmed(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t\r");
  return std::string(s.substr(begin, end - begin + 1));
}

// The key of a "key=value" line (blanks around it allowed, as key files allow them), or empty.
std::string key_of(const std::string& line) {
  const auto eq = line.find('=');
  return eq == std::string::npos ? std::string() : trimmed(std::string_view(line).substr(0, eq));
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
    } else if (in_defaults && key_of(line) == mime_type) {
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

bool XdgSchemeRegistrar::is_default_handler(const std::string& current, const std::string& mime_type,
                                            const std::string& desktop_file) {
  std::istringstream in(current);
  std::string line;
  bool in_defaults = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      in_defaults = trimmed(line) == "[Default Applications]";
    } else if (in_defaults && key_of(line) == mime_type) {
      // The first entry of the list is the default.
      const std::string value = trimmed(std::string_view(line).substr(line.find('=') + 1));
      return value.substr(0, value.find(';')) == desktop_file;
    }
  }
  return false;
}

Status XdgSchemeRegistrar::register_scheme(const std::string& scheme, const std::string& display_name,
                                           const std::string& executable) {
  const std::string mime_type = "x-scheme-handler/" + scheme;
  const fs::path entry_path = data_home_ / "applications" / desktop_file_name(scheme);
  const fs::path mimeapps_path = config_home_ / "mimeapps.list";
  if (data_home_.empty()) return fail(entry_path.string());

  // Each file is written only when it lacks what this start would write: an unchanged start writes
  // nothing, and a linked file is changed where the link points, keeping its mode.
  bool printable = true;
  for (unsigned char c : executable + display_name) printable = printable && c >= 0x20 && c != 0x7F;
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + display_name +
                            "\nExec=" + exec_value(executable) +
                            "\nTerminal=false\nNoDisplay=true\nMimeType=" + mime_type + ";\n";
  const std::optional<std::string> old_entry = read_text(entry_path);
  if (!printable || !old_entry) return fail(entry_path.string());
  if (*old_entry != entry) {
    if (make_private_folders(entry_path.parent_path()) || !write_file_replacing(entry_path, entry))
      return fail(entry_path.string());
  }

  if (config_home_.empty()) return fail(mimeapps_path.string());
  const std::optional<std::string> current = read_text(mimeapps_path);
  if (!current) return fail(mimeapps_path.string());
  if (is_default_handler(*current, mime_type, desktop_file_name(scheme))) return {};
  if (make_private_folders(config_home_) || !write_file_replacing(mimeapps_path, with_default_handler(*current, mime_type, desktop_file_name(scheme))))
    return fail(mimeapps_path.string());
  return {};
}

}  // namespace varnock::platform::linux_impl
