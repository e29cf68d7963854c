#pragma once
// Locks that every process of the user sees, whatever environment each was started with: the folder
// comes from the account database, never from HOME or the XDG variables, which two starts of one
// user may set apart while they still share one keyring.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace varnock {

// <home of the account>/.local/state/app.zabrio.varnock.engine, made 0700 when missing. Refused
// when the home cannot be found or another account could change the folder or one above it.
Result<std::filesystem::path, std::string> user_lock_folder();

enum class LockMode { shared, exclusive };

struct LockWaitError {
  bool timed_out = false;  // held elsewhere until the deadline
  std::string reason;      // otherwise why the lock could not be taken
};

// Takes the lock of `key` in the lock file `file` (in a folder only the user may enter) and holds it
// while the answer lives. Each key is one byte of the file, so keys never wait for each other (two
// may share a byte: they then only wait for each other). Any process or thread holding the key
// exclusively excludes every other holder; shared holders exclude only exclusive ones. The lock
// goes with the descriptor, also when the process dies. The link or another account's file at
// `file` is refused, never followed.
Result<Fd, LockWaitError> hold_key_lock(const std::filesystem::path& file, std::string_view key, LockMode mode,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace varnock
