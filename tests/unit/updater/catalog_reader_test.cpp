/*
 * Tests how strictly deserialize_envelope and deserialize_offer read their input. Members must
 * appear exactly once, with the right JSON type, and may come in any order. Numbers must be plain
 * non-negative integers within range, and text must be valid UTF-8 without raw control characters,
 * a BOM or trailing data. Each structure may also be given as a positional array of exact length.
 * The OfferReader fixture takes a builder-made offer and its JSON as the base that every case
 * edits.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/release_builder.h"
#include "updater/catalog.h"

namespace varnock::updater {
namespace {

using nlohmann::json;

TEST(CatalogReader, EnvelopeFollowsTheStrictRules) {
  struct Case {
    std::string text;
    // Schema 2 and empty payloads are accepted here, so the envelope reader only checks the shape
    // and range; 4294967295 passes and 4294967296 fails. Duplicate members are refused, and the
    // array form must have exactly three elements.
    bool accepted;
  } cases[] = {
      {R"({"schema":1,"payload":"YQ==","signature":""})", true},
      {R"({"signature":"","payload":"YQ==","schema":1})", true},
      {" \t\r\n{ \"schema\" : 1 ,\n\"payload\":\"YQ==\",\"signature\":\"\" }\n ", true},
      {R"({"sch\u0065ma":1,"payload":"YQ==","signature":""})", true},
      {R"({"schema":2,"payload":"","signature":""})", true},
      {R"({"schema":4294967295,"payload":"","signature":""})", true},
      {R"([1,"YQ==",""])", true},
      {R"({"schema":1,"payload":"","signature":"","extra":0})", false},
      {R"({"Schema":1,"payload":"","signature":""})", false},
      {R"({"schema ":1,"payload":"","signature":""})", false},
      {R"({"schema":1,"payload":""})", false},
      {R"({"schema":"1","payload":"","signature":""})", false},
      {R"({"schema":1.0,"payload":"","signature":""})", false},
      {R"({"schema":01,"payload":"","signature":""})", false},
      {R"({"schema":1e0,"payload":"","signature":""})", false},
      {R"({"schema":-0,"payload":"","signature":""})", false},
      {R"({"schema":null,"payload":"","signature":""})", false},
      {R"({"schema":true,"payload":"","signature":""})", false},
      {R"({"schema":4294967296,"payload":"","signature":""})", false},
      {R"({"schema":1,"payload":"","payload":"","signature":""})", false},
      {R"({"schema":1,"payload":1,"signature":""})", false},
      {R"({"schema":1,"payload":["a"],"signature":""})", false},
      {"{\"schema\":1,\"payload\":\"a\nb\",\"signature\":\"\"}", false},
      {"{\"schema\":1,\"payload\":\"\xff\",\"signature\":\"\"}", false},
      {"\xEF\xBB\xBF{\"schema\":1,\"payload\":\"\",\"signature\":\"\"}", false},
      {R"({"schema":1,"payload":"","signature":""} x)", false},
      {R"({"schema":1,"payload":"","signature":""}{})", false},
      {R"([1,""])", false},
      {R"([1,"","",""])", false},
      {R"("schema")", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deserialize_envelope(c.text).ok(), c.accepted) << c.text;
  }
  auto read = deserialize_envelope(R"({"signature":"c2ln","schema":1,"payload":"YQ=="})");
  ASSERT_TRUE(read.ok());
  // Member order in the text has no bearing on the result: fields map to schema, payload and
  // signature by name.
  EXPECT_EQ(*read, (Envelope{1, "YQ==", "c2ln"}));
}

class OfferReader : public ::testing::Test {
 protected:
  OfferReader() {
    const UpdateLane lane = testing::test_lane();
    offer_ = testing::make_release(lane, 1800000000).offer;
    base_ = json::parse(testing::offer_json(offer_));
  }
  // offer_ keeps the expected decoded value for the round-trip test, and base_ is a parsed JSON
  // copy that each case duplicates before editing.
  Offer offer_;
  json base_;
};

TEST_F(OfferReader, MembersAreRequiredTypedAndInRange) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    bool accepted;
  } cases[] = {
      {"as built", [](json&) {}, true},
      {"build as digits in a string", [](json& j) { j["build"] = "1049"; }, true},
      {"build as a number", [](json& j) { j["build"] = 1049; }, false},
      {"size 1048576", [](json& j) { j["size"] = 1048576; }, true},
      {"size at the 64-bit top", [](json& j) { j["size"] = UINT64_MAX; }, true},
      {"size as a string", [](json& j) { j["size"] = "1048576"; }, false},
      {"size -1", [](json& j) { j["size"] = -1; }, false},
      {"size 1048576.0", [](json& j) { j["size"] = 1048576.0; }, false},
      {"schema above 32 bits", [](json& j) { j["schema"] = 4294967296ull; }, false},
      {"notes empty", [](json& j) { j["notes"] = ""; }, true},
      {"notes null", [](json& j) { j["notes"] = nullptr; }, false},
      {"notes missing", [](json& j) { j.erase("notes"); }, false},
      {"unknown member", [](json& j) { j["extra"] = 1; }, false},
      {"manifest empty", [](json& j) { j["manifest"] = json::object(); }, false},
      {"manifest extra member", [](json& j) { j["manifest"]["extra"] = ""; }, false},
      {"archive extra member", [](json& j) { j["manifest"]["archive"]["extra"] = ""; }, false},
      {"archive as array", [](json& j) {
         // Two elements in order, the file name and its digest, are enough for the archive to read
         // the same as its object form.
         j["manifest"]["archive"] = json::array({"varnock-0.1.49.zip", j["manifest"]["archive"]["sha256"]});
       }, true},
      {"payload empty", [](json& j) { j["manifest"]["payload"] = json::object(); }, true},
      {"payload value a number", [](json& j) { j["manifest"]["payload"]["varnock.exe"] = 1; }, false},
      {"payload as array", [](json& j) { j["manifest"]["payload"] = json::array(); }, false},
      {"manifest as array", [](json& j) {
         json& m = j["manifest"];
         // Eight elements in this fixed order make up the positional manifest.
         m = json::array({m["schema"], m["product"], m["environment"], m["platform"], m["architecture"],
                          m["version"], m["payload"], m["archive"]});
       }, true},
  };
  for (const auto& c : cases) {
    json j = base_;
    c.edit(j);
    EXPECT_EQ(deserialize_offer(j.dump()).ok(), c.accepted) << c.name;
  }
}

TEST_F(OfferReader, TextLevelRules) {
  const std::string text = testing::offer_json(offer_);
  // This is the exact text the builder writes for size, so the with() replacements below can swap
  // in number forms that json edits cannot express.
  const std::string big = std::string(R"("size":)") + std::to_string(offer_.size);
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    // If a fragment is missing, the EXPECT_NE reports it by name, so a change in the builder's
    // output shows which case lost its target.
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"size 1e6", with(big, R"("size":1e6)"), false},
      {"size one above 64 bits", with(big, R"("size":18446744073709551616)"), false},
      {"sequence repeated", with(R"("sequence":49)", R"("sequence":49,"sequence":49)"), false},
      {"escaped member name", with(R"("notes")", R"("n\u006ftes")"), true},
      {"raw line feed in a value", with(R"("notes":"Faster)", "\"notes\":\"Faster\n"), false},
      {"bytes that are not UTF-8", with(R"("notes":"Faster)", "\"notes\":\"\xc3\x28"), false},
      {"trailing garbage", text + "]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deserialize_offer(c.text).ok(), c.accepted) << c.name;
  }
}

TEST_F(OfferReader, ArrayFormReadsLikeTheObjectAndRepeatedPathsKeepTheLaterDigest) {
  auto object = deserialize_offer(testing::offer_json(offer_));
  auto array = deserialize_offer(testing::offer_json_array(offer_));
  ASSERT_TRUE(object.ok());
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*object, offer_);
  EXPECT_EQ(*array, offer_);

  json a = json::parse(testing::offer_json_array(offer_));
  json shorter = a;
  // Dropping the second-to-last element and adding an empty string each change the length by one,
  // and both must be refused.
  shorter.erase(shorter.end() - 2);
  json longer = a;
  longer.push_back("");
  EXPECT_FALSE(deserialize_offer(shorter.dump()).ok());
  EXPECT_FALSE(deserialize_offer(longer.dump()).ok());

  std::string text = testing::offer_json(offer_);
  const std::string first = R"("resources/app.dat":")";
  // A first entry for the same path, with 64 'a's as its digest, comes before the real one. The
  // reader accepts the repeat and keeps the later, real digest, unlike the envelope, where a
  // repeated member is refused.
  const std::string twice = R"("resources/app.dat":")" + std::string(64, 'a') + R"(",)" + first;
  text.replace(text.find(first), first.size(), twice);
  auto repeated = deserialize_offer(text);
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->manifest.payload.at("resources/app.dat"), offer_.manifest.payload.at("resources/app.dat"));
}

}  // namespace
}  // namespace varnock::updater
