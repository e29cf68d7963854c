#pragma once
// The words a held lock file carries, so that a run refused by it can say who holds it.
#include <string>
#include <string_view>

namespace varnock::release {

// What a run writes into the lock file it holds: "pid N (varnock-release <doing>) since <UTC time>", a
// line.
std::string lock_holder_line(std::string_view doing);

// The holder's words read from the lock file open at `fd`: one line of at most 512 bytes, control
// characters shown as '?', whatever the file holds.
std::string lock_holder_of(int fd);

}  // namespace varnock::release
