#include <gtest/gtest.h>

#include "support/release_builder.h"
#include "updater/catalog.h"
#include "updater/record_json.h"

namespace varnock::updater {
namespace {

// What the release tooling writes, the strict readers read back as the same record, whatever the
// texts hold (escapes, bytes beyond ASCII, control characters).
TEST(RecordWriter, WrittenRecordsReadBackUnchanged) {
  Offer offer = testing::make_release(testing::test_lane(), 1700000000).offer;
  offer.notes = "Quote \" backslash \\ tab \t line\nfeed \x01 and \xC3\xA9t\xC3\xA9";
  offer.manifest.payload["a/b@2x.png"] = std::string(64, 'f');
  auto read = deserialize_offer(serialize_offer(offer));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, offer);

  const Envelope envelope{1, "cGF5bG9hZA==", std::string(86, 'A') + "=="};
  auto back = deserialize_envelope(serialize_envelope(envelope));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, envelope);
}

TEST(RecordWriter, WritesCompactlyInDeclarationOrder) {
  const std::string text = serialize_envelope({1, "p", "s"});
  EXPECT_EQ(text, R"({"schema":1,"payload":"p","signature":"s"})");
  const std::string offer = serialize_offer(testing::make_release(testing::test_lane(), 1700000000).offer);
  EXPECT_LT(offer.find("\"schema\""), offer.find("\"product\""));
  EXPECT_LT(offer.find("\"notes\""), offer.find("\"manifest\""));
  EXPECT_EQ(offer.find(' '), offer.find("Faster table draw.") + 6);  // the notes' own space is the first
}

}  // namespace
}  // namespace varnock::updater
