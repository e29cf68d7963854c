#include "services/file_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

namespace varnock::services {
namespace {

std::string os_error(int code) {
  std::string text = std::strerror(code);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text + " (os error " + std::to_string(code) + ")";
}

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += kDigits[rng() % 36];
  return s;
}

// Closes the descriptor and removes the temporary file unless released.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

bool is_valid_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 8) return false;
  for (unsigned char c : ext) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

platform::SaveDialogRequest save_dialog_request(void* owner, const std::string& default_name) {
  platform::SaveDialogRequest request;
  request.owner = owner;
  request.default_name = default_name;
  const auto dot = default_name.rfind('.');
  if (dot != std::string::npos) {
    const std::string ext = default_name.substr(dot + 1);
    if (is_valid_extension(ext)) {
      std::string upper = ext;
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      request.file_type = platform::SaveFileType{upper + " file (*." + ext + ")", "*." + ext};
      request.default_extension = ext;
    }
  }
  return request;
}

SaveDialogOutcome save_with_dialog(void* owner, const std::string& default_name) {
  auto dialog = platform::save_dialog();
  if (!dialog) return SaveFailed{"The save dialog failed: no save dialog is available."};
  try {
    return dialog->show(save_dialog_request(owner, default_name));
  } catch (...) {
    return SaveFailed{"The save dialog closed unexpectedly."};
  }
}

Status write_file_replacing(const std::filesystem::path& chosen, std::string_view bytes) {
  // Writing through a link keeps the link and replaces what it points at.
  std::filesystem::path path = chosen;
  std::error_code ec;
  if (std::filesystem::is_symlink(chosen, ec)) {
    auto target = std::filesystem::canonical(chosen, ec);
    if (!ec) path = target;
  }
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";

  struct stat old_stat{};
  const bool replacing = ::stat(path.c_str(), &old_stat) == 0;
  if (replacing && S_ISDIR(old_stat.st_mode)) return fail(os_error(EISDIR));

  TempFile temp;
  for (int attempt = 0; attempt < 16 && temp.fd < 0; ++attempt) {
    temp.path = folder / ("." + path.filename().string() + "." + temp_suffix() + ".tmp");
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (temp.fd < 0 && errno != EEXIST) {
      const int err = errno;
      temp.path.clear();
      return fail(os_error(err));
    }
  }
  if (temp.fd < 0) {
    temp.path.clear();
    return fail(os_error(EEXIST));
  }
  // The replacement keeps the permissions (and, where allowed, the owner) of the old file.
  if (replacing) {
    (void)!::fchown(temp.fd, old_stat.st_uid, old_stat.st_gid);
    ::fchmod(temp.fd, old_stat.st_mode & 07777);
  }

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(temp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail(std::string("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(temp.fd) != 0) return fail(os_error(errno));
  const int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) return fail(os_error(errno));
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return fail(os_error(errno));
  temp.keep = true;

  // The rename itself is durable only once the folder is flushed; the file is already in place.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace varnock::services
