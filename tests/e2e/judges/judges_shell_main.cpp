// The shell as shipped, except that DNS-SD is answered in-process: the e2e needs no avahi-daemon,
// and each registration and withdrawal is reported on standard error so the test learns the
// listener's port and sees it go.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app/shell.h"
#include "platform/dnssd.h"
#include "platform/fake/fake_dnssd.h"
#include "platform/linux/install.h"

int main(int argc, char** argv) {
  using varnock::platform::fake::FakeDnsSd;
  varnock::platform::linux_impl::install_linux_platform();
  auto dnssd = std::make_shared<FakeDnsSd>();
  dnssd->observer = [](const FakeDnsSd::Event& e) {
    const bool registered = e.kind == FakeDnsSd::Event::Kind::Register;
    std::fprintf(stderr, "dnssd %s %u %s\n", registered ? "register" : "withdraw", static_cast<unsigned>(e.port),
                 e.name.c_str());
  };
  varnock::platform::set_dnssd_publisher(dnssd);
  int status = varnock::app::shell_main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
