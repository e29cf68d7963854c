/*
 * Checks the table that hands out DNS-SD service names, and the LAN advertisement that reserves
 * from it. The fixture keeps every name that `take` got back and releases those names in TearDown,
 * so each test starts with an empty table. The tests cover suffix numbering, case folding of ASCII
 * letters only, and cutting names to 63-byte labels on whole UTF-8 characters. They also check the
 * failure texts from a fake publisher, and that a failed, late or dropped registration leaves no
 * advertised name.
 */
#include "local_network/dnssd_advertisement.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_dnssd.h"

namespace varnock::local_network {
namespace {

class DnsSdNames : public ::testing::Test {
 protected:
  // Releases the names that were handed back, suffix included, because those strings are the
  // table's entries.
  void TearDown() override {
    for (const auto& n : taken) release_service_name(n);
  }
  std::string take(const std::string& n) {
    taken.push_back(reserve_service_name(n));
    return taken.back();
  }
  std::vector<std::string> taken;
};

TEST_F(DnsSdNames, ReservationTable) {
  EXPECT_EQ(take("Spring Open"), "Spring Open");
  EXPECT_EQ(take("Spring Open"), "Spring Open (2)");
  EXPECT_EQ(take("Spring Open"), "Spring Open (3)");
  // Folds equal to the three names already held, so it gets the next free number, 4.
  EXPECT_EQ(take("SPRING OPEN"), "SPRING OPEN (4)") << "DNS-SD names ignore ASCII letter case";
  // The suffixed name is itself held, so it gets its own " (2)" rather than becoming the base
  // name's number 3.
  EXPECT_EQ(take("Spring Open (2)"), "Spring Open (2) (2)") << "suffix goes on the name itself";
  EXPECT_EQ(take("spring open (2)"), "spring open (2) (3)");
  // Only ASCII letters fold: names differing in other letters' case are different DNS names.
  EXPECT_EQ(take("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");        // Été
  EXPECT_EQ(take("\xC3\xA9T\xC3\xA9"), "\xC3\xA9T\xC3\xA9");        // éTé
  // Differs from the line above only in the ASCII t/T, so the two fold equal and this one gets "
  // (2)".
  EXPECT_EQ(take("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9 (2)");    // été

  release_service_name("Spring Open");
  // Removed here so that TearDown does not release it a second time.
  std::erase(taken, "Spring Open");
  EXPECT_EQ(take("spring OPEN"), "spring OPEN") << "a withdrawn name is free again";
  // "(2)", "(3)" and "(4)" are still held, so the first free number is 5.
  EXPECT_EQ(take("Spring Open"), "Spring Open (5)");
}

TEST_F(DnsSdNames, CutTo63BytesOnCharacterBoundaries) {
  // 48 three-byte characters: 144 bytes, far over one DNS label.
  std::string cjk;
  for (int i = 0; i < 48; ++i) cjk += "\xE9\xBA\xBB";  // 麻
  const std::string first = take(cjk);
  // 63 bytes is exactly 21 three-byte characters.
  EXPECT_EQ(first.size(), 63u);
  EXPECT_EQ(first, cjk.substr(0, 63));
  const std::string second = take(cjk);
  EXPECT_LE(second.size(), 63u);
  // 19 characters (57 bytes) plus the 4-byte " (2)" make 61; 20 characters would make 64.
  EXPECT_EQ(second, cjk.substr(0, 57) + " (2)") << "room kept for the suffix, whole characters only";

  std::string mixed = std::string(61, 'a') + "\xC3\xA9" + "z";  // é straddles byte 63
  EXPECT_EQ(take(mixed), std::string(61, 'a') + "\xC3\xA9");
  std::string four = std::string(62, 'b') + "\xF0\x9F\x80\x84";  // a tile emoji across the end
  // The four-byte character would end at byte 66, so all of it goes.
  EXPECT_EQ(take(four), std::string(62, 'b'));
}

TEST(DnsSdAdvertise, FailureTextsAndNameRelease) {
  auto fake = std::make_shared<platform::fake::FakeDnsSd>();
  platform::set_dnssd_publisher(fake);
  using Kind = platform::DnsSdFailure::Kind;
  struct Case {
    platform::DnsSdFailure failure;
    const char* text;
  };
  const Case cases[] = {
      {{Kind::Describe, 0}, "Wi-Fi service failed: Windows could not describe the service."},
      {{Kind::Register, 1460}, "Wi-Fi service failed: Windows DNS-SD error 1460"},
      {{Kind::Timeout, 0}, "Wi-Fi service failed: Windows did not answer in time."},
      {{Kind::Status, 4294967295u}, "Wi-Fi service failed: Windows DNS-SD error 4294967295"},
  };
  for (const auto& c : cases) {
    // Arms one failure for the next registration only.
    fake->fail_next(c.failure);
    auto r = advertise_lan_service("Failing", kServiceType, 1234, kRegisterWait);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_TRUE(advertised_names().empty()) << c.text;
  }
  // A registration whose confirmation never comes times out and leaves its name free.
  fake->close_gate();
  auto late = advertise_lan_service("Late", kServiceType, 1, std::chrono::milliseconds(20));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Wi-Fi service failed: Windows did not answer in time.");
  fake->open_gate();
  EXPECT_TRUE(advertised_names().empty());

  auto ok = advertise_lan_service("Live", kServiceType, 4321, kRegisterWait);
  ASSERT_TRUE(ok);
  EXPECT_EQ(fake->live(), std::vector<std::string>{"Live:4321"});
  drop_dns_sd_registration(std::move(*ok));
  EXPECT_TRUE(fake->live().empty());
  EXPECT_TRUE(advertised_names().empty());
  platform::set_dnssd_publisher(nullptr);
}

}  // namespace
}  // namespace varnock::local_network
