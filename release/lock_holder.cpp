#include "release/lock_holder.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace varnock::release {

std::string lock_holder_line(std::string_view doing) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return "pid " + std::to_string(::getpid()) + " (varnock-release " + std::string(doing) + ") since " + text + "\n";
}

std::string lock_holder_of(int fd) {
  char text[512];
  ssize_t n;
  while ((n = ::pread(fd, text, sizeof text, 0)) < 0 && errno == EINTR) {
  }
  std::string said(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  said = said.substr(0, said.find('\n'));
  for (char& c : said)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return said.empty() ? std::string("a run that has not yet said who it is") : said;
}

}  // namespace varnock::release
