#include "updater/install_location.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/file_read.h"
#include "updater/file_ops.h"
#include "updater/install_journal.h"
#include "updater/update_delays.h"

namespace varnock::updater {
namespace fs = std::filesystem;
namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool exists_follow(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool write_probe(const fs::path& folder, std::uint32_t pid) {
  fs::path probe = folder / probe_file_name(pid);
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// The device of the path, or of its nearest existing ancestor.
std::optional<dev_t> device_of(fs::path p) {
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

Result<void, UpdateError> copy_program(const fs::path& from, const fs::path& to) {
  // The running image (/proc/self/exe) is a link by nature.
  auto source = open_regular_file(from, Links::Followed);
  if (!source) return fail(UpdateError::io());
  const int in = source->get();
  // Runnable by the user whatever the umask took away.
  int out = create_new_file(to, 0700);
  if (out < 0) return fail(UpdateError::io());
  bool ok = true;
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    if (!write_all(out, buf.substr(0, static_cast<std::size_t>(r)))) {
      ok = false;
      break;
    }
  }
  ok = ok && ::fsync(out) == 0;
  ok = (::close(out) == 0) && ok;
  if (!ok) {
    // Part of a program must never be taken for a copy that can settle a journal.
    ::unlink(to.c_str());
    return fail(UpdateError::io());
  }
  return {};
}

}  // namespace

std::optional<fs::path> profile_folder() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* v = std::getenv(name);
    if (v && *v) return fs::path(v);
  }
  return std::nullopt;
}

fs::path temp_folder() {
  const char* v = std::getenv("TMPDIR");
  if (v && *v == '/') return fs::path(v);
  return fs::path("/tmp");
}

bool is_normalised_absolute(const fs::path& path) {
  if (!path.is_absolute()) return false;
  for (const auto& part : path) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    // A trailing separator makes an empty last element; it names the same folder.
    if (q->empty() && std::next(q) == prefix.end()) break;
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

bool same_volume(const fs::path& a, const fs::path& b) {
  if (a.empty() && b.empty()) return true;
  if (a.empty() || b.empty()) return false;
  if (a.is_absolute() != b.is_absolute()) return false;
  if (!a.is_absolute()) return *a.begin() == *b.begin();
  auto da = device_of(a), db = device_of(b);
  return da && db && *da == *db;
}

std::string probe_file_name(std::uint32_t pid) { return ".varnock-update-probe-" + pid_text(pid); }

std::string pid_text(std::uint32_t pid) { return std::to_string(pid); }

std::optional<std::string> random_hex16() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

InstallVerdict check_install_location(const fs::path& program, const UpdateLane& lane, const fs::path& updater_dir) {
  if (program.empty() || !program.has_relative_path() || program.parent_path().empty() ||
      program.parent_path() == program)
    return std::string("path");
  const fs::path dir = program.parent_path();
  auto profile = profile_folder();
  if (!profile) return std::string("profile");
  // The folder's own text: a pattern that ends in a separator matches only folders above it.
  const std::string lowered = lower_ascii(dir.string());
  const fs::path temp = temp_folder();
  const std::string refused = "install location";

  // "." and ".." would let a path pass the prefix tests below while naming a folder elsewhere.
  if (!is_normalised_absolute(program) || !is_normalised_absolute(updater_dir) || !is_normalised_absolute(*profile))
    return refused;
  if (!has_no_reparse_points(program)) return refused;
  if (!has_no_reparse_points(updater_dir)) return refused;
  if (!has_no_reparse_points(*profile)) return refused;
  if (!path_starts_with(dir, *profile)) return refused;
  if (path_starts_with(*profile, dir)) return refused;
  if (path_starts_with(dir, temp)) return refused;
  // The updater's own folders hold the replaced version, staged releases and helper copies; a copy
  // running from there is no installation, and a swap into them would rename a folder into itself.
  if (path_starts_with(dir, updater_dir)) return refused;
  if (lowered.find("/build/varnock/") != std::string::npos) return refused;
  if (lowered.find("/appdata/local/temp/") != std::string::npos) return refused;
  if (dir.filename().string() != lane.app_name) return refused;
  if (program.filename().string() != lane.exe_name) return refused;
  if (!same_volume(dir, updater_dir)) return refused;

  const std::uint32_t pid = platform::processes()->current_pid();
  if (!write_probe(dir, pid)) return std::string("read-only");
  if (!write_probe(dir.parent_path(), pid)) return std::string("read-only");
  return dir;
}

Result<platform::ProcessSpec, UpdateError> prepare_helper_command(const fs::path& helper, const fs::path& updater_dir) {
  const fs::path log = updater_dir / kHelperLogFile;
  if (exists_follow(log) || exists_nofollow(log)) {
    if (!has_no_reparse_points(log)) return fail(UpdateError::io());
  }
  // Never waits for the reader of a FIFO put in the log's place: that would stop the update thread.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return fail(UpdateError::io());
  std::string line = "updater handoff: time=" + std::to_string(unix_time_now()) + " version=" + kRunningVersion +
                     " parent=" + pid_text(platform::processes()->current_pid()) + "\n";
  bool ok = write_all(fd, line);
  ok = (::close(fd) == 0) && ok;
  if (!ok) return fail(UpdateError::io());

  platform::ProcessSpec spec;
  spec.program = helper;
  spec.working_dir = updater_dir;
  spec.unset_env = {kTestAnswerVariable};
  spec.output_file = log;
  return spec;
}

Result<fs::path, UpdateError> make_helper_copy(const fs::path& updater_dir, std::string_view id) {
  auto hex = random_hex16();
  if (!hex) return fail(UpdateError::io());
  const fs::path helper = updater_dir / ("helper-" + std::string(id) + "-" + *hex + ".exe");
  // The running program's own bytes: the file at its path may have been replaced since it started.
  auto self = platform::processes()->running_image();
  if (!self) return fail(UpdateError::io());
  if (auto r = copy_program(*self, helper); !r) return fail(r.error());
  return helper;
}

Result<void, UpdateError> hand_off_to_update_helper(const fs::path& app, const fs::path& staged,
                                                    const fs::path& previous, const fs::path& staging) {
  auto procs = platform::processes();
  const fs::path updater_dir = staging.parent_path();
  if (updater_dir.empty() || updater_dir == staging) return fail(UpdateError::io());
  if (!has_no_reparse_points(updater_dir) || !has_no_reparse_points(staging)) return fail(UpdateError::io());
  const std::uint32_t pid = procs->current_pid();
  auto helper_copy = make_helper_copy(updater_dir, pid_text(pid));
  if (!helper_copy) return fail(helper_copy.error());
  const fs::path& helper = *helper_copy;

  const fs::path ready = staging / kHelperReadyFile;
  Journal journal{app, staged, previous, exists_follow(previous), 0, older_folder_for(previous, staging)};
  if (auto r = write_install_journal(staging / kJournalFile, journal); !r) return r;

  auto spec = prepare_helper_command(helper, updater_dir);
  if (!spec) return fail(spec.error());
  spec->args = {kHelperFlag, pid_text(pid), app.string(), staged.string(), previous.string(), staging.string()};
  auto child = procs->spawn(*spec);
  if (!child) return fail(UpdateError::io());

  const auto& delays = update_delays();
  const auto deadline = std::chrono::steady_clock::now() + delays.handoff_limit;
  for (;;) {
    // The deadline, then the helper's end, are read before the report is looked for: a helper that
    // reported in time has taken over, however late this thread got to look (a loaded machine), and
    // is never killed; one that reported and then ended is not taken for one that ended without.
    const bool past_deadline = std::chrono::steady_clock::now() >= deadline;
    auto exited = (*child)->has_exited();
    if (exists_follow(ready)) return {};
    if (!exited || *exited) return fail(UpdateError::io());
    if (past_deadline) {
      (*child)->kill_and_wait();
      return fail(UpdateError::io());
    }
    std::this_thread::sleep_for(delays.handoff_poll);
  }
}

}  // namespace varnock::updater
