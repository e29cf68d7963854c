#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "platform/linux/secret_credential_store.h"
#include "services/secure_storage.h"

namespace varnock::platform::linux_impl {
namespace {

// With no Secret Service on the bus nothing stands in for it: every call fails (a session kept in
// memory would be gone at the next start while the page took it as stored), the page's calls
// answer the failure sentences, and nothing is written under the home folder.
TEST(SecretStoreWithoutService, EveryCallFailsAndNothingIsKept) {
  const auto home = std::filesystem::temp_directory_path() / ("varnock-nokeyring-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  ::unsetenv("VARNOCK_ENGINE_UI_SECURE_STORAGE");

  auto store = std::make_shared<SecretCredentialStore>();
  EXPECT_FALSE(store->uses_secret_service());
  const std::string piece("1\n{\xE2\x82", 5);
  auto write = store->write("t/0", "ostrel-session", piece);
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().code, kCredentialNoStore);
  auto read = store->read("t/0");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, kCredentialNoStore);
  auto remove = store->remove("t/0");
  ASSERT_FALSE(remove.ok());
  EXPECT_EQ(remove.error().code, kCredentialNoStore);
  auto over = store->write("t/1", "ostrel-session", std::string(2561, 'x'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, kCredentialInvalidParameter);

  set_credential_store(store);
  struct Row {
    const char* op;
    const char* error;
  };
  // "set" reads the stored session first, so its failure is the read's.
  for (const Row& row : {Row{"set", "Credential Manager read failed (1312)."},
                         Row{"get", "Credential Manager read failed (1312)."},
                         Row{"clear", "Credential Manager read failed (1312)."}}) {
    auto answer = services::run_secure_storage_op(row.op, std::string("{\"kept\":true}"));
    ASSERT_FALSE(answer.ok()) << row.op;
    EXPECT_EQ(answer.error(), row.error) << row.op;
  }
  set_credential_store(nullptr);

  EXPECT_TRUE(std::filesystem::is_empty(home));
  std::filesystem::remove_all(home);
}

// Once the application closes, a call answers at once that it is closing and starts nothing that
// could ask the user (the Secret Service is not even looked for).
TEST(SecretStoreWithoutService, CallsAfterTheCloseAnswerAtOnce) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varnock-no-bus", 1);
  SecretCredentialStore store;
  store.close();
  const auto started = std::chrono::steady_clock::now();
  auto read = store.read("t/0");
  auto write = store.write("t/0", "ostrel-session", "1\n{}");
  auto remove = store.remove("t/0");
  ASSERT_FALSE(read.ok());
  ASSERT_FALSE(write.ok());
  ASSERT_FALSE(remove.ok());
  EXPECT_EQ(read.error().code, kCredentialClosing);
  EXPECT_EQ(write.error().code, kCredentialClosing);
  EXPECT_EQ(remove.error().code, kCredentialClosing);
  EXPECT_FALSE(store.uses_secret_service());
  EXPECT_LT(std::chrono::steady_clock::now() - started, store.time_limit());
}

}  // namespace
}  // namespace varnock::platform::linux_impl
