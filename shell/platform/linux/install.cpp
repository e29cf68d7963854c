#include "platform/linux/install.h"

#include "platform/app_framework.h"
#include "platform/credential_store.h"
#include "platform/dnssd.h"
#include "platform/autostart.h"
#include "platform/http_client.h"
#include "platform/linux/avahi_dnssd.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/gtk_app.h"
#include "platform/linux/gio_url_launcher.h"
#include "platform/linux/gtk_save_dialog.h"
#include "platform/linux/minizip_reader.h"
#include "platform/linux/netlink_neighbours.h"
#include "platform/linux/posix_processes.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/linux/secret_credential_store.h"
#include "platform/linux/xdg_scheme_registrar.h"
#include "platform/neighbours.h"
#include "platform/process.h"
#include "platform/save_dialog.h"
#include "platform/scheme_registrar.h"
#include "platform/url_launcher.h"
#include "platform/zip_reader.h"

namespace varnock::platform::linux_impl {

void install_linux_platform() {
  set_default_app_builder([] { return make_gtk_app_builder(); });
  set_dnssd_publisher(make_avahi_publisher());
  set_neighbour_table(make_netlink_neighbour_table());
  set_credential_store(make_secret_credential_store());
  set_save_dialog(make_gtk_save_dialog());
  set_http_client(make_curl_http_client());
  set_zip_reader(make_minizip_reader());
  set_url_launcher(std::make_shared<GioUrlLauncher>());
  set_scheme_registrar(std::make_shared<XdgSchemeRegistrar>());
  install_processes(std::make_shared<PosixProcesses>());
  install_autostart(std::make_shared<XdgAutostart>());
}

}  // namespace varnock::platform::linux_impl
