#include "platform/linux/desktop_entry.h"

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace varnock::platform::linux_impl {
namespace {

// The characters that the Desktop Entry rules allow only inside a quoted argument.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string refusal(std::string_view what, const std::string& text, std::string_view character) {
  return std::string(what) + " " + text + " holds " + std::string(character) + ", which desktop launchers do not read alike";
}

std::string shown(char c) {
  if (c == '"') return "a double quote";
  if (c == '`') return "a backtick";
  if (c == '\'') return "a single quote";
  if (c == ' ') return "a space";
  return std::string("\"") + c + "\"";
}

// Why `text` cannot be written, or empty. Every launcher reads UTF-8 without control characters.
// A backslash, "$" and a backtick pass GLib quoted but come out of systemd's autostart generator
// escaped in a way its own unit reader does not undo.
std::string unreadable(const std::string& text, std::string_view what) {
  if (text.empty()) return std::string(what) + " is empty";
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::string(what) + " " + text + " is not UTF-8";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::string(what) + " " + text + " holds a control character";
    if (c == '\\' || c == '$' || c == '`') return refusal(what, text, shown(c));
  }
  return {};
}

}  // namespace

Result<std::string> desktop_exec_value(const std::vector<std::string>& argv, DesktopEntryKind kind) {
  if (argv.empty()) return fail("the command is empty");
  const std::string& program = argv.front();
  if (std::string why = unreadable(program, "the program path"); !why.empty()) return fail(why);
  if (program.front() != '/') return fail("the program path " + program + " is not absolute");
  // GLib looks the program up before it expands "%%", and expands it after: no spelling of "%"
  // names the same file to both. systemd refuses quotes in a program's name.
  for (char c : std::string_view("%\"'"))
    if (program.find(c) != std::string::npos) return fail(refusal("the program path", program, shown(c)));
  // xdg-open's own reader takes the first blank-separated word unquoted and hands it to `which`
  // unquoted: the program must need no quoting and hold no pattern character.
  if (kind == DesktopEntryKind::url_handler) {
    if (argv.size() != 1) return fail("a URL handler takes only the address");
    for (char c : program)
      if (kReserved.find(c) != std::string_view::npos || c == '[')
        return fail(refusal("the program path", program, shown(c)));
  }

  std::string exec;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i > 0)
      if (std::string why = unreadable(arg, "the argument"); !why.empty()) return fail(why);
    const bool quoted = arg.find_first_of(kReserved) != std::string::npos;
    if (!exec.empty()) exec += ' ';
    if (quoted) exec += '"';
    for (char c : arg) {
      // Inside quotes a double quote takes a backslash, which the key file's string escape doubles.
      if (c == '"') exec += "\\\\";
      if (c == '%') exec += '%';
      exec += c;
    }
    if (quoted) exec += '"';
  }
  if (kind == DesktopEntryKind::url_handler) exec += " %u";
  return exec;
}

std::optional<int> run_desktop_exec_mode(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--varnock-desktop-exec") != 0) return std::nullopt;
  const Result<std::string> exec = desktop_exec_value({argv[2]}, DesktopEntryKind::url_handler);
  if (!exec) {
    std::fprintf(stderr, "%s\n", exec.error().c_str());
    return 1;
  }
  std::printf("%s\n", exec->c_str());
  return 0;
}

}  // namespace varnock::platform::linux_impl
