// A device's byte stream: line framing in arbitrary read sizes, then each opened message read as
// a request and routed to the built-in answers or the judge side.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"
#include "local_network/device_connection.h"

namespace ln = varnock::local_network;

namespace {

// Answers what a judge side might: a reply, nothing, or not handled, chosen by the request.
class ScriptedHandler : public ln::JudgeHandler {
 public:
  void on_judge_connected(const std::string&, ln::JudgeSender) override {}
  ln::JudgeOutcome on_judge_message(const std::string&, const varnock::Json& request,
                                    const std::string&) override {
    FUZZ_CHECK(request.is_object());
    auto type = request.find("type");
    FUZZ_CHECK(type != request.end() && type->is_string());
    const auto& text = type->get_ref<const std::string&>();
    if (text.size() % 3 == 0) return ln::JudgeOutcome::make_reply(request);
    if (text.size() % 3 == 1) return ln::JudgeOutcome::no_reply();
    return ln::JudgeOutcome::not_handled();
  }
  void on_judge_disconnected(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool with_handler = in.ConsumeBool();
  const std::string stream = in.ConsumeRandomLengthString(size);

  // The lines must be the stream's own, whatever the read sizes.
  std::vector<std::string> expected;
  std::size_t from = 0;
  for (std::size_t at = stream.find('\n'); at != std::string::npos; at = stream.find('\n', from)) {
    expected.push_back(stream.substr(from, at - from));
    from = at + 1;
  }

  ln::LineFramer framer;
  std::vector<std::string> lines;
  std::size_t offset = 0;
  while (offset < stream.size()) {
    std::size_t chunk = in.remaining_bytes() ? in.ConsumeIntegralInRange<std::size_t>(1, 64) : stream.size();
    chunk = std::min(chunk, stream.size() - offset);
    FUZZ_CHECK(framer.append(stream.data() + offset, chunk));
    offset += chunk;
    while (auto line = framer.next_line()) lines.push_back(std::move(*line));
  }
  // Lines may arrive with their carriage return; compare without it.
  FUZZ_CHECK(lines.size() == expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string want = expected[i];
    if (lines[i].size() + 1 == want.size() && want.back() == '\r') want.pop_back();
    FUZZ_CHECK(lines[i] == want);
  }
  FUZZ_CHECK(framer.pending_bytes() == stream.size() - from);

  ln::AdvertisedSettings settings({"Spring Open", "ABC123", true});
  ScriptedHandler handler;
  for (const auto& line : lines) {
    auto reply = ln::dispatch_request(line, "connection-1", settings, with_handler ? &handler : nullptr,
                                      "00ff");
    if (reply) FUZZ_CHECK(varnock::parse_json_strict(varnock::to_json_text(*reply)).has_value());
  }
  return 0;
}
