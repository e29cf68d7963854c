/*
 * Tests the device connection's building blocks without sockets: line framing, the pending-line
 * budget shared across connections, request dispatch, and the outgoing queue. A LineFramer takes
 * raw reads through append and hands out whole lines through next_line. It refuses input that
 * would pass its own pending limit, or the PendingLineBudget it was built with, which all framers
 * sharing it draw on. dispatch_request turns one decrypted plaintext into an optional reply, using
 * the settings and, for other request types, the handler. OutgoingQueue keeps items in order under
 * a byte bound, and taken items stay counted until written() reports them.
 */
#include "local_network/device_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace varnock::local_network {
namespace {

// Each case feeds its reads in order and drains every finished line after each read. With
// "a\nb\nc" the lines are "a" and "b", and "c" stays pending as 1 byte. Only the line feed splits
// lines, so a carriage return stays at the end of its line.
TEST(LineFramer, SplitsLinesAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    std::size_t left;
  };
  const std::vector<Case> cases = {
      {"crlf stays in the line", {"{\"a\":1}\r\n"}, {"{\"a\":1}\r"}, 0},
      {"several in one read", {"a\nb\nc"}, {"a", "b"}, 1},
      {"split across reads", {"ab", "c\nd", "e\n"}, {"abc", "de"}, 0},
      {"empty lines", {"\n\nx\n"}, {"", "", "x"}, 0},
  };
  // A fresh framer per case, so one case's leftover bytes cannot carry into the next.
  for (const auto& c : cases) {
    LineFramer f;
    std::vector<std::string> got;
    for (const auto& r : c.reads) {
      ASSERT_TRUE(f.append(r.data(), r.size())) << c.name;
      while (auto line = f.next_line()) got.push_back(*line);
    }
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(f.pending_bytes(), c.left) << c.name;
  }
}

// A line appears only once its line feed has arrived; until then next_line yields nothing.
TEST(LineFramer, ByteByByte) {
  const std::string text = "{\"type\":\"x\"}\n{\"type\":\"y\"}\n";
  LineFramer f;
  std::vector<std::string> got;
  for (char ch : text) {
    ASSERT_TRUE(f.append(&ch, 1));
    while (auto line = f.next_line()) got.push_back(*line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"type\":\"x\"}", "{\"type\":\"y\"}"}));
}

// The limit is checked on the bytes an append brings, line feeds included. kMaxPendingBytes bytes
// fit exactly, and the next "\n" makes one more and is refused.
TEST(LineFramer, PendingLimitCountsLineFeedsToo) {
  LineFramer at_limit;
  const std::string exact(kMaxPendingBytes, 'x');
  EXPECT_TRUE(at_limit.append(exact.data(), exact.size()));
  EXPECT_FALSE(at_limit.append("\n", 1)) << "one byte over, even though it ends a line";

  LineFramer with_lines;
  std::string many;
  while (many.size() <= kMaxPendingBytes) many += "0123456789\n";
  EXPECT_FALSE(with_lines.append(many.data(), many.size()));

  // Lines taken off in time keep the pending input small.
  LineFramer drained;
  // 20 lines of 60,000 bytes, 1.2 MB in all, pass only because each line is taken off before the
  // next append.
  const std::string chunk(60'000, 'y');
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(drained.append(chunk.data(), chunk.size()));
    ASSERT_TRUE(drained.append("\n", 1));
    ASSERT_TRUE(drained.next_line());
  }
}

// Many connections, each within its own bound, together within a small budget set for the test.
TEST(LineFramer, UnfinishedLinesOfAllConnectionsStayWithinTheBudget) {
  // Budget of 200,000 shared by every framer below, each appending 65,536 bytes. Running totals
  // are 65,536, 131,072 and 196,608; a fourth would reach 262,144, so the fourth is refused.
  // Allowing 2 to 4 leaves room for charges above the byte count.
  PendingLineBudget budget(200'000);
  const std::string part(65'536, 'p');
  std::vector<std::unique_ptr<LineFramer>> framers;
  std::size_t refused_at = 0;
  // Stops at the first refused framer.
  for (std::size_t i = 0; i < 10 && refused_at == 0; ++i) {
    framers.push_back(std::make_unique<LineFramer>(budget));
    if (!framers.back()->append(part.data(), part.size())) refused_at = i + 1;
    EXPECT_LE(budget.held(), budget.limit());
  }
  ASSERT_GT(refused_at, 1u) << "a line that fits is kept";
  EXPECT_LE(refused_at, 4u) << "the connection whose line would pass the total is refused";
  for (std::size_t i = 0; i + 1 < framers.size(); ++i) {
    EXPECT_GE(framers[i]->charged(), part.size()) << "an unfinished line counts what its buffer holds";
  }
  // Drops the refused framer, leaving only framers that hold an unfinished line.
  framers.pop_back();

  // With the budget full, whole lines still pass: nothing of theirs waits for a line feed.
  LineFramer whole(budget);
  const std::string request = R"({"type":"secureEnvelope"})" "\n" R"({"type":"secureEnvelope"})" "\n";
  // Both lines end inside this append, so nothing is left unfinished to charge, and it passes with
  // the budget full.
  EXPECT_TRUE(whole.append(request.data(), request.size()));
  EXPECT_TRUE(whole.next_line());
  EXPECT_TRUE(whole.next_line());
  EXPECT_FALSE(whole.next_line());
  EXPECT_EQ(whole.charged(), 0u);

  // A finished line gives its room back, to the budget and to the system.
  const std::size_t before = budget.held();
  LineFramer& first = *framers.front();
  const std::size_t first_charge = first.charged();
  // Finishing the first framer's pending line should release its whole charge.
  ASSERT_TRUE(first.append("\n", 1));
  ASSERT_TRUE(first.next_line());
  EXPECT_FALSE(first.next_line());
  EXPECT_EQ(first.charged(), 0u);
  EXPECT_LE(first.capacity(), kKeptLineCapacity) << "the large buffer is released once its line is done";
  // The budget falls by exactly what the first framer was charged, no more.
  EXPECT_EQ(budget.held(), before - first_charge);
  framers.clear();
  EXPECT_EQ(budget.held(), 0u) << "an ended connection gives back what it held";
}

// The deadline runs from a line's first byte, and there is none while no line is begun.
TEST(LineFramer, ALineBegunMustEndWithinTheLineLimit) {
  using Clock = LineFramer::Clock;
  PendingLineBudget budget(kMaxPendingBytesInAll);
  LineFramer f(budget);
  EXPECT_FALSE(f.line_overdue(Clock::now() + kLineLimit * 10)) << "silent between lines: no limit";
  ASSERT_TRUE(f.append("{\"a\"", 4));
  const auto begun = Clock::now();
  EXPECT_FALSE(f.line_overdue(begun + kLineLimit / 2));
  ASSERT_TRUE(f.append(":1", 2));
  // The line began before begun was read, so begun plus the limit plus 1 ms is surely past its
  // deadline.
  EXPECT_TRUE(f.line_overdue(begun + kLineLimit + std::chrono::milliseconds(1)))
      << "more of the same line does not restart the limit";
  // Time passes before the next line begins (a wait for time itself, not for an event).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Ends the first line and begins the second with "{". That start comes after the 20 ms sleep, so
  // begun plus the limit plus 10 ms is still inside the second line's limit.
  ASSERT_TRUE(f.append("}\n{", 3));
  ASSERT_TRUE(f.next_line());
  EXPECT_FALSE(f.line_overdue(begun + kLineLimit + std::chrono::milliseconds(10)))
      << "the next line's limit starts with its first byte";
  ASSERT_TRUE(f.append("}\n", 2));
  ASSERT_TRUE(f.next_line());
  EXPECT_FALSE(f.line_overdue(Clock::now() + kLineLimit * 10)) << "done: silent again";
}

// Logs every callback under its mutex. It replies to "echo" with the request itself, answers
// nothing for "quiet", and leaves other types unhandled.
class RecordingHandler : public JudgeHandler {
 public:
  void on_judge_connected(const std::string& id, JudgeSender) override { log("connected " + id); }
  JudgeOutcome on_judge_message(const std::string&, const Json& request, const std::string& key) override {
    log("message " + request.value("type", std::string()) + " key=" + key);
    const std::string type = request.value("type", std::string());
    if (type == "echo") return JudgeOutcome::make_reply(request);
    if (type == "quiet") return JudgeOutcome::no_reply();
    return JudgeOutcome::not_handled();
  }
  void on_judge_disconnected(const std::string& id) override { log("disconnected " + id); }
  // Returns a copy, so callers read it without holding the lock.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(mu);
    return entries;
  }

 private:
  void log(std::string s) {
    std::lock_guard<std::mutex> hold(mu);
    entries.push_back(std::move(s));
  }
  std::mutex mu;
  std::vector<std::string> entries;
};

// nested(3) is "[[[]]]"; the depth-300 case uses it to pass the nesting limit of 256.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each case is dispatched as connection "C1" with key "KEY". The handler is optional, and a case
// without one gets a null pointer.
TEST(RequestDispatch, RepliesByTable) {
  AdvertisedSettings tournament({"Spring Open", "ABC123", true});
  AdvertisedSettings standard({"Club Night", "J-42", false});
  RecordingHandler handler;
  struct Case {
    const char* name;
    std::string plaintext;
    AdvertisedSettings* settings;
    bool with_handler;
    std::optional<Json> reply;
  };
  const Json unreadable = request_rejected_reply(kTextUnreadable);
  const Json incompatible = request_rejected_reply(kTextIncompatible);
  const Json unrecognized = request_rejected_reply(kTextUnrecognized);
  // Bad JSON, too-deep nesting, or a missing or non-text type or requestID give "unreadable". A
  // non-object, or a protocolVersion that is not the integer 9, gives "incompatible". Joins are
  // answered from the settings, and requestID is echoed byte for byte, spaces included.
  const std::vector<Case> cases = {
      {"not json", "{", &tournament, true, unreadable},
      {"nesting past 256", "{\"protocolVersion\":9,\"type\":\"echo\",\"x\":" + nested(300) + "}", &tournament, true, unreadable},
      {"array", "[]", &tournament, true, incompatible},
      {"version as text", R"({"protocolVersion":"9","type":"joinTournament","requestID":"r"})", &tournament, true, incompatible},
      {"version 9.0", R"({"protocolVersion":9.0,"type":"joinTournament","requestID":"r"})", &tournament, true, incompatible},
      {"no type", R"({"protocolVersion":9})", &tournament, true, unreadable},
      {"type number", R"({"protocolVersion":9,"type":3})", &tournament, true, unreadable},
      {"request id number", R"({"protocolVersion":9,"type":"joinTournament","requestID":7})", &tournament, true, unreadable},
      {"tournament join", R"({"protocolVersion":9,"type":"joinTournament","requestID":"  r 1 "})", &tournament, true,
       Json::parse(R"({"accepted":false,"message":"This tournament runs in Online mode. Enter the code shown on Varnock.","protocolVersion":9,"requestID":"  r 1 ","tournamentName":"Spring Open","type":"joinRejected","varnockSessionCode":"ABC123","zabrioConnectionMode":"ostrel"})")},
      {"standard join", R"({"protocolVersion":9,"type":"joinTournament","requestID":"r"})", &standard, false,
       Json::parse(R"({"accepted":false,"message":"Join this Standard Event through Ostrel in Zabrio.","protocolVersion":9,"requestID":"r","standardEventCode":"J-42","tournamentName":"Club Night","type":"joinRejected","zabrioConnectionMode":"ostrel"})")},
      {"handled with reply", R"({"protocolVersion":9,"type":"echo"})", &tournament, true, Json::parse(R"({"protocolVersion":9,"type":"echo"})")},
      {"handled quietly", R"({"protocolVersion":9,"type":"quiet"})", &tournament, true, std::nullopt},
      {"not handled", R"({"protocolVersion":9,"type":"dance"})", &tournament, true, unrecognized},
      {"no handler", R"({"protocolVersion":9,"type":"echo"})", &tournament, false, unrecognized},
  };
  for (const auto& c : cases) {
    auto reply = dispatch_request(c.plaintext, "C1", *c.settings, c.with_handler ? &handler : nullptr, "KEY");
    EXPECT_EQ(reply, c.reply) << c.name;
  }
  // The rejection for an unreadable request carries an empty requestID.
  EXPECT_EQ(to_json_text(unreadable),
            R"({"accepted":false,"message":"Varnock could not read this Zabrio request.","protocolVersion":9,"requestID":"","type":"requestRejected"})");
  // The first call the handler saw was the echo, so rejected requests and joins never reached it.
  EXPECT_EQ(handler.calls().front(), "message echo key=KEY");
}

// Items come out in the order sent, and a close is an ordinary item in that order.
TEST(OutgoingQueue, KeepsOrderAndRefusesAfterTheReceiverIsGone) {
  OutgoingQueue q;
  EXPECT_TRUE(q.send(JudgeOutgoing::make_message(1)));
  EXPECT_TRUE(q.send(JudgeOutgoing::make_message(2)));
  EXPECT_TRUE(q.send(JudgeOutgoing::close()));
  EXPECT_EQ(q.try_take()->text, "1");
  EXPECT_EQ(q.try_take()->text, "2");
  EXPECT_EQ(q.try_take()->kind, JudgeOutgoing::Kind::Close);
  EXPECT_FALSE(q.try_take());
  // Once the receiver is closed, every later send is refused.
  q.close_receiver();
  EXPECT_FALSE(q.send(JudgeOutgoing::make_message(3)));
}

TEST(OutgoingQueue, PassingTheByteBoundDropsEverythingAndMarksTheQueue) {
  OutgoingQueue q;
  const std::string quarter(kMaxOutgoingBytes / 4, 'q');
  // Four quarters fill the bound exactly.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.send(JudgeOutgoing::make_text(quarter))) << i;
  EXPECT_EQ(q.queued_bytes(), kMaxOutgoingBytes);
  EXPECT_TRUE(q.try_take());
  EXPECT_TRUE(q.send(JudgeOutgoing::make_text(quarter))) << "taking frees room";
  EXPECT_FALSE(q.overflowed());
  // One more byte past the full bound overflows the queue. Everything queued is dropped, the queue
  // is marked, and every later send is refused, a close included.
  EXPECT_FALSE(q.send(JudgeOutgoing::make_text("x")));
  EXPECT_TRUE(q.overflowed());
  EXPECT_EQ(q.queued_bytes(), 0u) << "nothing is held for a device that does not keep up";
  EXPECT_FALSE(q.try_take());
  EXPECT_FALSE(q.send(JudgeOutgoing::close()));
}

TEST(OutgoingQueue, MessagesBeingWrittenStayCountedUntilWritten) {
  OutgoingQueue q;
  const std::string quarter(kMaxOutgoingBytes / 4, 'q');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.send(JudgeOutgoing::make_text(quarter))) << i;
  // take_all hands the items out, but their bytes stay counted until written() is called.
  auto taken = q.take_all();
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(q.queued_bytes(), kMaxOutgoingBytes) << "taken for writing, not yet written";
  q.written(quarter.size());
  EXPECT_TRUE(q.send(JudgeOutgoing::make_text(quarter))) << "a written message frees its room";
  // Three quarters being written plus one quarter queued make the full bound, so even one more
  // byte overflows.
  EXPECT_FALSE(q.send(JudgeOutgoing::make_text("x"))) << "three being written and one queued fill the bound";
  EXPECT_TRUE(q.overflowed());
  // Overflow drops only what still waits in the queue; bytes already taken keep counting until
  // written() reports them.
  EXPECT_EQ(q.queued_bytes(), 3 * quarter.size()) << "the queued one is dropped; the three are still being written";
  for (int i = 0; i < 3; ++i) q.written(quarter.size());
  EXPECT_EQ(q.queued_bytes(), 0u);
}

}  // namespace
}  // namespace varnock::local_network
