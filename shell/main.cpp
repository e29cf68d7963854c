// Process entry; the shell's start-up lives in app/.
#include <unistd.h>

#include <cstdio>

#include "app/shell.h"
#include "platform/linux/install.h"

int main(int argc, char** argv) {
  varnock::platform::linux_impl::install_linux_platform();
  int status = varnock::app::shell_main(argc, argv);
  // Detached service threads (updater, requests, listeners) may still run: end the process here
  // rather than run static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
