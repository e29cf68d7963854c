#include "services/secure_storage.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/thread.h"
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
// user never answers must not hold the others past their own limit.
TimedLock g_store_mu;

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

std::string store_error(const Use& u, const char* what, const platform::CredentialError& e) {
  if (e.code == platform::kCredentialTimedOut) return timed_out_text(u.limit);
  return std::string("Credential Manager ") + what + " failed (" + std::to_string(e.code) + ").";
}

std::string store_error(const char* what, const platform::CredentialError& e) {
  return std::string("Credential Manager ") + what + " failed (" + std::to_string(e.code) + ").";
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

// `timed_out` tells the caller that the write's effect is unknown.
Status write_credential(const Use& u, int slot, std::string_view piece, bool* timed_out = nullptr) {
  auto r = u.s.write(credential_target_name(slot), std::string(kSessionUserName), piece, u.deadline);
  if (!r) {
    if (timed_out) *timed_out = r.error().code == platform::kCredentialTimedOut;
    return fail(store_error(u, "write", r.error()));
  }
  return {};
}

Status delete_credential(const Use& u, int slot) {
  auto r = u.s.remove(credential_target_name(slot), u.deadline);
  if (!r) return fail(store_error(u, "delete", r.error()));
  return {};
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

// The count slot 0 heads, or none when it heads no usable text.
std::optional<int> stored_count(const std::optional<std::string>& slot0) {
  if (!slot0) return std::nullopt;
  const auto lf = slot0->find('\n');
  if (lf == std::string::npos) return std::nullopt;
  return parse_header(std::string_view(*slot0).substr(0, lf));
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
  std::string text = slot0.substr(lf + 1);
  for (int slot = 1; slot < *count; ++slot) {
    auto piece = read_credential(u, slot);
    if (!piece) return fail(piece.error());
    if (!piece.value()) return std::optional<std::string>{};
    text += *piece.value();
  }
  if (!is_valid_utf8(text)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(text));
}

Status write_secure_value(const Use& u, std::string_view text) {
  // Slot 0 is read first: on a locked keyring this is the call that asks the user, and it changes
  // nothing, so a question nobody answers leaves the stored session as it was. It also tells which
  // slots the stored session uses.
  auto old_slot0 = read_credential(u, 0);
  if (!old_slot0) return fail(old_slot0.error());
  const int old_count = stored_count(*old_slot0).value_or(0);

  const std::size_t n = session_piece_count(text.size());
  const std::string stored = std::to_string(n) + "\n" + std::string(text);
  const auto piece = [&](std::size_t i) {
    return std::string_view(stored).substr(i * kSessionPieceBytes, kSessionPieceBytes);
  };
  for (std::size_t i = 1; i <= n; ++i) {
    const int slot = i == n ? 0 : static_cast<int>(i);  // slot 0 last: it makes the text readable
    bool unknown = false;
    if (Status w = write_credential(u, slot, piece(static_cast<std::size_t>(slot)), &unknown); !w) {
      // Pieces 1 to i-1 are new, and so perhaps is the one whose write timed out. When the stored
      // session had pieces there, its slot 0 heads a spliced text: remove it so a later "get"
      // answers none. A session whose pieces were not touched stays as it was.
      bool spliced = old_count > 1 && (i > 1 || (unknown && slot != 0));
      const Use cleanup{u.s, u.limit, Clock::now() + std::min<Clock::duration>(u.limit, std::chrono::seconds(5))};
      if (spliced && slot == 0 && unknown) {
        // Every piece is new; if the timed-out write of slot 0 took effect the new text stands whole.
        auto now0 = read_credential(cleanup, 0);
        spliced = !(now0 && *now0 && **now0 == piece(0));
      }
      if (spliced) (void)delete_credential(cleanup, 0);
      return w;
    }
  }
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
  if (op == "get") return read_secure_value(use);
  Status done = op == "set" ? write_secure_value(use, *value) : clear_secure_value(use);
  if (!done) return fail(done.error());
  return std::optional<std::string>{};
}

SessionAnswer ostrel_session(std::string op, std::optional<std::string> value) {
  auto job = run_blocking_job(
      [&op, &value]() { return run_secure_storage_op(op, value); });
  if (!job) return fail("The secure store did not answer (" + job.error() + ").");
  return std::move(job.value());
}

}  // namespace varnock::services
