// Reads one {"route": "wifi" | "judges", "body": V} object per line and answers each with exactly one
// line: the route's Service reply, compact. A string V is the raw body; any other V is sent as its
// compact JSON text. At end of input every Tournament Wi-Fi advertisement is stopped.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "base/json.h"
#include "local_network/wifi_service.h"
#include "platform/dnssd.h"
#include "platform/fake/fake_dnssd.h"
#include "platform/linux/avahi_dnssd.h"
#include "platform/linux/netlink_neighbours.h"
#include "platform/neighbours.h"

namespace {

using varnock::Json;

void usage() { std::fprintf(stderr, "usage: varnock-netctl [--dnssd=fake]\n"); }

Json answer(const std::string& line) {
  auto request = varnock::parse_json_strict(line);
  if (!request || !request->is_object() || !request->contains("route") || !(*request)["route"].is_string() ||
      !request->contains("body")) {
    return Json{{"ok", false}, {"error", "varnock-netctl: each line must be {\"route\":...,\"body\":...}"}};
  }
  const Json& body = (*request)["body"];
  const std::string bytes = body.is_string() ? body.get<std::string>() : varnock::to_json_text(body);
  const std::string& route = (*request)["route"].get_ref<const std::string&>();
  if (route == "wifi") return varnock::local_network::handle_wifi_request(bytes);
  if (route == "judges") return varnock::local_network::handle_judges_request(bytes);
  return Json{{"ok", false}, {"error", "varnock-netctl: the route is \"wifi\" or \"judges\""}};
}

}  // namespace

int main(int argc, char** argv) {
  bool fake = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dnssd=fake") {
      fake = true;
    } else {
      usage();
      return 2;
    }
  }
  if (fake) {
    auto publisher = std::make_shared<varnock::platform::fake::FakeDnsSd>();
    publisher->observer = [](const varnock::platform::fake::FakeDnsSd::Event& e) {
      using Kind = varnock::platform::fake::FakeDnsSd::Event::Kind;
      if (e.kind == Kind::Register) {
        std::fprintf(stderr, "dnssd register %u %s\n", static_cast<unsigned>(e.port), e.name.c_str());
      } else {
        std::fprintf(stderr, "dnssd deregister %s\n", e.name.c_str());
      }
      std::fflush(stderr);
    };
    varnock::platform::set_dnssd_publisher(publisher);
  } else {
    varnock::platform::set_dnssd_publisher(varnock::platform::linux_impl::make_avahi_publisher());
  }

  // Devices are counted as the shell counts them, by the kernel's neighbour table.
  varnock::platform::set_neighbour_table(varnock::platform::linux_impl::make_netlink_neighbour_table());

  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string reply = varnock::to_json_text(answer(line));
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  varnock::local_network::stop_all_wifi();
  return 0;
}
