// The way back a refusal gives is pasted into a shell: every word comes back from it as it was.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "base/taken_folder.h"

namespace varnock {
namespace {

std::string through_the_shell(const std::string& word) {
  const std::string command = "printf %s " + shell_word(word);
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return "(no shell)";
  std::string text;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  ::pclose(out);
  return text;
}

TEST(TakenFolder, EveryWordOfTheWayBackComesBackFromTheShellAsItWas) {
  for (const std::string word : {"/home/ann/.local/share/app.zabrio.varnock.engine", "/home/ann/My Data/x",
                                 "/home/o'brien/$HOME/`id`/*", "ann\"s;rm -rf", "a\\b", "~ann", "-n"}) {
    EXPECT_EQ(through_the_shell(word), word) << shell_word(word);
  }
  EXPECT_EQ(shell_word("/home/ann/.local/share"), "/home/ann/.local/share");  // bare when it can be
  EXPECT_EQ(shell_word(""), "''");
}

}  // namespace
}  // namespace varnock
