#include "services/secure_storage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/digest.h"
#include "base/thread.h"
#include "base/user_lock.h"
#include "platform/credential_store.h"
#include "services/blocking_job.h"
#include "services/secure_storage_switch.h"
#include "services/unicode_text.h"

namespace varnock::services {
namespace {

constexpr std::string_view kTargetPrefix = "app.zabrio.varnock.engine/ostrel-session/";

using Clock = std::chrono::steady_clock;

// Overlapping calls would otherwise interleave their slot writes and leave slot 0 of one text with
// pieces of another, which "get" would answer as a session. Timed: a call stuck on a question the
// user never answers must not hold the others past their own limit. The user's other processes on
// the same keyring are kept out by the keyring's lock below.
TimedLock g_store_mu;

constexpr std::string_view kLockFile = "session-store.lock";

// One use of the store: every credential call shares the use's deadline, so the page's call is
// answered within the store's limit whatever it waits on.
struct Use {
  platform::CredentialStore& s;
  std::chrono::milliseconds limit;
  Clock::time_point deadline;
};

std::string timed_out_text(std::chrono::milliseconds limit) {
  const auto seconds = (limit.count() + 999) / 1000;
  return "The secure store did not answer (no answer from the keyring within " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds") + ").";
}

std::string store_error(const char* what, const platform::CredentialError& e) {
  return std::string("Credential Manager ") + what + " failed (" + std::to_string(e.code) + ").";
}

std::string store_error(const Use& u, const char* what, const platform::CredentialError& e) {
  if (e.code == platform::kCredentialTimedOut) return timed_out_text(u.limit);
  return store_error(what, e);
}

// Only a process that installed no platform has no store; its calls fail like the store would.
Result<std::shared_ptr<platform::CredentialStore>, std::string> store(const char* what) {
  auto s = platform::credential_store();
  if (!s) return fail(store_error(what, platform::CredentialError{platform::kCredentialInvalidParameter}));
  return s;
}

Result<std::optional<std::string>, std::string> read_credential(const Use& u, int slot) {
  auto r = u.s.read(credential_target_name(slot), u.deadline);
  if (!r) return fail(store_error(u, "read", r.error()));
  return std::move(r.value());
}

Status write_credential(const Use& u, int slot, std::string_view piece) {
  auto r = u.s.write(credential_target_name(slot), std::string(kSessionUserName), piece, u.deadline);
  if (!r) return fail(store_error(u, "write", r.error()));
  return {};
}

Status delete_credential(const Use& u, int slot) {
  auto r = u.s.remove(credential_target_name(slot), u.deadline);
  if (!r) return fail(store_error(u, "delete", r.error()));
  return {};
}

// Said once per process, when the first use goes without the lock.
void say_unguarded(const std::string& why) {
  static std::once_flag said;
  std::call_once(said, [&] {
    std::fprintf(stderr, "Varnock: the session store works without its lock between processes (%s)\n", why.c_str());
  });
}

// Every process of the user that reaches the same keyring writes one at a time, and reads while none
// writes: the digest record guards only against a writer that stopped part-way, and a writer that
// ends removes it while another's pieces may still be half written. Where no lock can be had (no
// private place for it, a file system that keeps no locks), the use goes on without one: the guard
// covers a rare race, and a store that never answers would lose every session. A lock held past the
// deadline by another process of ours still times out: that is the guard at work.
Result<std::optional<Fd>, std::string> hold_keyring_lock(const Use& u, LockMode mode) {
  auto keyring = u.s.keyring(u.deadline);
  if (!keyring) return fail(store_error(u, "read", keyring.error()));
  if (!keyring.value()) return std::optional<Fd>{};
  // The folder is found anew when it went meanwhile (an uninstall while Varnock runs): a lock in a
  // removed folder would keep out nobody who makes it again. A few rounds: each is lost only to a
  // removal in between.
  std::string why;
  for (int round = 0; round < 3; ++round) {
    auto folder = user_lock_folder();
    if (!folder) {
      say_unguarded("no place for it: " + folder.error());
      return std::optional<Fd>{};
    }
    auto held = hold_key_lock(*folder, std::string(kLockFile), **keyring, mode, u.deadline);
    if (held) return std::optional<Fd>(std::move(held.value()));
    if (held.error().timed_out) return fail(timed_out_text(u.limit));
    why = held.error().reason;
    if (!held.error().folder_gone) break;
  }
  say_unguarded(why);
  return std::optional<Fd>{};
}

// Header: ASCII digits after at most one "+", nothing else; 1 to 27.
std::optional<int> parse_header(std::string_view h) {
  if (!h.empty() && h.front() == '+') h.remove_prefix(1);
  if (h.empty()) return std::nullopt;
  long n = 0;
  for (char c : h) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > kSessionSlots) {
      // Keep scanning for a bad byte; the value is out of range either way.
      n = kSessionSlots + 1;
    }
  }
  if (n < 1 || n > kSessionSlots) return std::nullopt;
  return static_cast<int>(n);
}

// The last slot is never a piece of a text this program writes (the longest takes one slot less).
// A "set" rewrites the pieces in place, and one cut off between its writes (the program killed, a
// write that failed or timed out) leaves pieces of two texts behind. So before it touches a piece it
// writes here the digests of the texts the slots may then hold (the stored one, the new one), and
// removes the record last, once the new text stands whole; while the record stands, "get" answers
// only a text it names. Without a record the stored form reads as it always did: sessions written
// before the record existed still read, and earlier versions read the whole sessions written here.
constexpr int kCheckSlot = kSessionSlots - 1;
constexpr std::string_view kCheckHead = "varnock-session-check\n";
constexpr std::size_t kDigestHexBytes = 64;

std::string text_digest(std::string_view text) { return to_hex(sha256(text)); }

// The digests a write's record names; none when the blob is no such record.
std::optional<std::vector<std::string>> parse_check(std::string_view blob) {
  if (!blob.starts_with(kCheckHead)) return std::nullopt;
  blob.remove_prefix(kCheckHead.size());
  std::vector<std::string> digests;
  while (!blob.empty()) {
    const std::string_view line = blob.substr(0, blob.find('\n'));
    if (line.size() != kDigestHexBytes || line.size() == blob.size() ||
        !std::all_of(line.begin(), line.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return std::nullopt;
    digests.emplace_back(line);
    blob.remove_prefix(line.size() + 1);
  }
  if (digests.empty()) return std::nullopt;
  return digests;
}

SessionAnswer read_secure_value(const Use& u) {
  auto first = read_credential(u, 0);
  if (!first) return fail(first.error());
  if (!first.value()) return std::optional<std::string>{};
  std::string& slot0 = *first.value();
  const auto lf = slot0.find('\n');
  if (lf == std::string::npos) return std::optional<std::string>{};
  const auto count = parse_header(std::string_view(slot0).substr(0, lf));
  if (!count) return std::optional<std::string>{};
  std::optional<std::vector<std::string>> named;
  if (*count <= kCheckSlot) {
    auto check = read_credential(u, kCheckSlot);
    if (!check) return fail(check.error());
    if (check.value()) named = parse_check(*check.value());
  }
  std::string text = slot0.substr(lf + 1);
  for (int slot = 1; slot < *count; ++slot) {
    auto piece = read_credential(u, slot);
    if (!piece) return fail(piece.error());
    if (!piece.value()) return std::optional<std::string>{};
    // A count no writer gives, whose last piece a write has since overwritten with its record.
    if (slot == kCheckSlot && parse_check(*piece.value())) return std::optional<std::string>{};
    text += *piece.value();
  }
  if (!is_valid_utf8(text)) return std::optional<std::string>{};
  if (named && std::find(named->begin(), named->end(), text_digest(text)) == named->end()) {
    return std::optional<std::string>{};  // pieces of two texts
  }
  return std::optional<std::string>(std::move(text));
}

Status write_secure_value(const Use& u, std::string_view text) {
  // The stored session is read first: on a locked keyring its first read (slot 0) is the call that
  // asks, and it changes nothing, so a question nobody answers leaves the stored session as it was.
  // Its digest lets "get" answer it whole until a piece of it is overwritten.
  auto stored = read_secure_value(u);
  if (!stored) return fail(stored.error());
  std::string check(kCheckHead);
  if (stored.value()) check += text_digest(*stored.value()) + "\n";
  check += text_digest(text) + "\n";
  if (Status w = write_credential(u, kCheckSlot, check); !w) return w;

  const std::size_t n = session_piece_count(text.size());
  const std::string form = std::to_string(n) + "\n" + std::string(text);
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t slot = i == n ? 0 : i;  // slot 0 last: its header makes the text readable
    const std::string_view piece = std::string_view(form).substr(slot * kSessionPieceBytes, kSessionPieceBytes);
    if (Status w = write_credential(u, static_cast<int>(slot), piece); !w) return w;
  }
  // The record goes last, with the other slots beyond the count.
  for (int slot = static_cast<int>(n); slot < kSessionSlots; ++slot) {
    if (Status d = delete_credential(u, slot); !d) return d;
  }
  return {};
}

Status clear_secure_value(const Use& u) {
  // As for "set": the read is what unlocks the keyring; removing from a locked one would remove
  // nothing and still answer success.
  if (auto first = read_credential(u, 0); !first) return fail(first.error());
  for (int slot = 0; slot < kSessionSlots; ++slot) {
    if (Status d = delete_credential(u, slot); !d) return d;
  }
  return {};
}

bool looks_like_session(std::string_view value) {
  if (value.size() > kMaxSessionBytes) return false;
  const std::u32string chars = decode_utf8(value);
  for (char32_t c : chars) {
    if (!is_white_space(c)) return c == U'{';
  }
  return false;
}

}  // namespace

std::string credential_target_name(int slot) { return std::string(kTargetPrefix) + std::to_string(slot); }

std::size_t session_piece_count(std::size_t text_bytes) {
  for (std::size_t n = 1;; ++n) {
    if (text_bytes + std::to_string(n).size() + 1 <= kSessionPieceBytes * n) return n;
  }
}

SessionAnswer run_secure_storage_op(std::string_view op, const std::optional<std::string>& value) {
  if (!secure_storage_enabled()) return std::optional<std::string>{};
  if (op != "get" && op != "set" && op != "clear") return fail("Unknown secure storage operation.");
  if (op == "set") {
    if (!value) return fail("A value is required.");
    if (!looks_like_session(*value)) return fail("That is not a Ostrel session.");
  }
  auto s = store(op == "get" ? "read" : op == "set" ? "write" : "delete");
  if (!s) return fail(s.error());
  const std::chrono::milliseconds limit = (*s)->time_limit();
  const Use use{**s, limit, Clock::now() + limit};
  std::unique_lock lock(g_store_mu, std::defer_lock);
  if (!lock.try_lock_until(use.deadline)) return fail(timed_out_text(limit));
  auto held = hold_keyring_lock(use, op == "get" ? LockMode::shared : LockMode::exclusive);
  if (!held) return fail(held.error());
  if (op == "get") return read_secure_value(use);
  Status done = op == "set" ? write_secure_value(use, *value) : clear_secure_value(use);
  if (!done) return fail(done.error());
  return std::optional<std::string>{};
}

std::optional<std::string> secure_storage_start_warning() {
  if (!secure_storage_enabled()) return std::nullopt;
  auto s = platform::credential_store();
  if (!s) return std::nullopt;
  auto keyring = s->keyring(Clock::now() + s->time_limit());
  if (keyring || keyring.error().code != platform::kCredentialNoStore) return std::nullopt;
  return std::string(
      "secure session store: no Secret Service answers on the session bus (org.freedesktop.secrets); "
      "the signed-in session will not be kept");
}

SessionAnswer ostrel_session(std::string op, std::optional<std::string> value) {
  auto job = run_blocking_job(
      [&op, &value]() { return run_secure_storage_op(op, value); });
  if (!job) return fail("The secure store did not answer (" + job.error() + ").");
  return std::move(job.value());
}

}  // namespace varnock::services
