#include "services/secure_storage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/user_lock.h"
#include "platform/fake/fake_credential_store.h"

namespace varnock::services {
namespace {

using platform::fake::FakeCredentialStore;
using Op = FakeCredentialStore::Op;

std::string target(int slot) { return credential_target_name(slot); }

// A session text of exactly `bytes` bytes.
std::string session(std::size_t bytes, char fill = 'a') {
  std::string s = "{";
  s.resize(bytes, fill);
  return s;
}

class SecureStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VARNOCK_ENGINE_UI_SECURE_STORAGE");
    store = std::make_shared<FakeCredentialStore>();
    platform::set_credential_store(store);
  }
  void TearDown() override {
    platform::set_credential_store(nullptr);
    unsetenv("VARNOCK_ENGINE_UI_SECURE_STORAGE");
  }
  SessionAnswer op(std::string_view name, std::optional<std::string> value = std::nullopt) {
    return run_secure_storage_op(name, value);
  }
  std::optional<std::string> get() {
    auto r = op("get");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::nullopt;
  }
  void set_ok(const std::string& v) {
    auto r = op("set", v);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->has_value());
  }
  std::shared_ptr<FakeCredentialStore> store;
};

TEST_F(SecureStorage, TargetNamesAndUserName) {
  EXPECT_EQ(credential_target_name(0), "app.zabrio.varnock.engine/ostrel-session/0");
  EXPECT_EQ(credential_target_name(26), "app.zabrio.varnock.engine/ostrel-session/26");
  set_ok(session(10));
  EXPECT_EQ(store->user_names().at(target(0)), "ostrel-session");
}

TEST_F(SecureStorage, LayoutAtTheBoundaries) {
  struct Case {
    std::size_t bytes;
    std::size_t slots;
    std::size_t slot0_bytes, last_bytes;
    std::string header;
  };
  const Case cases[] = {
      {1, 1, 3, 3, "1\n"},
      {2558, 1, 2560, 2560, "1\n"},      // fills slot 0 exactly
      {2559, 2, 2560, 1, "2\n"},         // header grows; the last byte spills over
      {65536, 26, 2560, 65536 + 3 - 25 * 2560, "26\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string text = session(c.bytes);
    set_ok(text);
    auto blobs = store->blobs();
    ASSERT_EQ(blobs.size(), c.slots);
    EXPECT_EQ(blobs[target(0)].size(), c.slot0_bytes);
    EXPECT_EQ(blobs[target(0)].substr(0, c.header.size()), c.header);
    EXPECT_EQ(blobs[target(static_cast<int>(c.slots) - 1)].size(), c.last_bytes);
    EXPECT_EQ(get(), text);
  }
  EXPECT_EQ(session_piece_count(65536), 26u);
}

TEST_F(SecureStorage, SetRefusals) {
  struct Case {
    std::optional<std::string> value;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, "A value is required."},
      {"", "That is not a Ostrel session."},
      {" \t\n\u3000", "That is not a Ostrel session."},
      {"[1]", "That is not a Ostrel session."},
      {"x{", "That is not a Ostrel session."},
      {session(65537), "That is not a Ostrel session."},
  };
  for (const auto& c : cases) {
    auto r = op("set", c.value);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(SecureStorage, LeadingWhiteSpaceIsKeptAndTheRestIsNotChecked) {
  const std::string text = "\u00A0 \u2003{not json";
  set_ok(text);
  EXPECT_EQ(get(), text);
}

TEST_F(SecureStorage, CutInsideAMultiByteCharacterReadsBackIntact) {
  // Slot 0 holds "2\n" and 2,558 text bytes: "{" plus 2,557 bytes, so a three-byte character that
  // starts at text byte 2,557 is cut after its first byte.
  std::string text = "{" + std::string(2556, 'b') + "\u20AC" + "tail";
  set_ok(text);
  ASSERT_EQ(store->blobs().size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(store->blob(target(0))->back()), 0xE2);
  EXPECT_EQ(get(), text);
}

TEST_F(SecureStorage, LongThenShortLeavesOnlyTheShortText) {
  set_ok(session(8000));
  ASSERT_EQ(store->blobs().size(), 4u);
  set_ok(session(20, 'z'));
  EXPECT_EQ(store->blobs().size(), 1u);
  EXPECT_EQ(get(), session(20, 'z'));
}

TEST_F(SecureStorage, UnusableStoredFormsReadAsNone) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> slots;
    std::optional<std::string> expected;
  };
  const std::string bad_utf8 = "{\xC3";
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"no line feed", {{0, "{abc"}}, std::nullopt},
      {"empty blob", {{0, ""}}, std::nullopt},
      {"header 0", {{0, "0\n{a"}}, std::nullopt},
      {"header 28", {{0, "28\n{a"}}, std::nullopt},
      {"blank in header", {{0, "1 \n{a"}}, std::nullopt},
      {"letter in header", {{0, "1a\n{a"}}, std::nullopt},
      {"minus", {{0, "-1\n{a"}}, std::nullopt},
      {"two plus signs", {{0, "++1\n{a"}}, std::nullopt},
      {"only a plus", {{0, "+\n{a"}}, std::nullopt},
      {"huge header", {{0, "99999999999999999999999\n{a"}}, std::nullopt},
      {"missing piece", {{0, "3\n{a"}, {2, "c"}}, std::nullopt},
      {"not utf-8", {{0, "1\n" + bad_utf8}}, std::nullopt},
      {"plus sign", {{0, "+2\n{a"}, {1, "b"}}, "{ab"},
      {"leading zeros", {{0, "002\n{a"}, {1, "b"}}, "{ab"},
      {"header only", {{0, "1\n"}}, ""},
      {"slots beyond the count ignored", {{0, "1\n{a"}, {1, "junk"}, {5, "x"}}, "{a"},
      {"last slot ignored", {{0, "2\n{a"}, {1, "b"}, {26, "junk\n"}}, "{ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<FakeCredentialStore>();
    platform::set_credential_store(store);
    for (const auto& [slot, blob] : c.slots) store->put(target(slot), blob);
    EXPECT_EQ(get(), c.expected);
  }

  store = std::make_shared<FakeCredentialStore>();
  platform::set_credential_store(store);
  store->put(target(0), "27\n{");
  for (int slot = 1; slot < 27; ++slot) store->put(target(slot), std::string(1, char('a' + slot % 26)));
  auto text = get();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 27u);
  EXPECT_EQ(store->calls().size(), 27u);
}

TEST_F(SecureStorage, StoreFailuresGiveCodeOnlyTexts) {
  const std::string secret = "{\"access_token\":\"SECRET-TOKEN\"}";
  struct Case {
    const char* name;
    Op op;
    int slot;
    std::string operation;
    std::optional<std::string> value;
    std::string error;
  };
  const Case cases[] = {
      {"read slot 0", Op::Read, 0, "get", std::nullopt, "Credential Manager read failed (5)."},
      {"write", Op::Write, 0, "set", secret, "Credential Manager write failed (5)."},
      {"stale delete", Op::Remove, 3, "set", secret, "Credential Manager delete failed (5)."},
      {"clear", Op::Remove, 0, "clear", std::nullopt, "Credential Manager delete failed (5)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<FakeCredentialStore>();
    platform::set_credential_store(store);
    store->fail(c.op, target(c.slot), 5);
    auto r = op(c.operation, c.value);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos);
  }
}

TEST_F(SecureStorage, ReadErrorOfALaterSlotEndsTheGet) {
  set_ok(session(6000));
  store->fail(Op::Read, target(2), 1312);
  auto r = op("get");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Credential Manager read failed (1312).");
}

TEST_F(SecureStorage, StaleDeleteFailureStillLeavesTheNewTextReadable) {
  set_ok(session(6000));
  store->fail(Op::Remove, target(1), 5);
  auto r = op("set", session(10, 'n'));
  ASSERT_FALSE(r.ok());
  store->clear_failures();
  EXPECT_EQ(get(), session(10, 'n'));
}

TEST_F(SecureStorage, ClearDeletesInOrderAndStopsAtTheFirstFailure) {
  set_ok(session(6000));
  store->fail(Op::Remove, target(1), 5);
  ASSERT_FALSE(op("clear").ok());
  auto blobs = store->blobs();
  EXPECT_FALSE(blobs.count(target(0)));
  EXPECT_TRUE(blobs.count(target(1)));
  EXPECT_TRUE(blobs.count(target(2)));

  store->clear_failures();
  auto r = op("clear");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(store->blobs().empty());
  EXPECT_EQ(get(), std::nullopt);
}

TEST_F(SecureStorage, UnknownOperationsAreRefusedWhenOn) {
  for (const char* name : {"GET", "Set", "delete", "", "get "}) {
    auto r = op(name, session(5));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "Unknown secure storage operation.");
  }
}

TEST_F(SecureStorage, SwitchOffAnswersNoneAndTouchesNothing) {
  setenv("VARNOCK_ENGINE_UI_SECURE_STORAGE", "off", 1);
  for (auto [name, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"get", std::nullopt}, {"set", std::nullopt}, {"set", "not a session"}, {"set", session(5)},
           {"clear", std::nullopt}, {"bogus", std::nullopt}}) {
    auto r = op(name, value);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_TRUE(store->calls().empty());

  for (const char* on : {"OFF", "off ", " off", "0", ""}) {
    setenv("VARNOCK_ENGINE_UI_SECURE_STORAGE", on, 1);
    EXPECT_FALSE(op("bogus").ok()) << "'" << on << "'";
  }
}

// A "set" whose later piece fails must not leave the old slot 0 heading new pieces.
TEST_F(SecureStorage, FailedSetNeverLeavesASplicedText) {
  const std::string old_text = session(6000, 'o');  // 3 slots
  const std::string new_text = session(6000, 'n');
  struct Case {
    int failing_slot;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {1, old_text},      // nothing written yet: the old session stays whole
      {2, std::nullopt},  // slot 1 already holds new bytes
      {0, std::nullopt},  // every piece new, slot 0 old
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_slot);
    store = std::make_shared<FakeCredentialStore>();
    platform::set_credential_store(store);
    set_ok(old_text);
    store->fail(Op::Write, target(c.failing_slot), 1783);
    auto r = op("set", new_text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Credential Manager write failed (1783).");
    store->clear_failures();
    EXPECT_EQ(get(), c.after);
  }
}

// The program killed between two of a "set"'s changes, at every point: "get" afterwards answers
// the stored session whole, the new one whole, or none, and never pieces of both. The stored session
// stays readable until a piece of it is overwritten, and the new one from its slot 0 on (the "set"
// first writes one record, then slots 1 to n-1, then slot 0).
TEST_F(SecureStorage, KilledBetweenWritesLeavesOneWholeSessionOrNone) {
  struct Case {
    const char* name;
    std::string old_text, new_text;
    bool old_written_before;  // by an earlier version: its stored form alone
    std::size_t old_until;    // the last kill point that answers the old session
  };
  const std::string same_size_old = session(60'001, 'o'), same_size_new = session(60'001, 'n');
  const Case cases[] = {
      {"60,001 characters over 60,001", same_size_old, same_size_new, false, 1},
      {"the same, over an earlier version's", same_size_old, same_size_new, true, 1},
      {"long over one slot", session(100, 'o'), same_size_new, false, 24},  // its only piece is slot 0
      {"one slot over long", same_size_old, session(100, 'n'), false, 1},
      {"one slot over one slot", session(100, 'o'), session(90, 'n'), false, 1},
  };
  for (const auto& c : cases) {
    const std::size_t new_pieces = session_piece_count(c.new_text.size());
    const std::size_t changes = 1 + kSessionSlots;  // the record, n pieces, the removals of slots n to 26
    for (std::size_t kill = 0; kill <= changes; ++kill) {
      SCOPED_TRACE(std::string(c.name) + ", killed after " + std::to_string(kill) + " changes");
      store = std::make_shared<FakeCredentialStore>();
      platform::set_credential_store(store);
      if (c.old_written_before) {
        const std::string form = std::to_string(session_piece_count(c.old_text.size())) + "\n" + c.old_text;
        for (std::size_t at = 0; at < form.size(); at += kSessionPieceBytes)
          store->put(target(static_cast<int>(at / kSessionPieceBytes)), form.substr(at, kSessionPieceBytes));
      } else {
        set_ok(c.old_text);
      }
      store->stop_after_changes(kill);
      EXPECT_EQ(op("set", c.new_text).ok(), kill == changes);
      store->resume();
      // Named, not shown: 60 kB of one letter says nothing.
      const auto after = get();
      const std::string seen = !after                  ? "none"
                               : *after == c.old_text ? "old"
                               : *after == c.new_text ? "new"
                                                      : "a mix of " + std::to_string(after->size()) + " bytes";
      const std::size_t new_from = 1 + new_pieces;  // slot 0 written
      EXPECT_EQ(seen, kill <= c.old_until ? "old" : kill >= new_from ? "new" : "none");
    }
  }
}

TEST_F(SecureStorage, OverSizedBlobIsRefusedByTheStoreSeam) {
  auto r = store->write(target(0), "ostrel-session", std::string(2561, 'x'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, platform::kCredentialInvalidParameter);
  EXPECT_TRUE(store->write(target(0), "ostrel-session", std::string(2560, 'x')).ok());
}

// Two overlapping "set" calls: the one that started first is held inside the store after writing
// its first piece while the other runs. Whatever the order, "get" answers one whole text.
TEST_F(SecureStorage, ConcurrentSetsNeverSplice) {
  const std::string first = session(6000, 'f');
  const std::string second = session(6000, 's');
  std::mutex mu;
  std::condition_variable cv;
  bool first_inside = false, go = false;
  store->on_call([&](const FakeCredentialStore::Call& call) {
    if (call.op != Op::Write || call.target != target(1)) return;
    std::unique_lock l(mu);
    if (first_inside) return;  // only the first writer of slot 1 waits
    first_inside = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::milliseconds(300), [&] { return go; });
  });
  std::thread a([&] { EXPECT_TRUE(ostrel_session("set", first).ok()); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return first_inside; });
  }
  std::thread b([&] { EXPECT_TRUE(ostrel_session("set", second).ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give an unserialised writer its chance
  {
    std::lock_guard l(mu);
    go = true;
    cv.notify_all();
  }
  a.join();
  b.join();
  store->on_call(nullptr);
  auto text = get();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(*text == first || *text == second);
  EXPECT_EQ(store->max_concurrent(), 1);
}

constexpr auto kLimit = std::chrono::milliseconds(200);
const char kTimedOut[] = "The secure store did not answer (no answer from the keyring within 1 second).";

// A question nobody answers: every operation that meets it answers the failure at its deadline,
// and the stored session is what it was. The first call of each operation is the read of slot 0,
// where a locked keyring asks; nothing is written or removed before it answers.
TEST_F(SecureStorage, AQuestionNobodyAnswersTimesOutAndChangesNothing) {
  const std::string kept = session(6000, 'k');
  set_ok(kept);
  store->set_time_limit(kLimit);
  const auto before = store->blobs();
  store->close_gate(Op::Read, target(0));
  for (const char* name : {"get", "set", "clear"}) {
    SCOPED_TRACE(name);
    const std::size_t calls = store->calls().size();
    auto r = ostrel_session(name, session(30, 'n'));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kTimedOut);
    EXPECT_EQ(store->calls().size(), calls);  // nothing reached the store past the question
  }
  store->open_gate();
  EXPECT_EQ(store->blobs(), before);
  EXPECT_EQ(get(), kept);
}

// One call stuck in the store past every deadline (a store that hangs) holds the others no longer
// than their own limit: they answer the failure while it still waits, and nothing they did mixes
// with what it writes once it goes on.
TEST_F(SecureStorage, ConcurrentCallsWaitNoLongerThanTheirLimit) {
  set_ok(session(30, 'o'));
  store->set_time_limit(kLimit);
  const std::string stuck_text = session(6000, 's');
  store->close_gate(Op::Write, target(1), /*keeps_deadline=*/false);
  std::thread stuck([&] { EXPECT_TRUE(ostrel_session("set", stuck_text).ok()); });
  ASSERT_TRUE(store->wait_gated(1, std::chrono::seconds(10)));
  for (const char* name : {"get", "set", "clear"}) {
    SCOPED_TRACE(name);
    auto r = ostrel_session(name, session(30, 'n'));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kTimedOut);
  }
  store->open_gate();
  stuck.join();
  EXPECT_EQ(get(), stuck_text);
}

// A write that times out may or may not have taken effect. The stored session stays whenever the
// timed-out "set" did not touch its pieces; when it did, "get" answers none, never a text spliced
// from two sessions.
TEST_F(SecureStorage, TimedOutWriteNeverLeavesASplicedText) {
  const std::string one_slot = session(100, 'o'), three_slots = session(6000, 'o');
  struct Case {
    std::string old_text, new_text;
    int gated_slot;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {one_slot, session(6000, 'n'), 1, one_slot},   // the old session lives in slot 0 alone
      {three_slots, session(6000, 'n'), 1, three_slots},   // no piece of it was overwritten
      {three_slots, session(6000, 'n'), 2, std::nullopt},
      {three_slots, session(6000, 'n'), 0, std::nullopt},  // every piece new, slot 0 old
      {three_slots, session(100, 'n'), 0, three_slots},    // only slot 0 was written, and not
      {one_slot, session(100, 'n'), 0, one_slot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.old_text.size()) + " -> " + std::to_string(c.new_text.size()) + " gated slot " +
                 std::to_string(c.gated_slot));
    store = std::make_shared<FakeCredentialStore>();
    platform::set_credential_store(store);
    set_ok(c.old_text);
    store->set_time_limit(kLimit);
    store->close_gate(Op::Write, target(c.gated_slot));
    auto r = op("set", c.new_text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kTimedOut);
    store->open_gate();
    EXPECT_EQ(get(), c.after);
  }
}

TEST_F(SecureStorage, CommandBodyAnswersThroughItsJob) {
  auto r = ostrel_session("set", session(30));
  ASSERT_TRUE(r.ok());
  r = ostrel_session("get", std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, session(30));
}

// A store that names a keyring, as the Secret Service store does: its uses take the keyring's lock
// that the user's other processes take too. Another holder of that lock (here a descriptor of its
// own, which the kernel treats as another process) keeps a writer out of a read and a reader or
// writer out of a write, each until its own limit.
TEST_F(SecureStorage, OtherProcessesOnTheKeyringHoldItsLock) {
  class NamedKeyring : public FakeCredentialStore {
   public:
    Result<std::optional<std::string>, platform::CredentialError> keyring(platform::CredentialDeadline) override {
      return std::optional<std::string>("unit-test-keyring-" + std::to_string(::getpid()));
    }
  };
  auto named = std::make_shared<NamedKeyring>();
  named->set_time_limit(std::chrono::milliseconds(200));
  platform::set_credential_store(named);
  auto folder = user_lock_folder();
  if (!folder) GTEST_SKIP() << "no lock folder for this account: " << folder.error();
  const std::string key = "unit-test-keyring-" + std::to_string(::getpid());
  const std::string timed_out = "The secure store did not answer (no answer from the keyring within 1 second).";
  ASSERT_TRUE(op("set", "{\"kept\":1}").ok());
  struct Row {
    LockMode held;
    const char* call;
    bool waits;
  };
  const Row rows[] = {{LockMode::shared, "get", false},   {LockMode::shared, "set", true},
                      {LockMode::shared, "clear", true},  {LockMode::exclusive, "get", true},
                      {LockMode::exclusive, "set", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " while held " + (row.held == LockMode::shared ? "shared" : "exclusive"));
    auto other = hold_key_lock(*folder, "session-store.lock", key, row.held, std::chrono::steady_clock::now());
    ASSERT_TRUE(other) << other.error().reason;
    const std::optional<std::string> value = std::string(row.call) == "set" ? std::optional<std::string>("{\"new\":2}") : std::nullopt;
    auto answer = op(row.call, value);
    if (row.waits) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), timed_out);
      EXPECT_EQ(named->blobs().at(target(0)), "1\n{\"kept\":1}") << "changed while another held the lock";
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(*answer, std::optional<std::string>("{\"kept\":1}"));
    }
    other = fail(LockWaitError{});  // the other process lets go
    auto after = op(row.call, value);
    EXPECT_TRUE(after.ok()) << after.error();
    if (std::string(row.call) != "get") {
      ASSERT_TRUE(op("set", "{\"kept\":1}").ok());
    }
  }
}

}  // namespace
}  // namespace varnock::services
