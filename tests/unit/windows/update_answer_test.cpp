// Reading the page's update answers from the reserved update host, and the round's answer channel.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "updater/update_answer.h"

namespace varnock::updater {
namespace {

// The cases below reject an uppercase copy, a different nonce and this nonce with one more
// character, so the nonce segment must match exactly.
constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";
const std::string kBase = std::string("https://varnock-update.invalid/") + kNonce;

// A Url that fails to parse and a rejected navigation both give nullopt, so each row compares a
// single optional.
std::optional<UpdateAnswer> parse(const std::string& address, const std::string& nonce = kNonce) {
  auto url = Url::parse(address);
  if (!url) return std::nullopt;
  return parse_update_navigation(*url, nonce);
}

// A token must be all digits and at most 20 long, so 21 ones give no token. A repeated token keeps
// the last value, and ready drops it. Host case and an explicit port 443 are accepted. Port 8443,
// http, wss, a trailing slash and an uppercase answer name are refused.
TEST(ParseUpdateNavigation, AcceptsOnlyTheRoundsAddresses) {
  struct Case {
    std::string address;
    std::optional<UpdateAnswer> answer;
  } cases[] = {
      {kBase + "/ready", UpdateAnswer::ready()},
      {kBase + "/install", UpdateAnswer::install()},
      {kBase + "/later", UpdateAnswer::later()},
      {kBase + "/later#fragment", UpdateAnswer::later()},
      {kBase + "/install?safe=0", UpdateAnswer::install()},  // "safe" counts for "gate" only
      {kBase + "/install?token=12", UpdateAnswer::install("12")},
      {kBase + "/later?token=3&token=4", UpdateAnswer::later("4")},
      {kBase + "/install?token=1a", UpdateAnswer::install()},  // not a token: none
      {kBase + "/install?token=" + std::string(21, '1'), UpdateAnswer::install()},
      {kBase + "/ready?token=5", UpdateAnswer::ready()},
      {"https://VARNOCK-UPDATE.INVALID:443/" + std::string(kNonce) + "/ready", UpdateAnswer::ready()},
      {kBase + "/ready/", std::nullopt},                      // a third, empty segment
      {kBase, std::nullopt},
      {"https://varnock-update.invalid:8443/" + std::string(kNonce) + "/ready", std::nullopt},
      {"http://varnock-update.invalid/" + std::string(kNonce) + "/ready", std::nullopt},
      {"wss://varnock-update.invalid/" + std::string(kNonce) + "/ready", std::nullopt},
      {"https://varnock-update.invalid/ffffffffffffffffffffffffffffffff/ready", std::nullopt},
      {"https://varnock-update.invalid/0123456789ABCDEF0123456789ABCDEF/ready", std::nullopt},
      {"https://varnock-update.invalid/" + std::string(kNonce) + "0/ready", std::nullopt},
      {kBase + "/READY", std::nullopt},
      {kBase + "/unknown", std::nullopt},
      {"https://example.com/" + std::string(kNonce) + "/ready", std::nullopt},
      {"https://varnock-update.invalid/x/../" + std::string(kNonce) + "/ready", UpdateAnswer::ready()},
  };
  // The address goes into the failure message so the failing row can be named.
  for (const auto& c : cases) EXPECT_EQ(parse(c.address), c.answer) << c.address;
}

// Only safe=1 counts as safe, and then the reason is dropped. Otherwise the reason is
// percent-decoded with '+' as a space, and an empty or missing reason becomes kDefaultGateReason.
// For example, "?safe=1&safe=0&reason=Open+work" takes the last safe value, 0, so it keeps "Open
// work".
TEST(ParseUpdateNavigation, GateReadsSafeAndReason) {
  const std::string fallback(kDefaultGateReason);
  struct Case {
    std::string query;
    std::optional<UpdateAnswer> answer;
  } cases[] = {
      {"?safe=1&reason=anything", UpdateAnswer::gate(std::nullopt)},
      {"?safe=1", UpdateAnswer::gate(std::nullopt)},
      {"?safe=true", UpdateAnswer::gate(fallback)},
      {"?safe=01", UpdateAnswer::gate(fallback)},
      {"?safe=0&reason=", UpdateAnswer::gate(fallback)},
      {"", UpdateAnswer::gate(fallback)},
      {"?safe=0&reason=A%20b+c", UpdateAnswer::gate("A b c")},
      {"?safe=0&safe=1", UpdateAnswer::gate(std::nullopt)},  // the last value wins
      {"?safe=1&safe=0&reason=Open+work", UpdateAnswer::gate("Open work")},
      {"?reason=%FFx", UpdateAnswer::gate("\xEF\xBF\xBDx")},
      {"?safe=1&token=9", UpdateAnswer::gate(std::nullopt, "9")},
      {"?safe=0&reason=No&token=10", UpdateAnswer::gate("No", "10")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(kBase + "/gate" + c.query), c.answer) << c.query;
}

// The limit counts characters, not bytes: 300 two-byte characters decode to 600 bytes and pass
// whole, but a 301st character is cut, just as the 301st 'a' is.
TEST(ParseUpdateNavigation, ReasonIsCutToThreeHundredCharacters) {
  std::string ascii(301, 'a');
  EXPECT_EQ(parse(kBase + "/gate?reason=" + ascii), UpdateAnswer::gate(std::string(300, 'a')));
  std::string two_byte, two_byte_encoded;
  for (int i = 0; i < 300; ++i) {
    two_byte += "\xC3\xA9";
    two_byte_encoded += "%C3%A9";
  }
  EXPECT_EQ(parse(kBase + "/gate?reason=" + two_byte_encoded), UpdateAnswer::gate(two_byte));
  EXPECT_EQ(parse(kBase + "/gate?reason=" + two_byte_encoded + "%C3%A9"), UpdateAnswer::gate(two_byte));
  // limit_gate_reason passes nullopt through, and default_gate_reason keeps a non-empty reason
  // unchanged.
  EXPECT_EQ(limit_gate_reason(std::nullopt), std::nullopt);
  EXPECT_EQ(default_gate_reason(std::string("x")), "x");
}

// A zero wait still returns an answer that is already queued, and an empty queue gives Timeout.
// Disconnected comes only after the queue is drained and no sender is left.
TEST(AnswerChannel, KeepsOrderAndReportsADroppedEnd) {
  auto [sender, receiver] = make_answer_channel();
  EXPECT_TRUE(sender.send(UpdateAnswer::ready()));
  EXPECT_TRUE(sender.send(UpdateAnswer::later()));
  EXPECT_EQ(receiver.receive().answer, UpdateAnswer::ready());
  EXPECT_EQ(receiver.receive_for(std::chrono::milliseconds(0)).answer, UpdateAnswer::later());
  EXPECT_EQ(receiver.receive_for(std::chrono::milliseconds(1)).status, AnswerReceiver::Status::Timeout);
  {
    // The copy and the moved-to sender both end at the brace, and the original was moved from, so
    // no sender remains after it.
    AnswerSender copy = sender;
    AnswerSender moved = std::move(sender);
    EXPECT_TRUE(copy.send(UpdateAnswer::install()));
  }
  EXPECT_EQ(receiver.receive().answer, UpdateAnswer::install());
  EXPECT_EQ(receiver.receive().status, AnswerReceiver::Status::Disconnected);

  auto [sender2, receiver2] = make_answer_channel();
  { AnswerReceiver gone = std::move(receiver2); }
  // send returns false once the receiver has been destroyed.
  EXPECT_FALSE(sender2.send(UpdateAnswer::ready()));
}

// receive blocks until the other thread sends. After join, the lambda that held the only sender
// has finished, so the next receive reports Disconnected.
TEST(AnswerChannelConcurrency, AWaitingReceiverWakesForASendFromAnotherThread) {
  auto [sender, receiver] = make_answer_channel();
  std::thread t([s = std::move(sender)] { s.send(UpdateAnswer::gate("x")); });
  EXPECT_EQ(receiver.receive().answer, UpdateAnswer::gate("x"));
  t.join();
  EXPECT_EQ(receiver.receive().status, AnswerReceiver::Status::Disconnected);
}

// The test passes by ending without a crash or hang. The final clear empties the process-wide slot
// for later tests.
TEST(UpdateAnswerSlotConcurrency, ReplacingTheRoundWhileTheHookSendsIsSafe) {
  auto& slot = UpdateAnswerSlot::instance();
  std::atomic<bool> stop{false};
  std::thread hook([&] {
    while (!stop) slot.with_round([](OpenRound* r) { if (r) r->sender.send(UpdateAnswer::ready()); });
  });
  for (int i = 0; i < 200; ++i) {
    auto [s, r] = make_answer_channel();
    slot.open(std::to_string(i), std::move(s));
    // Odd rounds are cleared and even rounds are replaced by the next open, so both paths race
    // with the hook.
    if (i % 2) slot.clear();
  }
  stop = true;
  hook.join();
  slot.clear();
}

}  // namespace
}  // namespace varnock::updater
