#pragma once
// A run's lock on a folder it writes (a site, a build folder), and the words the held lock file
// carries, so that a run refused by it can say who holds it.
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace varnock::release {

// What a run writes into the lock file it holds: "pid N (varnock-release <doing>) since <UTC time>", a
// line.
std::string lock_holder_line(std::string_view doing);

// The holder's words read from the lock file open at `fd`: one line of at most 512 bytes, control
// characters shown as '?', whatever the file holds.
std::string lock_holder_of(int fd);

// Opens the lock file `name` in the folder open at `dir` (made 0600; never through a link, and a FIFO
// planted under the name cannot hold the open), refuses it when another account could open it
// (whoever may open it may hold it and keep every run out), takes it without waiting and writes the
// holder's words into it. `file` names the file in what is said ("the site's lock file /s/.x");
// `busy` is said when another run holds it, with the holder's words after it and `then` after those.
Result<Fd, std::string> take_lock_file(int dir, const char* name, const std::string& file, std::string_view doing,
                                       const std::string& busy, std::string_view then);

}  // namespace varnock::release
