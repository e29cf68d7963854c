#include "updater/update_error.h"

#include <cstdio>

namespace varnock::updater {

std::string_view update_error_kind_name(UpdateErrorKind kind) {
  switch (kind) {
    case UpdateErrorKind::UpToDate: return "UpToDate";
    case UpdateErrorKind::Rollback: return "Rollback";
    case UpdateErrorKind::Signature: return "Signature";
    case UpdateErrorKind::Envelope: return "Envelope";
    case UpdateErrorKind::Offer: return "Offer";
    case UpdateErrorKind::Expired: return "Expired";
    case UpdateErrorKind::Network: return "Network";
    case UpdateErrorKind::Unavailable: return "Unavailable";
    case UpdateErrorKind::Size: return "Size";
    case UpdateErrorKind::Digest: return "Digest";
    case UpdateErrorKind::Archive: return "Archive";
    case UpdateErrorKind::Io: return "Io";
    case UpdateErrorKind::Veto: return "Veto";
  }
  return "Io";
}

std::string describe_update_error(const UpdateError& error) {
  switch (error.kind) {
    case UpdateErrorKind::UpToDate: return "Varnock is up to date.";
    case UpdateErrorKind::Rollback:
      return "The update server offered an older release than one already seen; it was refused.";
    case UpdateErrorKind::Signature: return "The update's signature did not verify; nothing was installed.";
    case UpdateErrorKind::Envelope:
    case UpdateErrorKind::Offer: return "The update information was not valid; nothing was installed.";
    case UpdateErrorKind::Expired: return "The update information has expired; try again later.";
    case UpdateErrorKind::Network: return "The update server could not be reached.";
    case UpdateErrorKind::Unavailable: return "No update is published right now.";
    case UpdateErrorKind::Size: return "The download was incomplete; nothing was installed.";
    case UpdateErrorKind::Digest:
      return "The download did not match its signed checksum; nothing was installed.";
    case UpdateErrorKind::Archive:
      return "The update package did not match its signed contents; nothing was installed.";
    case UpdateErrorKind::Io: return "The update could not be written to disk; nothing was installed.";
    case UpdateErrorKind::Veto: return error.reason;
  }
  return "The update could not be written to disk; nothing was installed.";
}

namespace {

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

void fmt_update_error(std::string& out, const UpdateError& error) {
  out += update_error_kind_name(error.kind);
  if (error.kind == UpdateErrorKind::Offer || error.kind == UpdateErrorKind::Archive) {
    out.push_back('(');
    append_quoted(out, error.check);
    out.push_back(')');
  } else if (error.kind == UpdateErrorKind::Veto) {
    out.push_back('(');
    append_quoted(out, error.reason);
    out.push_back(')');
  }
}

std::string fmt_update_error(const UpdateError& error) {
  std::string out;
  fmt_update_error(out, error);
  return out;
}

std::ostream& operator<<(std::ostream& os, const UpdateError& error) { return os << fmt_update_error(error); }

}  // namespace varnock::updater
