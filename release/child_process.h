#pragma once
// Programs the release command starts (the build, git): no shell, our environment, never a
// descriptor we hold a secret on (ours are all close-on-exec).
//
// Each program ends with the command: it runs under a keeper, a process that does nothing but wait.
// The keeper ends everything below it (it adopts every orphan there, whatever its process group)
// once the program exits, and at once when the command dies, however it dies (SIGKILL included: the
// kernel tells the keeper), or on SIGINT, SIGTERM, SIGHUP or SIGQUIT. The program stays in the
// command's process group, so the terminal's Ctrl-C and Ctrl-Z reach it as before; the keeper has a
// group of its own, so a kill of the whole job leaves it to end what left that group. A build
// killed half-way leaves no compiler running, and a lock the command holds is let go only once
// everything the program started is gone (the keeper holds it too).
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace varnock::release {

// Runs `args` (looked up on PATH) with its output on our error stream, so that our own output stays
// the result alone; fails when it cannot start or does not exit with 0.
Result<void, std::string> run_program(const std::vector<std::string>& args);

struct ProgramOutput {
  int status = -1;       // the exit status; -1 when it could not start or did not exit normally
  int start_error = 0;   // why it could not start (ENOENT: not on PATH), else 0
  std::string output;    // its standard output, at most `cap` bytes (the rest is read and dropped)
};
// Runs `args` (looked up on PATH) with its standard output captured and its errors on ours.
ProgramOutput program_output(const std::vector<std::string>& args, std::size_t cap);

}  // namespace varnock::release
