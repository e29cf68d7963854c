#pragma once
// What a flood test measures of a process: resident memory and open descriptors, from /proc.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace varnock::testing {

// This process's resident memory in bytes; 0 when /proc does not say.
inline std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Open descriptors of a process (this one by default), not counting the one that reads them.
inline std::size_t open_descriptors(const std::string& process = "self") {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(("/proc/" + process + "/fd").c_str())) {
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return n > 0 && process == "self" ? n - 1 : n;
}

}  // namespace varnock::testing
