#include "release/publish.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ostream>
#include <tuple>
#include <vector>

#include "base/base64.h"
#include "release/archive_writer.h"
#include "release/baseline.h"
#include "release/catalog_writer.h"
#include "release/key_store.h"
#include "release/passphrase.h"
#include "release/site.h"
#include "updater/catalog.h"
#include "updater/file_ops.h"
#include "updater/record_json.h"

extern char** environ;

namespace varnock::release {

namespace {

constexpr std::string_view kName = "varnock-release: ";

int refuse(std::ostream& err, const std::string& reason) {
  err << kName << "refused: " << reason << "\n";
  return 1;
}

std::string utc_text(std::uint64_t t) {
  const std::time_t when = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Reads a file the release is made of, at most `cap` bytes.
Result<std::string, std::string> read_input(const std::filesystem::path& path, std::size_t cap) {
  std::string text;
  switch (updater::read_small_file(path, cap, text)) {
    case updater::ReadOutcome::Read: return text;
    case updater::ReadOutcome::Missing: return fail(path.string() + " is missing");
    case updater::ReadOutcome::Failed: break;
  }
  return fail(path.string() + std::string(" cannot be read (or is larger than ") + std::to_string(cap) + " bytes)");
}

// Runs a program (no shell) with its output on our error stream, so that our own output stays the
// result alone.
Result<void, std::string> run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(args[0] + std::string(" cannot be started (") + std::strerror(spawned) + ")");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(args[0] + " cannot be waited for");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(args[0] + std::string(" ") + args[1] + " failed");
  return {};
}

// The program's standard output, at most a few kilobytes (the compiler cache's settings).
std::vector<std::string> output_lines(const std::filesystem::path& program) {
  std::vector<std::string> lines;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return lines;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[1024];
  ssize_t n;
  // Read to the end (a child left writing into a full pipe would never end), keep the first 16 KiB.
  while (spawned == 0 && ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0 && text.size() < 16384) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (spawned == 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// What the version must be: three numbers with a build number (minor and patch below 1,000).
Result<std::string, std::string> build_number_of(const std::string& version) {
  auto parsed = updater::parse_version(version);
  if (!parsed) return fail(std::string("the version \"") + version + "\" is not three numbers (such as 0.1.49)");
  auto build = updater::build_number_text(*parsed);
  if (!build) return fail(std::string("the version \"") + version + "\" has no build number (minor and patch must be below 1000)");
  return *build;
}

Result<Passphrase, std::string> passphrase_for(int fd) { return read_passphrase(fd, false); }

// The key pair, or why not: its file, its passphrase.
Result<Ed25519KeyPair, std::string> open_release_key(const std::filesystem::path& key_file, int passphrase_fd) {
  auto sealed = read_key_file(key_file);  // the file's own refusals come before any question
  if (!sealed) return fail(sealed.error());
  auto passphrase = passphrase_for(passphrase_fd);
  if (!passphrase) return fail(passphrase.error());
  return load_key_file(key_file, passphrase->text());
}

// The sequence of the catalog a release replaces (none when the site has none), refused when that
// catalog was not signed with this key.
Result<std::optional<std::uint64_t>, std::string> replaced_sequence(const std::filesystem::path& site,
                                                                     const updater::UpdateLane& lane) {
  const std::filesystem::path path = site_catalog_path(site, lane);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::uint64_t>();
  auto text = read_site_catalog(site, lane);
  if (!text) return fail(text.error());
  auto verified = updater::verify_signed_catalog(*text, lane, updater::unix_time_now());
  if (!verified) {
    using K = updater::UpdateErrorKind;
    // An expired catalog, or one for other hosts, was still signed with this key: its sequence counts.
    if (verified.error().kind == K::Signature)
      return fail(std::string("the catalog in the site (") + path.string() + ") is not signed by this key");
    if (verified.error().kind == K::Envelope)
      return fail(std::string("the catalog in the site (") + path.string() + ") cannot be read as a signed catalog");
  }
  auto offer = read_catalog_offer(*text);
  if (!offer) return fail(std::string("the catalog in the site (") + path.string() + ") cannot be read as a signed catalog");
  return std::optional<std::uint64_t>(offer->sequence);
}

// A catalog dated so that it has already expired is what the maintainer asked for, but worth a word.
void note_expired(const updater::Offer& offer, std::ostream& err) {
  if (updater::unix_time_now() >= offer.expires_at) {
    err << kName << "note: this catalog expired at " << utc_text(offer.expires_at)
        << "; installed copies answer it as expired until it is refreshed\n";
  }
}

}  // namespace

std::string archive_name_for(const std::string& version) { return std::string("Varnock-") + version + "-linux-x86_64.zip"; }

int run_keygen(const KeygenRequest& request, std::ostream& out, std::ostream& err, const KeyFileCost& cost) {
  struct stat st {};
  if (::lstat(request.key_file.c_str(), &st) == 0) {
    return refuse(err, std::string("the key file ") + request.key_file.string() + " exists already: it is never overwritten");
  }
  auto passphrase = read_passphrase(request.passphrase_fd, true);
  if (!passphrase) return refuse(err, passphrase.error());
  auto public_key = create_key_file(request.key_file, passphrase->text(), cost);
  if (!public_key) return refuse(err, public_key.error());
  out << *public_key << "\n";
  return 0;
}

Result<BuiltProgram, std::string> read_build_settings(const std::filesystem::path& build_dir) {
  const std::filesystem::path header = build_dir / "generated" / "update_settings.h";
  auto text = read_input(header, 65536);
  if (!text) return fail(text.error());
  auto value = [&](std::string_view name) -> std::string {
    const std::string start = std::string(name) + " = \"";
    const std::size_t at = text->find(start);
    if (at == std::string::npos) return {};
    const std::size_t end = text->find('"', at + start.size());
    return end == std::string::npos ? std::string() : text->substr(at + start.size(), end - at - start.size());
  };
  return BuiltProgram{{}, value("kUpdatePublicKey"), value("kUpdateFunctionsHost"), value("kUpdateDownloadsHost"),
                      value("kVersion")};
}

Result<BuiltProgram, std::string> build_release_program(const BuildRequest& r) {
  std::vector<std::string> configure = {"cmake", "-S", r.source.string(), "-B", r.build_dir.string(), "-G", "Ninja",
      "-DCMAKE_BUILD_TYPE=Release", "-DVARNOCK_BUILD_TESTS=OFF", "-DVARNOCK_BUILD_BENCH=OFF", "-DVARNOCK_FUZZ=OFF",
      "-DVARNOCK_SANITIZE=", std::string("-DVARNOCK_UPDATE_PUBLIC_KEY=") + r.public_key,
      std::string("-DVARNOCK_UPDATE_FUNCTIONS_HOST=") + r.functions_host, std::string("-DVARNOCK_UPDATE_DOWNLOADS_HOST=") + r.downloads_host,
      std::string("-DVARNOCK_VERSION=") + r.version, std::string("-DVARNOCK_BUILD_NUMBER=") + r.build_number};
  // The tree's own compiler cache settings, when it has them, so a release reuses what was compiled.
  const std::filesystem::path cache = r.source / "scripts" / "compiler-cache";
  if (::access(cache.c_str(), X_OK) == 0) {
    for (std::string& line : output_lines(cache)) configure.push_back(std::move(line));
  }
  if (auto done = run_program(configure); !done) return fail(done.error());
  if (auto done = run_program({"cmake", "--build", r.build_dir.string(), "--target", "varnock"}); !done) {
    return fail(done.error());
  }
  const std::filesystem::path built = r.build_dir / "varnock";
  const std::filesystem::path stripped = r.build_dir / "varnock.stripped";
  if (auto done = run_program({"strip", "--strip-all", "-o", stripped.string(), built.string()}); !done) {
    return fail(done.error());
  }
  auto settings = read_build_settings(r.build_dir);
  if (!settings) return fail(settings.error());
  settings->path = stripped;
  return settings;
}

int run_release(const ReleaseRequest& r, const ProgramBuilder& builder, std::ostream& out, std::ostream& err) {
  auto build_number = build_number_of(r.version);
  if (!build_number) return refuse(err, build_number.error());

  if (!is_valid_host(r.functions_host)) return refuse(err, std::string("the functions host \"") + r.functions_host + "\" is not a host name");
  if (!is_valid_host(r.downloads_host)) return refuse(err, std::string("the downloads host \"") + r.downloads_host + "\" is not a host name");
  if (r.valid_days < 1 || r.valid_days > kMaxValidDays) return refuse(err, "a catalog is valid for 1 to 7 days");
  if (r.notes.size() > updater::kMaxNotesBytes) return refuse(err, "the notes are longer than 8192 bytes");
  if (!updater::parse_record_json(updater::write_record_json(updater::record_text(r.notes)))) {
    return refuse(err, "the notes are not UTF-8 text");
  }

  auto key = open_release_key(r.key_file, r.passphrase_fd);
  if (!key) return refuse(err, key.error());
  const std::string public_key = public_key_text(key->public_key);
  if (r.public_key && *r.public_key != public_key) {
    return refuse(err, std::string("the key's public half is ") + public_key + std::string(", but the installed copies carry ") + *r.public_key);
  }
  const updater::UpdateLane lane = release_lane(r.functions_host, r.downloads_host, public_key);

  auto replaced = replaced_sequence(r.site, lane);
  if (!replaced) return refuse(err, replaced.error());
  const std::uint64_t sequence = r.sequence.value_or(replaced->value_or(0) + 1);
  if (*replaced && sequence <= **replaced) {
    return refuse(err, std::string("the sequence ") + std::to_string(sequence) + std::string(" is not above ") + std::to_string(**replaced) +
                           ", the sequence of the catalog it replaces");
  }
  if (sequence == 0) return refuse(err, "the sequence must be at least 1");

  // What goes into the archive besides the program, read before the (long) build.
  std::map<std::string, std::string> files;
  auto install = read_input(r.source / "release" / "install", 1 << 20);
  if (!install) return refuse(err, install.error());
  files["install"] = std::move(*install);
  if (auto added = add_baseline_file(r.source, files); !added) return refuse(err, added.error());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(r.source / "shell" / "config" / "icons", ec)) {
    if (entry.path().extension() != ".png") continue;
    auto icon = read_input(entry.path(), 4 << 20);
    if (!icon) return refuse(err, icon.error());
    files[std::string("icons/") + entry.path().filename().string()] = std::move(*icon);
  }
  if (ec) return refuse(err, std::string("the icons folder of ") + r.source.string() + std::string(" cannot be read (") + ec.message() + ")");

  const BuildRequest build{r.source, r.build_dir, public_key, r.functions_host, r.downloads_host, r.version, *build_number};
  auto built = builder(build);
  if (!built) return refuse(err, std::string("the program could not be built: ") + built.error());
  // Whatever made it, the program must carry what the catalog promises about it.
  const std::tuple<const char*, const std::string*, const std::string*> carried[] = {
      {"the key's public half", &built->public_key, &public_key},
      {"the functions host", &built->functions_host, &r.functions_host},
      {"the downloads host", &built->downloads_host, &r.downloads_host},
      {"the version", &built->version, &r.version}};
  for (const auto& [what, has, wanted] : carried) {
    if (*has != *wanted) {
      return refuse(err, std::string("the program ") + built->path.string() + std::string(" carries ") + what +
                             std::string(" \"") + *has + std::string("\", not \"") + *wanted + "\"");
    }
  }
  auto program = read_input(built->path, updater::kMaxArchiveBytes);
  if (!program) return refuse(err, program.error());
  files["varnock"] = std::move(*program);

  const std::string archive_name = archive_name_for(r.version);
  const std::string archive = write_zip(release_zip_entries(lane.app_name, files, {"install", lane.exe_name}));
  if (archive.size() > updater::kMaxArchiveBytes) return refuse(err, "the archive is larger than the updater takes");
  const std::uint64_t issued = r.issued_at.value_or(updater::unix_time_now());
  OfferContents contents{r.version, sequence, issued, issued + r.valid_days * kSecondsPerDay, r.notes, files, archive_name};
  const updater::Offer offer = make_offer(lane, contents, archive, *key);
  const std::string catalog = sign_catalog(offer, *key);

  const std::filesystem::path archive_path = site_archive_path(r.site, offer);
  if (auto written = publish_file(r.site, archive_path, archive); !written) return refuse(err, written.error());
  // The catalog goes last, and only once the release passes the installed copies' checks.
  // Checked as at its time of issue, so that a catalog dated on purpose (--issued-at) is judged for
  // what it is; a note below says when installed copies will take it as expired.
  if (auto checked = check_release(catalog, r.site, lane, issued); !checked) {
    return refuse(err, std::string("the release fails the check \"") + checked.error().check + std::string("\" (") + checked.error().detail +
                           "); the site's catalog is left as it was");
  }
  const std::filesystem::path catalog_path = site_catalog_path(r.site, lane);
  if (auto written = publish_file(r.site, catalog_path, catalog); !written) return refuse(err, written.error());
  if (auto checked = check_site(r.site, lane, issued); !checked) {
    err << kName << "check failed: " << checked.error().check << ": " << checked.error().detail << "\n";
    return 1;
  }
  out << "released " << r.version << " (build " << *build_number << ", sequence " << sequence << "), valid until "
      << utc_text(offer.expires_at) << "\n"
      << "  catalog: " << catalog_path.string() << "\n"
      << "  archive: " << archive_path.string() << "\n"
      << "site ok: " << r.site.string() << "\n";
  note_expired(offer, err);
  return 0;
}

int run_refresh(const RefreshRequest& r, std::ostream& out, std::ostream& err) {
  if (!is_valid_host(r.functions_host)) return refuse(err, std::string("the functions host \"") + r.functions_host + "\" is not a host name");
  if (r.valid_days < 1 || r.valid_days > kMaxValidDays) return refuse(err, "a catalog is valid for 1 to 7 days");
  auto key = open_release_key(r.key_file, r.passphrase_fd);
  if (!key) return refuse(err, key.error());
  const std::string public_key = public_key_text(key->public_key);
  // The downloads host is the one the current offer names; the verification below holds it to that.
  const updater::UpdateLane probe = release_lane(r.functions_host, "", public_key);
  auto text = read_site_catalog(r.site, probe);
  if (!text) return refuse(err, text.error());
  auto unverified = read_catalog_offer(*text);
  if (!unverified) return refuse(err, "the site's catalog cannot be read as a signed catalog");
  const std::string_view url = unverified->url;
  const std::size_t host_end = url.starts_with("https://") ? url.find('/', 8) : std::string_view::npos;
  if (host_end == std::string_view::npos) return refuse(err, "the site's catalog names no downloads host");
  const std::string downloads_host(url.substr(8, host_end - 8));
  const updater::UpdateLane lane = release_lane(r.functions_host, downloads_host, public_key);

  auto verified = updater::verify_signed_catalog(*text, lane, updater::unix_time_now());
  if (!verified && verified.error().kind != updater::UpdateErrorKind::Expired) {
    return refuse(err, std::string("the site's catalog does not verify with this key (") + updater::fmt_update_error(verified.error()) + ")");
  }
  updater::Offer offer = *unverified;
  const std::uint64_t issued = r.issued_at.value_or(updater::unix_time_now());
  offer.issued_at = issued;
  offer.expires_at = issued + r.valid_days * kSecondsPerDay;
  const std::string catalog = sign_catalog(offer, *key);
  if (auto checked = check_release(catalog, r.site, lane, issued); !checked) {
    return refuse(err, std::string("the refreshed catalog fails the check \"") + checked.error().check + "\" (" +
                           checked.error().detail + "); the site's catalog is left as it was");
  }
  const std::filesystem::path catalog_path = site_catalog_path(r.site, lane);
  if (auto written = publish_file(r.site, catalog_path, catalog); !written) return refuse(err, written.error());
  out << "refreshed " << offer.version << " (sequence " << offer.sequence << "), valid until "
      << utc_text(offer.expires_at) << "\n";
  note_expired(offer, err);
  return 0;
}

int run_check(const CheckRequest& r, std::ostream& out, std::ostream& err) {
  if (!is_valid_host(r.functions_host)) return refuse(err, std::string("the functions host \"") + r.functions_host + "\" is not a host name");
  if (!is_valid_host(r.downloads_host)) return refuse(err, std::string("the downloads host \"") + r.downloads_host + "\" is not a host name");
  auto key = base64_decode(r.public_key);
  Ed25519PublicKey point{};
  if (!key || key->size() != 32 || r.public_key.size() != 44) return refuse(err, "the public key is not 44 characters of base64 of 32 bytes");
  std::copy(key->begin(), key->end(), point.begin());
  if (!ed25519_is_curve_point(point)) return refuse(err, "the public key is not an Ed25519 key");
  const updater::UpdateLane lane = release_lane(r.functions_host, r.downloads_host, r.public_key);
  auto checked = check_site(r.site, lane, r.now.value_or(updater::unix_time_now()));
  if (!checked) {
    err << kName << "check failed: " << checked.error().check << ": " << checked.error().detail << "\n";
    return 1;
  }
  out << "site ok: " << checked->version << " (sequence " << checked->sequence << "), valid until "
      << utc_text(checked->expires_at) << "\n";
  return 0;
}

}  // namespace varnock::release
