#pragma once
// Locks that every process of the user sees, whatever environment each was started with: the folder
// comes from the account database and the user id, never from HOME or the XDG variables, which two
// starts of one user may set apart while they still share one keyring.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace varnock {

// A folder only the user may change, open; its path for messages.
struct LockFolder {
  Fd fd;
  std::filesystem::path path;
};

// The first of these that will do, made 0700 where missing:
//   <home of the account>/.local/state/app.zabrio.varnock.engine, reached as saves reach a path
//   (the user's and root's links followed, no others), every folder on the way one that no other
//   account may change (or a sticky folder of root's or the user's, passed through to such a folder
//   of the user's or root's), and the user able to make what is missing;
//   app.zabrio.varnock.engine in /run/user/<uid>, when that is the user's own 0700 folder.
// The same file system answers every process of the user alike. The error says why neither did.
Result<LockFolder, std::string> user_lock_folder();
// The same choice for the home `home` (none: the account has none) and the runtime folder `runtime`.
Result<LockFolder, std::string> lock_folder_in(const std::filesystem::path& home, const std::filesystem::path& runtime);

enum class LockMode { shared, exclusive };

struct LockWaitError {
  bool timed_out = false;    // held elsewhere until the deadline
  bool folder_gone = false;  // the folder no longer stands at its path: find it anew
  std::string reason;        // otherwise why the lock could not be taken
};

// Whether `folder` still stands at its path. A lock in a folder that was removed or put aside (an
// uninstall while Varnock runs) keeps out nobody who finds the folder anew.
bool lock_folder_in_place(const LockFolder& folder);

// Takes the lock of `key` in the lock file `name` of `folder` and holds it while the answer lives.
// Each key is one byte of the file, so keys never wait for each other (two may share a byte: they
// then only wait for each other). Any process or thread holding the key exclusively excludes every
// other holder; shared holders exclude only exclusive ones. The lock goes with the descriptor, also
// when the process dies. Only a file that no other account can open is used: another one (a file
// restored 0644, one an access list opens to another account) is first replaced by a private one, so
// no other account ever holds the key, and the lock counts only while the folder still names it and
// the folder still stands at its path (else `folder_gone`).
Result<Fd, LockWaitError> hold_key_lock(const LockFolder& folder, const std::string& name, std::string_view key,
                                        LockMode mode, std::chrono::steady_clock::time_point deadline);

// Whether only this user can open the lock file open at `fd` (`st` its status): whoever else opened
// it could hold its lock for good.
bool private_lock_file(int fd, const struct stat& st);

enum class Replaced { Done, Changed, Failed };
// Takes the lock on a fresh file at once, one that keeps every other holder out (the file may stand
// briefly in the name's place before it is taken back and removed); false (errno set) when it cannot.
using LockFresh = std::function<bool(int fd)>;

// Puts a private lock file, locked by `lock_fresh`, in the place of `seen` (the entry `lock_name` of
// the folder `dir_fd`, found not private) and answers it in `out` (Done). The entries are
// exchanged, not renamed over: a process of ours that replaced it first left a lock that it holds,
// and that one must stay (it is put back: Changed, and the caller looks again).
Replaced replace_lock(int dir_fd, const std::string& lock_name, const struct stat& seen, const LockFresh& lock_fresh,
                      Fd& out, std::string& error);

}  // namespace varnock
