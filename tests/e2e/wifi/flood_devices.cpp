// varnock-flood-devices PORT LINE_BYTES SOURCE=COUNT...: opens COUNT connections from each SOURCE
// address to the listener on PORT (127.0.0.1 for IPv4 sources, ::1 for IPv6 ones), sets up the
// channel on every one, then sends each LINE_BYTES bytes without a line feed. Prints one line,
// "connected C handshaken H sent S", once every connection has been tried, and holds them all until
// its standard input closes. A separate process, so the shell's memory and descriptors are measured
// alone.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_device.h"

using varnock::testing::SimDevice;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: varnock-flood-devices PORT LINE_BYTES SOURCE=COUNT...\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string line(static_cast<std::size_t>(std::atol(argv[2])), 'x');
  std::vector<std::string> sources;
  for (int i = 3; i < argc; ++i) {
    const std::string spec = argv[i];
    const auto eq = spec.rfind('=');
    if (eq == std::string::npos) return 2;
    for (int n = std::atoi(spec.c_str() + eq + 1); n > 0; --n) sources.push_back(spec.substr(0, eq));
  }
  std::vector<std::unique_ptr<SimDevice>> devices(sources.size());
  std::atomic<std::size_t> connected{0}, handshaken{0}, sent{0};
  constexpr std::size_t kThreads = 16;
  // All connect and set up their channels first, then all send their lines: the lines arrive while
  // every connection is open.
  auto each = [&](auto&& body) {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < sources.size(); i += kThreads) body(i);
      });
    }
    for (auto& th : threads) th.join();
  };
  each([&](std::size_t i) {
    auto d = std::make_unique<SimDevice>();
    const bool v6 = sources[i].find(':') != std::string::npos;
    if (!d->connect_to(v6 ? "::1" : "127.0.0.1", port, sources[i])) return;
    ++connected;
    timeval limit{30, 0};
    ::setsockopt(d->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (d->handshake(std::chrono::seconds(20))) ++handshaken;
    devices[i] = std::move(d);
  });
  each([&](std::size_t i) {
    if (devices[i] && devices[i]->send_raw(line)) ++sent;
  });
  std::printf("connected %zu handshaken %zu sent %zu\n", connected.load(), handshaken.load(), sent.load());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
