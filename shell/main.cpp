// Process entry; the shell's start-up lives in app/.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/shell.h"
#include "config/configuration.h"
#include "local_network/tournament_listener.h"
#include "platform/linux/desktop_entry.h"
#include "platform/linux/install.h"
#include "platform/linux/root_start.h"

int main(int argc, char** argv) {
  // Before anything that needs a display or the desktop's services.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", varnock::app::version_text().c_str());
    return 0;
  }
  // scripts/install writes its menu entry's Exec line with the program's own writer.
  if (auto status = varnock::platform::linux_impl::run_desktop_exec_mode(argc, argv)) return *status;
  // Before anything is written: a run in another account's folders would leave them the wrong
  // account's. The refusal follows the start line that names the version, as every start's does.
  if (auto status = varnock::platform::linux_impl::refuse_start_in_another_accounts_folders(
          std::string(varnock::config::kIdentifier), varnock::app::version_text() + " starting"))
    return *status;
  // Each device connection holds a descriptor; the usual soft limit of 1,024 would leave room for
  // only a few hundred beside the window and webview.
  varnock::local_network::raise_descriptor_limit();
  varnock::platform::linux_impl::install_linux_platform();
  int status = varnock::app::shell_main(argc, argv);
  // Detached service threads (updater, requests, listeners) may still run: end the process here
  // rather than run static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
