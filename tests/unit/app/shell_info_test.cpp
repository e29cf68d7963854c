/*
 * Pins the exact text of shell_init_script and the members of shell_info_json. kScriptOn and
 * kScriptOff differ only in "secureStorage", which follows the VARNOCK_ENGINE_UI_SECURE_STORAGE
 * variable. SecureStorageEnv sets or unsets that variable for one scope and then restores it, so
 * every case starts from a known value and nothing leaks into later tests.
 */
#include "app/shell_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace varnock::app {
namespace {

constexpr const char* kScriptOn =
    "Object.defineProperty(globalThis, '__VARNOCK_ENGINE_UI_SHELL__', { value: Object.freeze("
    "{\"capabilities\":[\"local_network.advertise\",\"local_network.judges\",\"window.services\"],"
    "\"hourCycle\":null,\"localOrigin\":\"ravaradidira://localhost\",\"nativeMenu\":true,"
    "\"platform\":\"windows\",\"product\":\"Varnock\",\"returnScheme\":\"varnock\",\"saveCsv\":true,"
    "\"secureStorage\":true,\"sfSymbols\":false,\"titlebarInset\":false,\"vibrancy\":false,\"window\":\"main\"}) });";

constexpr const char* kScriptOff =
    "Object.defineProperty(globalThis, '__VARNOCK_ENGINE_UI_SHELL__', { value: Object.freeze("
    "{\"capabilities\":[\"local_network.advertise\",\"local_network.judges\",\"window.services\"],"
    "\"hourCycle\":null,\"localOrigin\":\"ravaradidira://localhost\",\"nativeMenu\":true,"
    "\"platform\":\"windows\",\"product\":\"Varnock\",\"returnScheme\":\"varnock\",\"saveCsv\":true,"
    "\"secureStorage\":false,\"sfSymbols\":false,\"titlebarInset\":false,\"vibrancy\":false,\"window\":\"main\"}) });";

class SecureStorageEnv {
 public:
  // An empty optional unsets the variable, and any value, even "", sets it; the destructor puts
  // back the earlier value or unsets it again.
  explicit SecureStorageEnv(std::optional<std::string> value) {
    if (const char* old = getenv(kName)) saved_ = old;
    if (value) setenv(kName, value->c_str(), 1);
    else unsetenv(kName);
  }
  ~SecureStorageEnv() {
    if (saved_) setenv(kName, saved_->c_str(), 1);
    else unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "VARNOCK_ENGINE_UI_SECURE_STORAGE";
  std::optional<std::string> saved_;
};

struct SwitchCase {
  std::optional<std::string> env;
  const char* expected;
};

TEST(ShellInitScript, ExactTextForEachSwitchValue) {
  // Only the exact text "off" turns secure storage off: "OFF", " off", "off ", "", "on", "0" and
  // an unset variable all expect kScriptOn, so the match is case-sensitive and the value is not
  // trimmed.
  const SwitchCase cases[] = {
      {std::nullopt, kScriptOn}, {"off", kScriptOff}, {"OFF", kScriptOn}, {" off", kScriptOn},
      {"off ", kScriptOn},       {"", kScriptOn},     {"on", kScriptOn},   {"0", kScriptOn},
  };
  for (const auto& c : cases) {
    SecureStorageEnv env(c.env);
    EXPECT_EQ(shell_init_script(), c.expected) << "env: " << c.env.value_or("<unset>");
  }
}

// Two calls in one process with the variable changed between them must differ, so the script
// cannot be cached from the first call.
TEST(ShellInitScript, SwitchIsReadAtEveryCall) {
  std::string first, second;
  {
    SecureStorageEnv env(std::nullopt);
    first = shell_init_script();
  }
  {
    SecureStorageEnv env("off");
    second = shell_init_script();
  }
  EXPECT_EQ(first, kScriptOn);
  EXPECT_EQ(second, kScriptOff);
}

TEST(ShellInfo, HasExactlyTheThirteenMembers) {
  SecureStorageEnv env(std::nullopt);
  Json j = shell_info_json(current_shell_info());
  ASSERT_TRUE(j.is_object());
  // With the switch unset, the object has thirteen members, and hourCycle is present but null.
  EXPECT_EQ(j.size(), 13u);
  EXPECT_TRUE(j["hourCycle"].is_null());
}

// The page tells its windows apart by the description alone: a display window's differs from the
// main window's in "window" only.
TEST(ShellInfo, NamesTheWindowItIsBuiltFor) {
  SecureStorageEnv env(std::nullopt);
  Json main = shell_info_json(current_shell_info("main"));
  Json display = shell_info_json(current_shell_info("display-3"));
  EXPECT_EQ(main["window"], "main");
  EXPECT_EQ(display["window"], "display-3");
  // Once "window" is overwritten the two objects compare equal, which shows that no other member
  // depends on the window label.
  display["window"] = "main";
  EXPECT_EQ(display, main);
  std::string script = shell_init_script("display-3");
  // "window" must be the last member, closing the object directly before the script's end.
  EXPECT_NE(script.find(R"(,"window":"display-3"}) });)"), std::string::npos) << script;
}

}  // namespace
}  // namespace varnock::app
