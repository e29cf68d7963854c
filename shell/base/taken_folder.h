#pragma once
// Folders another account took from the user (a start with sudo that kept HOME makes every folder
// that was missing root's): which one to give back, and the command that does it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace varnock {

// A word as a POSIX shell reads it back: bare when it holds nothing the shell would act on, else
// in single quotes.
std::string shell_word(std::string_view word);

struct TakenFolder {
  std::string path;
  uid_t owner = 0;
  bool is_path = false;  // the folder asked about itself, not one above it
};

// The folder to give back to the user: the highest one from `home` down to `path` that another
// account owns, or, outside the home (or without one), `path` itself. None when none there is
// another's, or one cannot be examined.
std::optional<TakenFolder> taken_folder(const std::string& path, const char* home);

// "Give it back with: sudo chown -R <user>: <folder>", the words quoted for the shell as needed.
std::string give_back_line(const std::string& folder);

// "<folder> belongs to <owner>. Give it back with: ..." for the folder `taken_folder` finds; none
// when it finds none.
std::optional<std::string> taken_folder_line(const std::string& path, const char* home);

}  // namespace varnock
