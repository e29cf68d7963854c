#include "local_network/device_connection.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace varnock::local_network {
namespace {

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
  const std::string chunk(60'000, 'y');
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(drained.append(chunk.data(), chunk.size()));
    ASSERT_TRUE(drained.append("\n", 1));
    ASSERT_TRUE(drained.next_line());
  }
}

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

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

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
  EXPECT_EQ(to_json_text(unreadable),
            R"({"accepted":false,"message":"Varnock could not read this Zabrio request.","protocolVersion":9,"requestID":"","type":"requestRejected"})");
  EXPECT_EQ(handler.calls().front(), "message echo key=KEY");
}

TEST(OutgoingQueue, KeepsOrderAndRefusesAfterTheReceiverIsGone) {
  OutgoingQueue q;
  EXPECT_TRUE(q.send(JudgeOutgoing::make_message(1)));
  EXPECT_TRUE(q.send(JudgeOutgoing::make_message(2)));
  EXPECT_TRUE(q.send(JudgeOutgoing::close()));
  EXPECT_EQ(q.try_take()->text, "1");
  EXPECT_EQ(q.try_take()->text, "2");
  EXPECT_EQ(q.try_take()->kind, JudgeOutgoing::Kind::Close);
  EXPECT_FALSE(q.try_take());
  q.close_receiver();
  EXPECT_FALSE(q.send(JudgeOutgoing::make_message(3)));
}

TEST(OutgoingQueue, PassingTheByteBoundDropsEverythingAndMarksTheQueue) {
  OutgoingQueue q;
  const std::string quarter(kMaxOutgoingBytes / 4, 'q');
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.send(JudgeOutgoing::make_text(quarter))) << i;
  EXPECT_EQ(q.queued_bytes(), kMaxOutgoingBytes);
  EXPECT_TRUE(q.try_take());
  EXPECT_TRUE(q.send(JudgeOutgoing::make_text(quarter))) << "taking frees room";
  EXPECT_FALSE(q.overflowed());
  EXPECT_FALSE(q.send(JudgeOutgoing::make_text("x")));
  EXPECT_TRUE(q.overflowed());
  EXPECT_EQ(q.queued_bytes(), 0u) << "nothing is held for a device that does not keep up";
  EXPECT_FALSE(q.try_take());
  EXPECT_FALSE(q.send(JudgeOutgoing::close()));
}

}  // namespace
}  // namespace varnock::local_network
