#include "platform/linux/xdg_scheme_registrar.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/file_replace.h"
#include "base/private_folder.h"
#include "platform/linux/desktop_entry.h"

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

// The file's text; empty when it does not exist; the system's reason when it cannot be read, or
// that it is too large.
Result<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  if (!exists) return std::string();
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  if (size > kMaxReadBytes) return fail("larger than " + std::to_string(kMaxReadBytes) + " bytes");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(os_error_text(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A mimeapps.list line as GLib's key-file reader sees it: the line end ("\n", or "\r\n", whose "\r"
// GLib drops) kept apart so that a rewrite leaves every other line as it was.
struct KeyFileLine {
  std::string text, end;
  bool is_group = false, is_key = false;
  std::string name, value;  // the group's name, or the key and its value
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<KeyFileLine> key_file_lines(const std::string& text) {
  std::vector<KeyFileLine> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    KeyFileLine line;
    line.text = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (nl != std::string::npos) {
      line.end = "\n";
      if (!line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
        line.end = "\r\n";
      }
    }
    at = nl == std::string::npos ? text.size() : nl + 1;
    // Leading blanks are skipped; a group header may have blanks after its "]"; a key ends at the
    // first "=" less the blanks before it, and its value starts after the blanks that follow.
    std::string_view rest(line.text);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '[') {
      const std::size_t close = rest.find(']');
      if (close != std::string_view::npos &&
          rest.find_first_not_of(" \t", close + 1) == std::string_view::npos) {
        line.is_group = true;
        line.name = std::string(rest.substr(1, close - 1));
      }
    } else if (!rest.empty() && rest.front() != '#') {
      const std::size_t eq = rest.find('=');
      if (eq != std::string_view::npos && eq > 0) {
        std::string_view key = rest.substr(0, eq), value = rest.substr(eq + 1);
        while (!key.empty() && is_blank(key.back())) key.remove_suffix(1);
        while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
        line.is_key = true;
        line.name = std::string(key);
        line.value = std::string(value);
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

constexpr std::string_view kDefaults = "Default Applications";

// Writes one of the user's files (see write_file_replacing): through a link, also one whose target
// is not made yet (the target is created 0600 first, so the link stays), and a file made new is the
// user's alone whatever the umask.
Status write_user_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  const bool link = fs::is_symlink(path, ec);
  const bool existed = fs::exists(path, ec);
  if (link && !existed) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);  // follows the link
    if (fd < 0) return fail(os_error_text(errno));
    ::close(fd);
  }
  if (auto written = write_file_replacing(path, text); !written) return written;
  if (!existed && !link && ::chmod(path.c_str(), 0600) != 0) return fail(os_error_text(errno));
  return {};
}

// Makes the folder a file goes into, then writes the file; the failure is "<file>: <reason>".
Status write_into_private_folder(const fs::path& folder, const fs::path& path, const std::string& text) {
  if (auto ec = make_private_folders(folder)) return fail(path.string() + ": " + os_error_text(ec.value()));
  if (auto written = write_user_file(path, text); !written) return fail(path.string() + ": " + written.error());
  return {};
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

std::string XdgSchemeRegistrar::with_default_handler(const std::string& current, const std::string& mime_type,
                                                     const std::string& desktop_file) {
  const std::vector<KeyFileLine> lines = key_file_lines(current);
  const std::string eol = !lines.empty() && lines.front().end == "\r\n" ? "\r\n" : "\n";
  const std::string entry = mime_type + "=" + desktop_file + ";" + eol;
  std::string out;
  bool in_defaults = false, placed = false, saw_defaults = false;
  for (const KeyFileLine& line : lines) {
    if (line.is_group) {
      if (in_defaults && !placed) {
        out += entry;
        placed = true;
      }
      in_defaults = line.name == kDefaults;
      saw_defaults = saw_defaults || in_defaults;
    } else if (in_defaults && line.is_key && line.name == mime_type) {
      // GLib merges repeated groups and keeps a key's last value: ours takes the first place and
      // no later line may override it.
      if (!placed) out += entry;
      placed = true;
      continue;
    }
    out += line.text + (line.end.empty() ? eol : line.end);
  }
  if (in_defaults && !placed) {
    out += entry;
    placed = true;
  }
  if (!saw_defaults) {
    if (!lines.empty() && !(lines.size() == 1 && lines.front().text.empty())) out += eol;
    out += "[" + std::string(kDefaults) + "]" + eol + entry;
  }
  return out;
}

std::string XdgSchemeRegistrar::without_default_handler(const std::string& current, const std::string& mime_type,
                                                        const std::string& desktop_file) {
  std::string out;
  bool in_defaults = false;
  for (const KeyFileLine& line : key_file_lines(current)) {
    if (line.is_group) in_defaults = line.name == kDefaults;
    if (in_defaults && line.is_key && line.name == mime_type) {
      std::string kept;
      bool dropped = false;
      for (std::size_t at = 0; at < line.value.size();) {
        const std::size_t end = std::min(line.value.find(';', at), line.value.size());
        const std::string item = line.value.substr(at, end - at);
        if (item == desktop_file) dropped = true;
        else if (!item.empty()) kept += item + ";";
        at = end + 1;
      }
      if (dropped) {
        if (!kept.empty()) out += mime_type + "=" + kept + line.end;
        continue;
      }
    }
    out += line.text + line.end;
  }
  return out;
}

bool XdgSchemeRegistrar::is_default_handler(const std::string& current, const std::string& mime_type,
                                            const std::string& desktop_file) {
  bool in_defaults = false;
  std::optional<std::string> value;
  for (const KeyFileLine& line : key_file_lines(current)) {
    if (line.is_group) in_defaults = line.name == kDefaults;
    else if (in_defaults && line.is_key && line.name == mime_type) value = line.value;
  }
  // The first entry of the list is the default.
  return value && value->substr(0, value->find(';')) == desktop_file;
}

Status XdgSchemeRegistrar::register_scheme(const std::string& scheme, const std::string& display_name,
                                           const std::string& executable) {
  const std::string mime_type = "x-scheme-handler/" + scheme;
  const fs::path entry_path = data_home_ / "applications" / desktop_file_name(scheme);
  const fs::path mimeapps_path = config_home_ / "mimeapps.list";
  if (data_home_.empty()) return fail(entry_path.string() + ": no data folder (neither XDG_DATA_HOME nor HOME is an absolute path)");

  // Each file is written only when it lacks what this start would write: an unchanged start writes
  // nothing, and a linked file is changed where the link points, keeping its mode.
  for (unsigned char c : display_name)
    if (c < 0x20 || c == 0x7F) return fail(entry_path.string() + ": the display name holds a control character");
  const Result<std::string> exec = desktop_exec_value({executable}, DesktopEntryKind::url_handler);
  if (!exec) return fail(entry_path.string() + ": " + exec.error());
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + display_name + "\nExec=" + *exec +
                            "\nTerminal=false\nNoDisplay=true\nMimeType=" + mime_type + ";\n";
  const Result<std::string> old_entry = read_text(entry_path);
  if (!old_entry) return fail(entry_path.string() + ": " + old_entry.error());
  if (*old_entry != entry) {
    if (auto written = write_into_private_folder(entry_path.parent_path(), entry_path, entry); !written) return written;
  }

  if (config_home_.empty()) return fail(mimeapps_path.string() + ": no configuration folder (neither XDG_CONFIG_HOME nor HOME is an absolute path)");
  const Result<std::string> current = read_text(mimeapps_path);
  if (!current) return fail(mimeapps_path.string() + ": " + current.error());
  if (is_default_handler(*current, mime_type, desktop_file_name(scheme))) return {};
  return write_into_private_folder(config_home_, mimeapps_path,
                                   with_default_handler(*current, mime_type, desktop_file_name(scheme)));
}

Result<bool> XdgSchemeRegistrar::withdraw_scheme(const std::string& scheme, const std::string& executable) {
  if (data_home_.empty()) return false;
  const fs::path entry_path = data_home_ / "applications" / desktop_file_name(scheme);
  const Result<std::string> entry = read_text(entry_path);
  if (!entry) return fail(entry_path.string() + ": " + entry.error());
  const Result<std::string> exec = desktop_exec_value({executable}, DesktopEntryKind::url_handler);
  if (!exec) return false;  // no entry was ever written for such a path
  // The last Exec of the entry's group is the one a desktop runs.
  std::optional<std::string> runs;
  bool in_entry = false;
  for (const KeyFileLine& line : key_file_lines(*entry)) {
    if (line.is_group) in_entry = line.name == "Desktop Entry";
    else if (in_entry && line.is_key && line.name == "Exec") runs = line.value;
  }
  if (runs != *exec) return false;
  // The entry alone makes the program a handler, default or not: it goes first, and the default
  // that would name a missing entry after it.
  if (::unlink(entry_path.c_str()) != 0 && errno != ENOENT) return fail(entry_path.string() + ": " + os_error_text(errno));
  if (config_home_.empty()) return true;
  const fs::path mimeapps_path = config_home_ / "mimeapps.list";
  const Result<std::string> current = read_text(mimeapps_path);
  if (!current) return fail(mimeapps_path.string() + ": " + current.error());
  const std::string rest = without_default_handler(*current, "x-scheme-handler/" + scheme, desktop_file_name(scheme));
  if (rest == *current) return true;
  if (auto written = write_user_file(mimeapps_path, rest); !written) return fail(mimeapps_path.string() + ": " + written.error());
  return true;
}

std::optional<std::string> XdgSchemeRegistrar::program_refusal(const std::string& executable, const PathTrust& trust) {
  // The registration outlives this start: whoever could change, replace or re-create the program
  // or a folder above it later would have the user's "varnock:" links run their own program.
  const auto unsafe = find_unsafe_path(executable, trust, StickyFolders::are_open_to_others);
  if (!unsafe) return std::nullopt;
  return executable + " is not registered: " + unsafe->text();
}

std::optional<std::string> XdgSchemeRegistrar::program_refusal(const std::string& executable) {
  return program_refusal(executable, process_path_trust());
}

}  // namespace varnock::platform::linux_impl
