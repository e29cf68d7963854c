#include "services/secure_storage.h"

#include <mutex>
#include <vector>

#include "platform/credential_store.h"
#include "services/blocking_job.h"
#include "services/secure_storage_switch.h"
#include "services/unicode_text.h"

namespace varnock::services {
namespace {

constexpr std::string_view kTargetPrefix = "app.zabrio.varnock.engine/ostrel-session/";

// Overlapping calls would otherwise interleave their slot writes and leave slot 0 of one text with
// pieces of another, which "get" would answer as a session.
std::mutex g_store_mu;

std::string store_error(const char* what, const platform::CredentialError& e) {
  return std::string("Credential Manager ") + what + " failed (" + std::to_string(e.code) + ").";
}

// Only a process that installed no platform has no store; its calls fail like the store would.
Result<std::shared_ptr<platform::CredentialStore>, std::string> store(const char* what) {
  auto s = platform::credential_store();
  if (!s) return fail(store_error(what, platform::CredentialError{platform::kCredentialInvalidParameter}));
  return s;
}

Result<std::optional<std::string>, std::string> read_credential(platform::CredentialStore& s, int slot) {
  auto r = s.read(credential_target_name(slot));
  if (!r) return fail(store_error("read", r.error()));
  return std::move(r.value());
}

Status write_credential(platform::CredentialStore& s, int slot, std::string_view piece) {
  auto r = s.write(credential_target_name(slot), std::string(kSessionUserName), piece);
  if (!r) return fail(store_error("write", r.error()));
  return {};
}

Status delete_credential(platform::CredentialStore& s, int slot) {
  auto r = s.remove(credential_target_name(slot));
  if (!r) return fail(store_error("delete", r.error()));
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

SessionAnswer read_secure_value(platform::CredentialStore& s) {
  auto first = read_credential(s, 0);
  if (!first) return fail(first.error());
  if (!first.value()) return std::optional<std::string>{};
  std::string& slot0 = *first.value();
  const auto lf = slot0.find('\n');
  if (lf == std::string::npos) return std::optional<std::string>{};
  const auto count = parse_header(std::string_view(slot0).substr(0, lf));
  if (!count) return std::optional<std::string>{};
  std::string text = slot0.substr(lf + 1);
  for (int slot = 1; slot < *count; ++slot) {
    auto piece = read_credential(s, slot);
    if (!piece) return fail(piece.error());
    if (!piece.value()) return std::optional<std::string>{};
    text += *piece.value();
  }
  if (!is_valid_utf8(text)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(text));
}

Status write_secure_value(platform::CredentialStore& s, std::string_view text) {
  const std::size_t n = session_piece_count(text.size());
  const std::string stored = std::to_string(n) + "\n" + std::string(text);
  const auto piece = [&](std::size_t i) {
    return std::string_view(stored).substr(i * kSessionPieceBytes, kSessionPieceBytes);
  };
  for (std::size_t i = 1; i <= n; ++i) {
    const int slot = i == n ? 0 : static_cast<int>(i);  // slot 0 last: it makes the text readable
    if (Status w = write_credential(s, slot, piece(static_cast<std::size_t>(slot))); !w) {
      // Slot 0 still heads the previous text, whose pieces are now partly overwritten: remove it so
      // a later "get" answers none rather than a spliced text.
      if (i > 1) (void)s.remove(credential_target_name(0));
      return w;
    }
  }
  for (int slot = static_cast<int>(n); slot < kSessionSlots; ++slot) {
    if (Status d = delete_credential(s, slot); !d) return d;
  }
  return {};
}

Status clear_secure_value(platform::CredentialStore& s) {
  for (int slot = 0; slot < kSessionSlots; ++slot) {
    if (Status d = delete_credential(s, slot); !d) return d;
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
  std::lock_guard lock(g_store_mu);
  auto s = store(op == "get" ? "read" : op == "set" ? "write" : "delete");
  if (!s) return fail(s.error());
  if (op == "get") return read_secure_value(**s);
  Status done = op == "set" ? write_secure_value(**s, *value) : clear_secure_value(**s);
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
