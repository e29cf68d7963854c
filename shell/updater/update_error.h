#pragma once
// The one error type of the self-updater: thirteen kinds, one organizer sentence per kind, and a
// diagnostic form for log lines.
#include <ostream>
#include <string>
#include <string_view>

namespace varnock::updater {

enum class UpdateErrorKind {
  UpToDate,
  Rollback,
  Signature,
  Envelope,
  Offer,
  Expired,
  Network,
  Unavailable,
  Size,
  Digest,
  Archive,
  Io,
  Veto,
};

struct UpdateError {
  UpdateErrorKind kind = UpdateErrorKind::Io;
  // Offer and Archive: the name of the failed check, always a string literal of the program.
  std::string_view check;
  // Veto: the reason shown to the organizer.
  std::string reason;

  static UpdateError of(UpdateErrorKind k) { return UpdateError{k, {}, {}}; }
  static UpdateError io() { return of(UpdateErrorKind::Io); }
  static UpdateError offer(std::string_view check_name) { return {UpdateErrorKind::Offer, check_name, {}}; }
  static UpdateError archive(std::string_view check_name) {
    return {UpdateErrorKind::Archive, check_name, {}};
  }
  static UpdateError veto(std::string text) { return {UpdateErrorKind::Veto, {}, std::move(text)}; }

  friend bool operator==(const UpdateError& a, const UpdateError& b) {
    return a.kind == b.kind && a.check == b.check && a.reason == b.reason;
  }
};

// The kind's name alone ("UpToDate", "Offer", ...).
std::string_view update_error_kind_name(UpdateErrorKind kind);

// The organizer's sentence.
std::string describe_update_error(const UpdateError& error);

// The diagnostic form: the kind's name, and for the kinds that carry a text the text as a quoted,
// escaped literal in parentheses, e.g. Offer("shape").
void fmt_update_error(std::string& out, const UpdateError& error);
std::string fmt_update_error(const UpdateError& error);

// Writes the diagnostic form (also used by test failure messages).
std::ostream& operator<<(std::ostream& os, const UpdateError& error);

}  // namespace varnock::updater
