#pragma once
// Programs the release command starts (the build, git): no shell, our environment, never a
// descriptor we hold a secret on (ours are all close-on-exec).
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace varnock::release {

// Runs `args` (looked up on PATH) with its output on our error stream, so that our own output stays
// the result alone; fails when it cannot start or does not exit with 0.
Result<void, std::string> run_program(const std::vector<std::string>& args);

struct ProgramOutput {
  int status = -1;     // the exit status; -1 when it could not start or did not exit normally
  std::string output;  // its standard output, at most `cap` bytes (the rest is read and dropped)
};
// Runs `args` (looked up on PATH) with its standard output captured and its errors on ours.
ProgramOutput program_output(const std::vector<std::string>& args, std::size_t cap);

}  // namespace varnock::release
