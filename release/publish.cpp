#include "release/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ostream>
#include <tuple>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "base/file_read.h"
#include "base/unique_fd.h"
#include "release/archive_writer.h"
#include "release/baseline.h"
#include "release/build_folder.h"
#include "release/catalog_writer.h"
#include "release/child_process.h"
#include "release/key_store.h"
#include "release/passphrase.h"
#include "release/secret_hold.h"
#include "release/site.h"
#include "release/site_lock.h"
#include "release/source_tree.h"
#include "updater/catalog.h"
#include "updater/file_ops.h"
#include "updater/record_json.h"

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
  auto text = read_regular_file(path, cap);
  if (text) return std::move(*text);
  if (text.error().kind == FileReadFailure::Kind::Missing) return fail(path.string() + " is missing");
  return fail(path.string() + std::string(" ") + text.error().what);
}

// The program's standard output, at most a few kilobytes (the compiler cache's settings).
std::vector<std::string> output_lines(const std::filesystem::path& program) {
  std::vector<std::string> lines;
  const ProgramOutput run = program_output({program.string()}, 16384);
  if (run.status != 0) return lines;
  const std::string& text = run.output;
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

// The key file opened once, so that a wrong passphrase is refused before anything long: the pair is
// wiped as this returns, its public half and the passphrase (in its own page) stay for the signing.
struct UnlockedKey {
  Passphrase passphrase;
  Ed25519PublicKey public_key{};
};
Result<UnlockedKey, std::string> unlock_release_key(const std::filesystem::path& key_file, int passphrase_fd) {
  auto sealed = read_key_file(key_file);  // the file's own refusals come before any question
  if (!sealed) return fail(sealed.error());
  auto passphrase = read_passphrase(passphrase_fd, false);
  if (!passphrase) return fail(passphrase.error());
  auto pair = load_key_file(key_file, passphrase->text());
  if (!pair) return fail(pair.error());
  return UnlockedKey{std::move(*passphrase), pair->public_key};
}

// The pair for signing, from the passphrase that opened it before; the key file must still hold the
// key it held then.
Result<Ed25519KeyPair, std::string> open_for_signing(const std::filesystem::path& key_file, const UnlockedKey& unlocked) {
  auto pair = load_key_file(key_file, unlocked.passphrase.text());
  if (!pair) return fail(pair.error());
  if (pair->public_key != unlocked.public_key) {
    return fail(std::string("the key file ") + key_file.string() + " holds another key than when the run began");
  }
  return std::move(*pair);
}

// The release key for one run: from the passphrase on nothing may copy a secret out of the process
// (the hold), the key stays unlocked (its passphrase) until it signs, and the pair is open for the
// signatures alone; the pair, then the passphrase, then the hold are let go.
struct KeyForRun {
  std::optional<SecretHold> hold;
  std::optional<UnlockedKey> unlocked;
  std::string public_key;

  Status unlock(const std::filesystem::path& key_file, int passphrase_fd, std::ostream& err) {
    hold.emplace();
    if (hold->problem()) err << kName << "note: " << *hold->problem() << "\n";
    auto opened = unlock_release_key(key_file, passphrase_fd);
    if (!opened) return fail(opened.error());
    unlocked.emplace(std::move(*opened));
    public_key = public_key_text(unlocked->public_key);
    return {};
  }

  template <typename Sign>
  Status sign_once(const std::filesystem::path& key_file, Sign&& sign) {
    {
      auto key = open_for_signing(key_file, *unlocked);
      unlocked.reset();
      if (!key) return fail(key.error());
      sign(*key);
    }
    hold.reset();
    return {};
  }
};

// An issue time installed copies refuse: later than their allowance for a clock running behind.
std::optional<std::string> issued_too_late(std::optional<std::uint64_t> issued_at) {
  const std::uint64_t now = updater::unix_time_now();
  if (!issued_at || *issued_at <= now + updater::kMaxClockSkewSeconds) return std::nullopt;
  return std::string("the issue time ") + utc_text(*issued_at) + std::string(" is later than installed copies accept (at most ") +
         std::to_string(updater::kMaxClockSkewSeconds) + " seconds after now, " + utc_text(now) + ")";
}

// Why the site's catalog does not verify with the key: the pair is opened again (and wiped) only to
// tell a damaged signature of its own from a changed payload or another signer.
std::string why_site_catalog_fails(std::string_view text, const std::filesystem::path& key_file, const UnlockedKey& unlocked) {
  auto key = open_for_signing(key_file, unlocked);
  if (!key) return why_catalog_signature_fails(text, unlocked.public_key);
  return why_catalog_signature_fails(text, key->public_key, &*key);
}

// The catalog a release replaces (none when the site has none), refused when it was not signed
// with this key.
Result<std::optional<updater::Offer>, std::string> replaced_offer(const std::filesystem::path& site,
                                                                  const updater::UpdateLane& lane,
                                                                  const std::filesystem::path& key_file,
                                                                  const UnlockedKey& unlocked) {
  const std::filesystem::path path = site_catalog_path(site, lane);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<updater::Offer>();
  auto text = read_site_catalog(site, lane);
  if (!text) return fail(text.error());
  auto verified = updater::verify_signed_catalog(*text, lane, updater::unix_time_now());
  if (!verified) {
    using K = updater::UpdateErrorKind;
    // An expired catalog, or one for other hosts, was still signed with this key: its sequence and
    // version count.
    if (verified.error().kind == K::Signature)
      return fail(std::string("the catalog in the site (") + path.string() + std::string(") does not verify with this key: ") +
                  why_site_catalog_fails(*text, key_file, unlocked));
    if (verified.error().kind == K::Envelope)
      return fail(std::string("the catalog in the site (") + path.string() + ") cannot be read as a signed catalog");
  }
  auto offer = read_catalog_offer(*text);
  if (!offer || !updater::parse_version(offer->version)) {
    return fail(std::string("the catalog in the site (") + path.string() + ") cannot be read as a signed catalog");
  }
  return std::optional<updater::Offer>(std::move(*offer));
}

// A version far above the one it replaces: every later release must then go above it as well, and
// installed copies refuse anything below it for good. Far is another major number, a minor number
// more than one up, or, within one minor number, a patch more than ten up.
bool is_far_above(const updater::Version& from, const updater::Version& to) {
  if (to.major != from.major) return true;
  if (to.minor > from.minor + 1) return true;
  return to.minor == from.minor && to.patch > from.patch + kMaxPatchStep;
}

// The version after `version` in its minor number: what to release instead of a spent one.
std::string next_version(const std::string& version) {
  const updater::Version v = *updater::parse_version(version);
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch + 1);
}

// Why `version` may not go after `current` (`replaced` says whose it is), or none.
std::optional<std::string> why_not_above(const std::string& version, const std::optional<std::string>& jump_to,
                                         const std::string& current, const std::string& replaced) {
  const updater::Version to = *updater::parse_version(version);
  const updater::Version from = *updater::parse_version(current);
  if (to == from) {
    return std::string("the version ") + version + std::string(" is already released") + replaced +
           ": a new build needs a new version (" + next_version(version) + ")";
  }
  if (to < from) {
    return std::string("the version ") + version + std::string(" is below ") + current + replaced +
           ": installed copies that have seen it refuse a lower one";
  }
  if (is_far_above(from, to) && jump_to != version) {
    return std::string("the version ") + version + std::string(" is far above ") + current + replaced +
           ", and every later version must go above it: give --jump-to " + version + " if it is meant";
  }
  return std::nullopt;
}

// What the site has shown or may have shown: the version and sequence a release must go above.
struct SiteFloor {
  std::uint64_t sequence = 0;  // the highest of the catalog's and the records'; 0 for an empty site
  std::optional<std::string> version;
  std::string whose;  // ", the version of ..." for the refusals
  // A version whose bytes were out without a catalog that offered them (the first-download address
  // held them, or a lost catalog may have): only the same bytes may be released under it.
  std::optional<std::string> spent_sha256;
  std::string spent_where;  // " at the first-download address", say
};

SiteFloor site_floor(const std::optional<updater::Offer>& catalog, const SiteRecords& records, const SiteLeftovers& left) {
  SiteFloor floor;
  for (const auto& record : records.records) floor.sequence = std::max(floor.sequence, record.sequence);
  if (catalog) {
    floor.sequence = std::max(floor.sequence, catalog->sequence);
    floor.version = catalog->version;
    floor.whose = ", the version of the catalog it replaces (sequence " + std::to_string(catalog->sequence) + ")";
    if (left.latest_ahead) {
      floor.version = left.latest_ahead->version;
      floor.spent_sha256 = left.latest_ahead->sha256;
      floor.whose = ", the version the first-download address holds";
      floor.spent_where = " at the first-download address";
    }
    return floor;
  }
  // The catalog is lost: any record may have been its release.
  for (const auto& record : records.records) {
    if (record.undone) continue;
    if (!floor.version || *updater::parse_version(*floor.version) < *updater::parse_version(record.version)) {
      floor.version = record.version;
      floor.spent_sha256 = record.sha256;
      floor.whose = ", the highest version of the site's records";
      floor.spent_where = " (its record says so) under the catalog that was lost";
    }
  }
  return floor;
}

bool has_live_records(const SiteRecords& records) {
  return std::any_of(records.records.begin(), records.records.end(), [](const SiteRecord& r) { return !r.undone; });
}

// A site with records and no catalog: the catalog was lost, and a first release would start the
// sequence again below what installed copies have seen.
std::string catalog_lost(const std::filesystem::path& site, const updater::UpdateLane& lane, const SiteRecords& records,
                         const std::string& instead) {
  const SiteFloor floor = site_floor(std::nullopt, records, {});
  std::string host = lane.catalog_url.substr(8);
  host = host.substr(0, host.find('/'));
  return std::string("the site has release records (the highest ") + *floor.version + ", sequence up to " +
         std::to_string(floor.sequence) + ") but no catalog at " + site_catalog_path(site, lane).string() +
         ": restore the functions host's folder (" + (site / host).string() + ") from a copy or the server, or " + instead +
         " to sign the next sequence (" + std::to_string(floor.sequence + 1) + ") above the records";
}

// Finishes or undoes what a failed or killed run left, each step said on `out`; `records` as they
// are then. With no catalog, a lone record is a first release that never reached its catalog, unless
// the catalog is being restored from the records. Run by the holder of the site's lock, after the catalog verified with the key.
Result<SiteLeftovers, std::string> mend_site(const std::filesystem::path& site, const updater::UpdateLane& lane,
                                             const std::optional<updater::Offer>& catalog, SiteRecords& records,
                                             bool restoring, std::ostream& out, std::ostream& err) {
  SiteLeftovers left;
  if (catalog) {
    left = find_leftovers(site, lane, *catalog, records);
  } else {
    left.temporary = find_temporary_files(site);
    // A first release that ended before its catalog: one record, no first-download address (it
    // follows the catalog). A lost catalog leaves more, or the first-download address.
    const auto live = std::count_if(records.records.begin(), records.records.end(), [](const SiteRecord& r) { return !r.undone; });
    if (!restoring && live == 1 && !read_latest_text(site, lane)) {
      for (const SiteRecord& record : records.records)
        if (!record.undone) left.unpublished.push_back(record);
    }
  }
  for (const auto& path : left.temporary) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(std::string("the temporary file ") + path.string() + " a run left cannot be removed (" + std::strerror(errno) + ")");
    }
    out << "mended: removed " << path.string() << ", a temporary file of a run that ended early\n";
  }
  for (const auto& record : left.unpublished) {
    // Nothing of it was out: its catalog was never written, and the first-download address follows
    // the catalog. Set aside rather than removed: its sequence still counts.
    const std::filesystem::path undone = record.path.string() + ".undone";
    if (!updater::rename_file(record.path, undone) || !updater::flush_parent_folder(undone)) {
      return fail(std::string("the record ") + record.path.string() + " cannot be set aside (" + std::strerror(errno) + ")");
    }
    out << "mended: set " << record.path.string() << " of " << record.version << " aside as " << undone.filename().string()
        << ": its catalog was never written (nothing of it was out)\n";
    for (SiteRecord& kept : records.records) {
      if (kept.path == record.path) {
        kept.path = undone;
        kept.undone = true;
      }
    }
  }
  if (left.latest_behind) {
    const std::filesystem::path archive_path = site_archive_path(site, *catalog);
    auto archive = read_regular_file(archive_path, updater::kMaxArchiveBytes);
    if (!archive || archive->size() != catalog->size || to_hex(sha256(*archive)) != catalog->sha256) {
      return fail(std::string("the first-download address cannot be mended: the catalog's archive ") + archive_path.string() +
                  " is missing or not the one its offer names; restore it from a copy");
    }
    if (auto written = publish_file(site, site_latest_archive_path(site, lane), *archive); !written) return fail(written.error());
    if (auto written = publish_file(site, site_latest_text_path(site, lane), latest_text(*catalog)); !written) {
      return fail(written.error());
    }
    out << "mended: the first-download address now holds " << catalog->version << ", the catalog's release\n";
  }
  if (left.latest_ahead) {
    err << kName << "note: the first-download address holds " << left.latest_ahead->version
        << ", which the catalog never offered (an older run wrote it first): its bytes are out, so only a release of "
        << left.latest_ahead->version << " with the same bytes, or of a later version, finishes the site\n";
  }
  return left;
}

// Written beside the site, never uploaded: what a release was built from and what it published.
std::string release_record(const updater::Offer& offer, const std::string& commit) {
  using updater::record_number;
  using updater::record_text;
  return updater::write_record_json(updater::record_object({
             {"version", record_text(offer.version)},
             {"commit", record_text(commit)},
             {"sequence", record_number(offer.sequence)},
             {"issued_at", record_number(offer.issued_at)},
             {"archive", record_text(offer.manifest.archive.name)},
             {"size", record_number(offer.size)},
             {"sha256", record_text(offer.sha256)},
             {"url", record_text(offer.url)},
         })) +
         "\n";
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
  // The key is kept there for good: a folder another account could change is no place for it.
  const std::filesystem::path folder = request.key_file.has_parent_path() ? request.key_file.parent_path() : ".";
  if (Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) {
    if (auto why = why_private_folder_is_open(dir.get(), std::string("the key file's folder ") + folder.string())) return refuse(err, *why);
  }
  const SecretHold hold;
  if (hold.problem()) err << kName << "note: " << *hold.problem() << "\n";
  auto passphrase = read_passphrase(request.passphrase_fd, true);
  if (!passphrase) return refuse(err, passphrase.error());
  if (passphrase_characters(passphrase->text()) < kMinNewPassphraseCharacters) {
    return refuse(err, std::string("the passphrase is shorter than ") + std::to_string(kMinNewPassphraseCharacters) +
                           " characters: the key file can be copied and guessed at offline");
  }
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
  if (r.jump_to && *r.jump_to != r.version) {
    return refuse(err, std::string("--jump-to names ") + *r.jump_to + ", not the version " + r.version + " being released");
  }

  if (!is_valid_host(r.functions_host)) return refuse(err, std::string("the functions host \"") + r.functions_host + "\" is not a host name");
  if (!is_valid_host(r.downloads_host)) return refuse(err, std::string("the downloads host \"") + r.downloads_host + "\" is not a host name");
  if (r.valid_days < 1 || r.valid_days > kMaxValidDays) return refuse(err, "a catalog is valid for 1 to 7 days");
  if (r.notes.size() > updater::kMaxNotesBytes) return refuse(err, "the notes are longer than 8192 bytes");
  if (!updater::parse_record_json(updater::write_record_json(updater::record_text(r.notes)))) {
    return refuse(err, "the notes are not UTF-8 text");
  }
  if (auto late = issued_too_late(r.issued_at)) return refuse(err, *late);
  auto commit = clean_commit(r.source);
  if (!commit) return refuse(err, commit.error());
  if (auto unreadable = why_site_catalog_is_unreadable(r.site, r.functions_host)) return refuse(err, *unreadable);
  if (auto open = why_site_is_open(r.site, release_lane(r.functions_host, r.downloads_host, ""))) return refuse(err, *open);

  KeyForRun key;
  if (auto unlocked = key.unlock(r.key_file, r.passphrase_fd, err); !unlocked) return refuse(err, unlocked.error());
  const std::string& public_key = key.public_key;
  if (r.public_key && *r.public_key != public_key) {
    return refuse(err, std::string("the key's public half is ") + public_key + std::string(", but the installed copies carry ") + *r.public_key);
  }
  const updater::UpdateLane lane = release_lane(r.functions_host, r.downloads_host, public_key);

  // One writer from reading the catalog it replaces to saying done.
  auto lock = SiteLock::take(r.site, "release " + r.version);
  if (!lock) return refuse(err, lock.error());
  auto replaced = replaced_offer(r.site, lane, r.key_file, *key.unlocked);
  if (!replaced) return refuse(err, replaced.error());
  auto records = read_site_records(r.site);
  if (!records) return refuse(err, records.error());
  if (*replaced && r.restore_from_records) {
    return refuse(err, std::string("--restore-from-records is for a site whose catalog is lost, and ") + r.site.string() + " has one");
  }
  auto left = mend_site(r.site, lane, *replaced, *records, r.restore_from_records, out, err);
  if (!left) return refuse(err, left.error());
  if (!*replaced && has_live_records(*records) && !r.restore_from_records) {
    return refuse(err, catalog_lost(r.site, lane, *records, "give --restore-from-records"));
  }
  if (*replaced && !records->folder_exists) {
    err << kName << "note: the site has a catalog but no records folder (" << (r.site / "records").string()
        << "): the records of earlier releases are lost; the sequence goes on from the catalog's\n";
  }
  const SiteFloor floor = site_floor(*replaced, *records, *left);
  const std::uint64_t sequence = r.sequence.value_or(floor.sequence + 1);
  if (sequence <= floor.sequence) {
    return refuse(err, std::string("the sequence ") + std::to_string(sequence) + std::string(" is not above ") +
                           std::to_string(floor.sequence) + ", the highest of the site's catalog and records");
  }
  if (sequence == 0) return refuse(err, "the sequence must be at least 1");
  const bool completes_spent = floor.spent_sha256 && floor.version == r.version;
  if (floor.version && !completes_spent) {
    if (auto why = why_not_above(r.version, r.jump_to, *floor.version, floor.whose)) return refuse(err, *why);
  }

  // Built from the commit alone: whatever else the checkout holds never reaches the archive.
  auto folder = BuildFolder::take(r.build_dir, "release " + r.version);
  if (!folder) return refuse(err, folder.error());
  if (auto exported = folder->export_commit(r.source, *commit); !exported) return refuse(err, exported.error());
  const std::filesystem::path tree = folder->tree();

  // What goes into the archive besides the program, read from the export.
  std::map<std::string, std::string> files;
  auto install = read_input(tree / "release" / "install", 1 << 20);
  if (!install) return refuse(err, install.error());
  files["install"] = std::move(*install);
  if (auto added = add_baseline_file(tree, files); !added) return refuse(err, added.error());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tree / "shell" / "config" / "icons", ec)) {
    if (entry.path().extension() != ".png") continue;
    auto icon = read_input(entry.path(), 4 << 20);
    if (!icon) return refuse(err, icon.error());
    files[std::string("icons/") + entry.path().filename().string()] = std::move(*icon);
  }
  if (ec) return refuse(err, std::string("the icons folder of the commit ") + *commit + std::string(" cannot be read (") + ec.message() + ")");

  const BuildRequest build{tree, folder->program(), public_key, r.functions_host, r.downloads_host, r.version, *build_number};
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
  if (completes_spent && to_hex(sha256(archive)) != *floor.spent_sha256) {
    return refuse(err, std::string("the version ") + r.version + " is spent: its archive (sha256 " + *floor.spent_sha256 + ") was out" +
                           floor.spent_where +
                           ", and copies that have it would take other bytes under its name as up to date; release " +
                           next_version(r.version));
  }
  const std::uint64_t issued = r.issued_at.value_or(updater::unix_time_now());
  OfferContents contents{r.version, sequence, issued, issued + r.valid_days * kSecondsPerDay, r.notes, files, archive_name};
  updater::Offer offer;
  std::string catalog;
  auto signed_ = key.sign_once(r.key_file, [&](const Ed25519KeyPair& pair) {
    offer = make_offer(lane, contents, archive, pair);
    catalog = sign_catalog(offer, pair);
  });
  if (!signed_) return refuse(err, signed_.error());

  const std::filesystem::path archive_path = site_archive_path(r.site, offer);
  if (auto written = publish_file(r.site, archive_path, archive); !written) return refuse(err, written.error());
  // The catalog goes last, and only once the release passes the installed copies' checks.
  // Checked as at its time of issue, so that a catalog dated on purpose (--issued-at) is judged for
  // what it is; a note below says when installed copies will take it as expired.
  if (auto checked = check_release(catalog, r.site, lane, issued); !checked) {
    return refuse(err, std::string("the release fails the check \"") + checked.error().check + std::string("\" (") + checked.error().detail +
                           "); the site's catalog is left as it was");
  }
  // The record, then the catalog: its rename is the moment the release is out. The first-download
  // address follows it, so that what a first download gets was offered by a catalog first; a run that
  // ends in between leaves the previous release there, which the next run replaces.
  const std::filesystem::path latest_path = site_latest_archive_path(r.site, lane);
  const std::filesystem::path record_path = site_record_path(r.site, r.version);
  if (completes_spent) {
    out << "completing " << r.version << ": its archive was out" << floor.spent_where
        << ", and these are the same bytes\n";
  }
  if (auto written = publish_file(r.site, record_path, release_record(offer, *commit)); !written) {
    return refuse(err, written.error() + "; the site's catalog is left as it was");
  }
  const std::filesystem::path catalog_path = site_catalog_path(r.site, lane);
  if (auto written = publish_file(r.site, catalog_path, catalog); !written) {
    // Renamed into place but its folder not flushed: the release is out.
    auto now_there = read_site_catalog(r.site, lane);
    if (!now_there || *now_there != catalog) return refuse(err, written.error() + "; the site's catalog is left as it was");
    err << kName << "released " << r.version << " into the catalog, but " << written.error()
        << ": the first-download address still holds the previous release; refresh finishes it\n";
    return 1;
  }
  for (const auto& [path, bytes] : {std::pair<std::filesystem::path, std::string>{latest_path, archive},
                                    {site_latest_text_path(r.site, lane), latest_text(offer)}}) {
    if (auto written = publish_file(r.site, path, bytes); !written) {
      err << kName << "released " << r.version << " into the catalog, but " << written.error()
          << ": the first-download address still holds the previous release; refresh finishes it\n";
      return 1;
    }
  }
  auto checked = check_site(r.site, lane, updater::unix_time_now());
  if (!checked && checked.error().check != "expired") {
    err << kName << "check failed: " << checked.error().check << ": " << checked.error().detail << "\n";
    return 1;
  }
  out << "released " << r.version << " (build " << *build_number << ", sequence " << sequence << "), valid until "
      << utc_text(offer.expires_at) << "\n"
      << "  commit: " << *commit << "\n"
      << "  catalog: " << catalog_path.string() << "\n"
      << "  archive: " << archive_path.string() << "\n"
      << "  first download: " << latest_path.string() << "\n"
      << "  record: " << record_path.string() << "\n";
  if (checked) out << "site ok: " << r.site.string() << "\n";
  note_expired(offer, err);
  return 0;
}

int run_refresh(const RefreshRequest& r, std::ostream& out, std::ostream& err) {
  if (!is_valid_host(r.functions_host)) return refuse(err, std::string("the functions host \"") + r.functions_host + "\" is not a host name");
  if (r.valid_days < 1 || r.valid_days > kMaxValidDays) return refuse(err, "a catalog is valid for 1 to 7 days");
  if (auto late = issued_too_late(r.issued_at)) return refuse(err, *late);
  if (auto unreadable = why_site_catalog_is_unreadable(r.site, r.functions_host)) return refuse(err, *unreadable);
  KeyForRun key;
  if (auto unlocked = key.unlock(r.key_file, r.passphrase_fd, err); !unlocked) return refuse(err, unlocked.error());
  const std::string& public_key = key.public_key;
  auto lock = SiteLock::take(r.site, "refresh");
  if (!lock) return refuse(err, lock.error());
  // The downloads host is the one the current offer names; the verification below holds it to that.
  const updater::UpdateLane probe = release_lane(r.functions_host, "", public_key);
  if (auto open = why_site_is_open(r.site, probe)) return refuse(err, *open);
  auto records = read_site_records(r.site);
  if (!records) return refuse(err, records.error());
  auto text = read_site_catalog(r.site, probe);
  if (!text && has_live_records(*records) && !why_site_catalog_is_unreadable(r.site, r.functions_host)) {
    return refuse(err, catalog_lost(r.site, probe, *records, "release the next version with --restore-from-records"));
  }
  if (!text) return refuse(err, text.error());
  auto unverified = read_catalog_offer(*text);
  if (!unverified) return refuse(err, "the site's catalog cannot be read as a signed catalog");
  const std::string_view url = unverified->url;
  const std::size_t host_end = url.starts_with("https://") ? url.find('/', 8) : std::string_view::npos;
  if (host_end == std::string_view::npos) return refuse(err, "the site's catalog names no downloads host");
  const std::string downloads_host(url.substr(8, host_end - 8));
  const updater::UpdateLane lane = release_lane(r.functions_host, downloads_host, public_key);

  auto verified = updater::verify_signed_catalog(*text, lane, updater::unix_time_now());
  if (!verified && verified.error().kind == updater::UpdateErrorKind::Signature) {
    return refuse(err, std::string("the site's catalog does not verify with this key: ") +
                           why_site_catalog_fails(*text, r.key_file, *key.unlocked));
  }
  if (!verified && verified.error().kind != updater::UpdateErrorKind::Expired) {
    return refuse(err, std::string("the site's catalog does not verify with this key (") + updater::fmt_update_error(verified.error()) + ")");
  }
  if (auto open = why_site_is_open(r.site, lane)) return refuse(err, *open);
  if (!records->folder_exists) {
    err << kName << "note: the site has a catalog but no records folder (" << (r.site / "records").string()
        << "): the records of earlier releases are lost\n";
  }
  if (auto left = mend_site(r.site, lane, *unverified, *records, false, out, err); !left) return refuse(err, left.error());
  updater::Offer offer = *unverified;
  const std::uint64_t issued = r.issued_at.value_or(updater::unix_time_now());
  offer.issued_at = issued;
  offer.expires_at = issued + r.valid_days * kSecondsPerDay;
  std::string catalog;
  auto signed_ = key.sign_once(r.key_file, [&](const Ed25519KeyPair& pair) { catalog = sign_catalog(offer, pair); });
  if (!signed_) return refuse(err, signed_.error());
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
  // What mends a half-finished site: the run that finishes or undoes what another left.
  const std::string mend = std::string("the site is half-finished; refresh finishes it (varnock-release refresh --key KEY "
                                       "--functions-host ") + r.functions_host + " --site " + r.site.string() + ")";
  auto checked = check_site(r.site, lane, r.now.value_or(updater::unix_time_now()));
  if (!checked) {
    err << kName << "check failed: " << checked.error().check << ": " << checked.error().detail;
    if (checked.error().check == "latest") {
      // Ahead of the catalog (an older run wrote it first), only a release finishes it.
      auto latest = read_latest_text(r.site, lane);
      auto catalog = read_site_catalog(r.site, lane);
      auto offer = catalog ? read_catalog_offer(*catalog) : fail(std::string());
      auto ahead = latest && offer ? updater::parse_version(latest->version) : std::nullopt;
      auto current = offer ? updater::parse_version(offer->version) : std::nullopt;
      if (ahead && current && *current < *ahead) {
        err << ": the first-download address holds " << latest->version << ", which the catalog never offered; release "
            << latest->version << " from the same commit, or a later version";
      } else {
        err << ": " << mend;
      }
    }
    err << "\n";
    return 1;
  }
  // Not what installed copies see, but what a run that ended early left for the next to mend.
  auto records = read_site_records(r.site);
  if (!records) {
    err << kName << "check failed: records: " << records.error() << "\n";
    return 1;
  }
  if (const SiteLeftovers left = find_leftovers(r.site, lane, *checked, *records); left.any()) {
    err << kName << "check failed: unfinished: " << left.text() << ": "
        << (left.latest_ahead ? std::string("release ") + left.latest_ahead->version + " from the same commit, or a later version"
                              : mend)
        << "\n";
    return 1;
  }
  out << "site ok: " << checked->version << " (sequence " << checked->sequence << "), valid until "
      << utc_text(checked->expires_at) << "\n";
  return 0;
}

}  // namespace varnock::release
