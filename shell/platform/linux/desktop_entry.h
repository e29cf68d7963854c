#pragma once
// The Exec line of every desktop entry this program writes: the return scheme's handler, the menu
// entry that scripts/install writes (through `varnock --varnock-desktop-exec`), and the sign-in
// entry of an unfinished update. Launchers each parse Exec their own way; a path is written only in
// a form that all launchers reading that kind of entry turn back into the same arguments
// (docs/decisions/windows-and-links-on-linux.md).
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace varnock::platform::linux_impl {

enum class DesktopEntryKind {
  // Opens "varnock:" addresses: GLib, xdg-open's own reader (outside a known desktop) and the
  // desktop's menu read it. Exec is the program alone, then "%u".
  url_handler,
  // Run at the next sign-in: the session (GLib) or systemd's autostart generator reads it.
  sign_in,
};

// The Exec value as it stands in the file, key-file escapes included: `argv` (the program first, an
// absolute path), then "%u" for a URL handler. Fails with one sentence naming the path and the
// character no quoting makes every launcher read alike; nothing should then be written.
Result<std::string> desktop_exec_value(const std::vector<std::string>& argv, DesktopEntryKind kind);

// "--varnock-desktop-exec PATH": prints the URL handler's Exec value for PATH and gives status 0, or
// prints the refusal on the standard error stream and gives 1. None for any other command line.
std::optional<int> run_desktop_exec_mode(int argc, char** argv);

}  // namespace varnock::platform::linux_impl
