#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/linux/secret_credential_store.h"

namespace varnock::platform::linux_impl {
namespace {

// With no Secret Service on the bus the store keeps credentials in memory only: same answers,
// same blob limit, and nothing written under the home folder.
TEST(SecretStoreFallback, KeepsCredentialsInMemoryWhenNoServiceAnswers) {
  const auto home = std::filesystem::temp_directory_path() / ("varnock-nokeyring-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);

  SecretCredentialStore store;
  EXPECT_FALSE(store.uses_secret_service());
  auto missing = store.read("t/0");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  const std::string piece("1\n{\xE2\x82", 5);
  ASSERT_TRUE(store.write("t/0", "ostrel-session", piece).ok());
  auto read = store.read("t/0");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), piece);

  auto over = store.write("t/1", "ostrel-session", std::string(2561, 'x'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, kCredentialInvalidParameter);
  EXPECT_FALSE(store.write("t/1", "ostrel-session", "").ok());

  EXPECT_TRUE(store.remove("t/0").ok());
  EXPECT_TRUE(store.remove("t/0").ok());  // already gone counts as removed
  EXPECT_FALSE(store.read("t/0")->has_value());

  EXPECT_TRUE(std::filesystem::is_empty(home));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace varnock::platform::linux_impl
