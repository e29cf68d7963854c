#include "updater/install_journal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/digest.h"
#include "base/json.h"
#include "platform/process.h"
#include "updater/catalog.h"
#include "updater/file_ops.h"
#include "updater/high_water.h"
#include "updater/staging.h"
#include "updater/update_helper.h"

namespace varnock::updater {
namespace fs = std::filesystem;
namespace {

std::atomic<SwapStepHook> g_step_hook{nullptr};

void step(std::string_view name) {
  if (auto hook = g_step_hook.load()) hook(name);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool append_json_string(std::string& out, const std::string& s) {
  if (!valid_utf8(s)) return false;
  out += json_string_literal(s);
  return true;
}

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


Result<void, UpdateError> remove_journal(const fs::path& journal_path) {
  std::error_code ec;
  if (!fs::remove(journal_path, ec) || ec) return fail(UpdateError::io());
  record_file_op(FileOp::Remove, journal_path);
  flush_parent_folder(journal_path);
  return {};
}

Result<void, UpdateError> remove_older(const fs::path& older) {
  step("older-removing");
  std::error_code ec;
  fs::remove_all(older, ec);
  if (ec) return fail(UpdateError::io());
  flush_folder(older.parent_path());
  return {};
}

Result<void, UpdateError> write_phase(const fs::path& journal_path, Journal& journal, std::uint8_t phase) {
  journal.phase = phase;
  auto r = write_install_journal(journal_path, journal);
  if (r) step("journal");
  return r;
}

}  // namespace

void set_swap_step_hook(SwapStepHook hook) { g_step_hook.store(hook); }

fs::path with_extension(const fs::path& path, std::string_view ext) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return path.parent_path() / (stem + "." + std::string(ext));
}

fs::path older_folder_for(const fs::path& previous, const fs::path& staging) {
  return previous.parent_path() / (previous.filename().string() + ".older." + staging.filename().string());
}

fs::path older_folder(const Journal& journal) {
  return journal.older.empty() ? with_extension(journal.previous, "older") : journal.older;
}

std::optional<std::string> folder_identity(const fs::path& folder) {
  struct statx sx {};
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0)
    return std::nullopt;
  if (!(sx.stx_mask & STATX_INO) || !(sx.stx_mask & STATX_TYPE) || !S_ISDIR(sx.stx_mode)) return std::nullopt;
  std::string id = std::to_string(sx.stx_ino);
  if (sx.stx_mask & STATX_BTIME) {
    id += '@';
    id += std::to_string(sx.stx_btime.tv_sec);
    id += '.';
    id += std::to_string(sx.stx_btime.tv_nsec);
  }
  return id;
}

bool is_same_folder(const fs::path& path, const std::string& identity) {
  auto now = folder_identity(path);
  if (!now) return false;
  const auto split = [](const std::string& id) {
    const auto at = id.find('@');
    return std::pair{id.substr(0, at), at == std::string::npos ? std::string() : id.substr(at + 1)};
  };
  const auto [ino, born] = split(*now);
  const auto [want_ino, want_born] = split(identity);
  return ino == want_ino && (born.empty() || want_born.empty() || born == want_born);
}

std::optional<std::string> serialize_journal(const Journal& journal) {
  std::string out;
  out.reserve(128);
  out += "{\"app\":";
  if (!append_json_string(out, journal.app.string())) return std::nullopt;
  out += ",\"new\":";
  if (!append_json_string(out, journal.new_.string())) return std::nullopt;
  out += ",\"previous\":";
  if (!append_json_string(out, journal.previous.string())) return std::nullopt;
  out += ",\"had_previous\":";
  out += journal.had_previous ? "true" : "false";
  out += ",\"phase\":";
  out += std::to_string(journal.phase);
  if (!journal.older.empty()) {
    out += ",\"older\":";
    if (!append_json_string(out, journal.older.string())) return std::nullopt;
  }
  if (!journal.installs.empty()) {
    out += ",\"installs\":";
    if (!append_json_string(out, journal.installs)) return std::nullopt;
  }
  out += '}';
  return out;
}

Result<Journal> deserialize_journal(std::string_view bytes) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return fail("journal is not one JSON value");
  const Json& v = *parsed;
  const Json *app, *nw, *prev, *had, *phase, *older = nullptr, *installs = nullptr;
  // Five members in every version; the sixth names the older folder; a seventh what the swap installs.
  if ((v.is_object() || v.is_array()) && (v.size() < 5 || v.size() > 7))
    return fail(v.is_object() ? "journal needs five, six or seven members" : "journal needs five, six or seven values");
  if (v.is_object()) {
    auto member = [&](const char* name) -> const Json* {
      auto it = v.find(name);
      return it == v.end() ? nullptr : &*it;
    };
    app = member("app");
    nw = member("new");
    prev = member("previous");
    had = member("had_previous");
    phase = member("phase");
    if (v.size() >= 6) older = member("older");
    if (v.size() == 7) installs = member("installs");
    if (!app || !nw || !prev || !had || !phase || (v.size() >= 6 && !older) || (v.size() == 7 && !installs))
      return fail("journal member missing or unknown");
  } else if (v.is_array()) {
    app = &v[0];
    nw = &v[1];
    prev = &v[2];
    had = &v[3];
    phase = &v[4];
    if (v.size() >= 6) older = &v[5];
    if (v.size() == 7) installs = &v[6];
  } else {
    return fail("journal is neither an object nor an array");
  }
  if (!app->is_string() || !nw->is_string() || !prev->is_string() || (older && !older->is_string()) ||
      (installs && !installs->is_string()))
    return fail("journal path is not a text");
  if (!had->is_boolean()) return fail("journal had_previous is not a boolean");
  if (!phase->is_number_unsigned() || phase->get<std::uint64_t>() > 255) return fail("journal phase out of range");
  Journal j;
  j.app = app->get<std::string>();
  j.new_ = nw->get<std::string>();
  j.previous = prev->get<std::string>();
  j.had_previous = had->get<bool>();
  j.phase = static_cast<std::uint8_t>(phase->get<std::uint64_t>());
  if (older) {
    j.older = older->get<std::string>();
    // An empty name would read as a journal of an earlier version.
    if (j.older.empty()) return fail("journal older folder is empty");
  }
  if (installs) {
    j.installs = installs->get<std::string>();
    if (j.installs.empty()) return fail("journal names no installed folder");
  }
  return j;
}

Result<void, UpdateError> write_install_journal(const fs::path& journal_path, const Journal& journal) {
  fs::path temp = with_extension(journal_path, "next");
  int fd = create_new_file(temp);
  if (fd < 0) return fail(UpdateError::io());
  auto text = serialize_journal(journal);
  bool ok = text.has_value();
  std::size_t done = 0;
  while (ok && done < text->size()) {
    ssize_t w = ::write(fd, text->data() + done, text->size() - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<std::size_t>(w);
  }
  if (ok) record_file_op(FileOp::Write, temp);
  ok = ok && flush_file(fd, temp);
  if (!ok) {
    ::close(fd);
    return fail(UpdateError::io());
  }
  step("journal-temp");
  auto moved = replace_file(temp, journal_path);
  ::close(fd);
  return moved;
}

Result<void, UpdateError> rename_directory(const fs::path& source, const fs::path& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    std::fprintf(stderr, "updater: directory rename failed: %s (os error %d)\n", std::strerror(err), err);
    return fail(UpdateError::io());
  }
  record_file_op(FileOp::Rename, source, target);
  // Both folders' entries must reach the disk before the journal announces the next step.
  bool ok = flush_folder(source.parent_path());
  if (target.parent_path() != source.parent_path()) ok = flush_folder(target.parent_path()) && ok;
  step("rename");
  if (!ok) return fail(UpdateError::io());
  return {};
}

Result<void, UpdateError> relaunch_installed_app(const UpdateLane& lane, const fs::path& app) {
  platform::ProcessSpec spec;
  spec.program = app / lane.exe_name;
  spec.working_dir = app;
  spec.unset_env = {kTestAnswerVariable};
  auto child = platform::processes()->spawn(spec);
  if (!child) return fail(UpdateError::io());
  step("relaunch");
  return {};
}

InstalledVerdict judge_installed_release(const Journal& j, const UpdateLane& lane) {
  const fs::path catalog_path = j.new_.parent_path() / kSignedCatalogFile;
  std::string text;
  switch (read_small_file(catalog_path, kMaxCatalogBytes, text)) {
    case ReadOutcome::Read:
      break;
    case ReadOutcome::Missing:
      return {InstalledRelease::Unknown, "no catalog is staged at " + catalog_path.string()};
    case ReadOutcome::Failed:
      return {InstalledRelease::Unknown, catalog_path.string() + " cannot be read"};
  }
  auto offer = verify_signed_catalog_as_issued(text, lane);
  if (!offer) {
    return {InstalledRelease::Unknown,
            catalog_path.string() + " does not verify (" + fmt_update_error(offer.error()) + ")"};
  }
  // Where the manifest lists the program (the macOS lane keeps it in its bundle).
  const std::string listed_as = lane.os == "macos" ? "Contents/MacOS/" + lane.exe_name : lane.exe_name;
  const auto listed = offer->manifest.payload.find(listed_as);
  if (listed == offer->manifest.payload.end())
    return {InstalledRelease::Unknown, catalog_path.string() + " lists no program"};
  const fs::path program = j.app / listed_as;
  struct stat st;
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return {InstalledRelease::Unknown, program.string() + " is not a file"};
  auto digest = file_sha256_hex(program, kMaxUnpackedBytes);
  if (!digest) return {InstalledRelease::Unknown, program.string() + " cannot be read"};
  const bool same = digest->bytes_read <= kMaxUnpackedBytes && digest->sha256_hex == listed->second;
  return {same ? InstalledRelease::Its : InstalledRelease::Another, {}};
}

namespace {

// Whether the folder in `app` is the one this transaction's swap put there. Another was put there by
// a later update that completed (this one's new version went to `previous`, or further): undoing
// this swap would undo that update. A journal of an earlier version names no folder; its staged
// catalog tells, and where it cannot, the installation is kept as it is.
bool installed_by(const Journal& j) {
  if (!j.installs.empty()) return is_same_folder(j.app, j.installs);
  const UpdateLane* lane = build_update_lane();
  const InstalledVerdict verdict = lane ? judge_installed_release(j, *lane)
                                        : InstalledVerdict{InstalledRelease::Unknown, "this build has no update lane"};
  const std::string staging = j.new_.parent_path().string();
  if (verdict.release == InstalledRelease::Another)
    std::fprintf(stderr, "updater: %s holds another release than the update staged in %s installed; it stays\n",
                 j.app.c_str(), staging.c_str());
  else if (verdict.release == InstalledRelease::Unknown)
    std::fprintf(stderr,
                 "updater: %s stays as it is: whether the update staged in %s installed it cannot be told (%s)\n",
                 j.app.c_str(), staging.c_str(), verdict.why.c_str());
  return verdict.release == InstalledRelease::Its;
}

}  // namespace

Result<void, UpdateError> settle_installation(const Journal& j, bool older_is_anothers) {
  const fs::path older = older_folder(j);
  if (j.phase == 2 || j.phase == 3) {
    if (path_exists(j.app) && !path_exists(j.new_) && installed_by(j)) {
      if (auto r = rename_directory(j.app, j.new_); !r) return r;
    }
  }
  if (j.phase >= 1 && j.phase <= 3) {
    if (!path_exists(j.app) && path_exists(j.previous)) {
      if (auto r = rename_directory(j.previous, j.app); !r) return r;
    }
  }
  if (j.phase <= 3 && j.had_previous) {
    if (path_exists(older) && !path_exists(j.previous)) {
      if (auto r = rename_directory(older, j.previous); !r) return r;
    }
  }
  // Once `app` and `previous` are back (or belong to a later update), nothing of this transaction is
  // in an older folder that `previous` does not account for: one still there is a left-over.
  if (j.phase <= 3 && !older_is_anothers && path_exists(older) && (path_exists(j.previous) || !j.had_previous)) {
    if (auto r = remove_older(older); !r) return r;
  }
  if (j.phase == 4) {
    if (!path_exists(j.app) && path_exists(j.previous)) {
      if (auto r = rename_directory(j.previous, j.app); !r) return r;
    }
    if (path_exists(older)) {
      if (auto r = remove_older(older); !r) return r;
    }
  }
  if (!is_dir(j.app)) return fail(UpdateError::io());
  return {};
}

Result<void, UpdateError> swap_installation(const fs::path& app, const fs::path& new_, const fs::path& previous,
                                            const fs::path& journal_path, const UpdateLane& lane) {
  // The older folder is this transaction's own: a backup another transaction keeps for its settling
  // never stands in its way.
  Journal j{app, new_, previous, false, 0, older_folder_for(previous, journal_path.parent_path())};
  const fs::path older = older_folder(j);
  // Refusing before the first rename leaves the installation as it was, but the program has quit
  // for the update: start it again rather than leave the organizer without it. The hand-off's
  // journal announces a swap that never began; left, it would keep the helper's copy and entry.
  auto refuse = [&](Result<void, UpdateError> why) {
    if (path_exists(journal_path)) (void)remove_journal(journal_path);
    (void)relaunch_installed_app(lane, app);
    return why;
  };
  if (path_exists(older)) return refuse(fail(UpdateError::io()));
  auto installs = folder_identity(new_);
  if (!installs) return refuse(fail(UpdateError::io()));
  j.installs = *installs;
  j.had_previous = path_exists(previous);
  if (auto r = write_phase(journal_path, j, 0); !r) return refuse(r);

  auto run = [&]() -> Result<void, UpdateError> {
    if (j.had_previous) {
      if (auto r = rename_directory(previous, older); !r) return r;
    }
    if (auto r = write_phase(journal_path, j, 1); !r) return r;
    if (auto r = rename_directory(app, previous); !r) return r;
    if (auto r = write_phase(journal_path, j, 2); !r) return r;
    if (auto r = rename_directory(new_, app); !r) return r;
    if (auto r = write_phase(journal_path, j, 3); !r) return r;
    if (auto r = relaunch_installed_app(lane, app); !r) return r;
    if (auto r = write_phase(journal_path, j, 4); !r) return r;
    return settle_installation(j);
  };

  auto outcome = run();
  if (outcome) return remove_journal(journal_path);
  if (auto settled = settle_installation(j); !settled) return settled;
  (void)relaunch_installed_app(lane, app);
  if (auto removed = remove_journal(journal_path); !removed) return removed;
  return outcome;
}

}  // namespace varnock::updater
