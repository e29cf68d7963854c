#include "platform/linux/install.h"

#include "platform/app_framework.h"
#include "platform/dnssd.h"
#include "platform/linux/avahi_dnssd.h"
#include "platform/linux/gtk_app.h"

namespace varnock::platform::linux_impl {

void install_linux_platform() {
  set_default_app_builder([] { return make_gtk_app_builder(); });
  set_dnssd_publisher(make_avahi_publisher());
}

}  // namespace varnock::platform::linux_impl
