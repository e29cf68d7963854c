#include "updater/update_error.h"

#include <gtest/gtest.h>

namespace varnock::updater {
namespace {

using K = UpdateErrorKind;

TEST(UpdateError, EachKindHasItsSentenceAndDiagnosticForm) {
  struct Case {
    UpdateError error;
    const char* sentence;
    const char* diagnostic;
  } cases[] = {
      {UpdateError::of(K::UpToDate), "Varnock is up to date.", "UpToDate"},
      {UpdateError::of(K::Rollback), "The update server offered an older release than one already seen; it was refused.", "Rollback"},
      {UpdateError::of(K::Signature), "The update's signature did not verify; nothing was installed.", "Signature"},
      {UpdateError::of(K::Envelope), "The update information was not valid; nothing was installed.", "Envelope"},
      {UpdateError::offer("shape"), "The update information was not valid; nothing was installed.", "Offer(\"shape\")"},
      {UpdateError::offer("url"), "The update information was not valid; nothing was installed.", "Offer(\"url\")"},
      {UpdateError::of(K::Expired), "The update information has expired; try again later.", "Expired"},
      {UpdateError::of(K::Network), "The update server could not be reached.", "Network"},
      {UpdateError::of(K::Unavailable), "No update is published right now.", "Unavailable"},
      {UpdateError::of(K::Size), "The download was incomplete; nothing was installed.", "Size"},
      {UpdateError::of(K::Digest), "The download did not match its signed checksum; nothing was installed.", "Digest"},
      {UpdateError::archive("zip"), "The update package did not match its signed contents; nothing was installed.", "Archive(\"zip\")"},
      {UpdateError::io(), "The update could not be written to disk; nothing was installed.", "Io"},
      {UpdateError::veto("A leaderboard window is open. Close it before updating."),
       "A leaderboard window is open. Close it before updating.",
       "Veto(\"A leaderboard window is open. Close it before updating.\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    EXPECT_EQ(describe_update_error(c.error), c.sentence);
    EXPECT_EQ(fmt_update_error(c.error), c.diagnostic);
  }
}

TEST(UpdateError, VetoTextIsShownAsIsAndEscapedInDiagnostics) {
  const UpdateError veto = UpdateError::veto("Round \"3\" open\nscores\\pending\t!");
  EXPECT_EQ(describe_update_error(veto), "Round \"3\" open\nscores\\pending\t!");
  EXPECT_EQ(fmt_update_error(veto), R"(Veto("Round \"3\" open\nscores\\pending\t!"))");
  std::string line = "updater: update failed: ";
  fmt_update_error(line, veto);
  EXPECT_EQ(line, R"(updater: update failed: Veto("Round \"3\" open\nscores\\pending\t!"))");
}

}  // namespace
}  // namespace varnock::updater
