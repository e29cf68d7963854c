/*
 * Finds which folder on the way to a path is owned by an account other than the effective user,
 * and words a message with a chown command that gives it back. taken_folder walks down from the
 * home folder one component at a time and stops at the first folder whose owner differs.
 * shell_word quotes each word so the printed command can be pasted into a POSIX shell.
 */
#include "base/taken_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "base/path_trust.h"

namespace varnock {

std::string shell_word(std::string_view word) {
  // Example: report-1.txt stays bare, while it's becomes 'it'\''s': each single quote closes the
  // quoting, adds an escaped quote and reopens it.
  const bool bare = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("/._-+,:=@%", c);
  });
  if (bare) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::optional<TakenFolder> taken_folder(const std::string& path, const char* home) {
  namespace fs = std::filesystem;
  // Lexical normalising keeps a trailing slash as an empty file name, so /a/b/ is cut back to /a/b
  // before paths are compared.
  const auto normal = [](const fs::path& p) {
    const fs::path n = p.lexically_normal();
    return n.has_filename() ? n : n.parent_path();
  };
  const fs::path target = normal(path);
  fs::path at = target, below;
  if (home && home[0] == '/') {
    const fs::path relative = target.lexically_relative(normal(home));
    if (!relative.empty() && *relative.begin() != ".." && relative != ".") {
      at = normal(home);
      below = relative;
    }
  }
  const uid_t me = ::geteuid();
  for (const auto& part : below) {
    at /= part;
    struct stat st{};
    if (::stat(at.c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid != me) return TakenFolder{at.string(), st.st_uid, at == target};
  }
  struct stat st{};
  if (below.empty() && ::stat(at.c_str(), &st) == 0 && st.st_uid != me) return TakenFolder{at.string(), st.st_uid, true};
  return std::nullopt;
}

std::string give_back_line(const std::string& folder) {
  std::string line = "Give it back with: sudo chown -R ";
  line += shell_word(user_name(::geteuid()));
  line += ": ";
  line += shell_word(folder);
  return line;
}

std::optional<std::string> taken_folder_line(const std::string& path, const char* home) {
  auto taken = taken_folder(path, home);
  if (!taken) return std::nullopt;
  std::string line = taken->path;
  line += " belongs to ";
  line += user_name(taken->owner);
  line += ". ";
  line += give_back_line(taken->path);
  return line;
}

}  // namespace varnock
