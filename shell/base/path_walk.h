#pragma once
// The one way the program follows a path of the user's: a name at a time, as the kernel would, but
// taking a symbolic link only where no other account could have planted it. Saves walk the chosen
// file's path by it; the user's lock folder is found by it.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace varnock {

// A link is followed when it is the user's own or root's, or lies in a folder nobody else may change.
// Anywhere else (a shared group's folder, a folder another account owns or may write through its
// access list, /tmp), another account can make a link under a name the user is about to use, and the
// use would land wherever that account pointed it. Stricter than the kernel's sticky-folder rule,
// whatever the machine has that set to.
bool may_follow_link(const struct stat& link, int folder);

// Where a walk ended: the folder that holds the last name, open (O_PATH), its path as walked (links
// followed), and the name in it. Every later step goes through the descriptor, so a folder swapped
// for a link after the walk changes nothing.
struct WalkedPlace {
  Fd folder;
  std::filesystem::path folder_path;
  std::string name;
  std::optional<struct stat> existing;  // what stands under the name now, not a link
};

struct WalkRefusal {
  int code = 0;                 // an errno value
  std::filesystem::path item;   // the entry it stopped at, as walked
  std::string reason;           // the refusal of `enter`, or the system's text of `code`
  std::string text() const { return item.string() + " " + reason; }
};

// Why a folder the walk is about to enter (open, O_PATH) will not do; none when it will.
using FolderCheck = std::function<std::optional<std::string>(int folder)>;

// Walks `path`, following links where `may_follow_link` lets it (a refused link is EACCES). A link to
// a missing file leads to that file's place. `enter`, when given, is asked about the first folder and
// every folder entered after it (not the last name's).
Result<WalkedPlace, WalkRefusal> walk_path(const std::filesystem::path& path, const FolderCheck& enter = {});

}  // namespace varnock
