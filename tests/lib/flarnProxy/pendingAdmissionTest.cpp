// The share of pending connections per source: which peer addresses count as one source, and
// that a source's places are refused beyond its share and come back when released.

#include "http2/PendingAdmission.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using http2::PendingAdmission;

TEST(PendingAdmissionTest, APeerCountsUnderItsIpv4AddressOrItsIpv6Network)
{
   const struct {
      const char *peer;
      const char *source;
   } cases[] = {
       {"127.0.0.1", "127.0.0.1"},
       {"198.51.100.7", "198.51.100.7"},
       {"::ffff:198.51.100.7", "198.51.100.7"},
       {"::1", "::/64"},
       {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
       {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
       {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
       {"fe80::1%1", "fe80::/64"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(PendingAdmission::SourceOf(boost::asio::ip::make_address(c.peer)), c.source)
          << c.peer;
   }
}

TEST(PendingAdmissionTest, ASourceGetsItsShareAndItsPlacesBackWhenReleased)
{
   PendingAdmission::SetPerAddress(3);
   const std::string a =
       PendingAdmission::SourceOf(boost::asio::ip::make_address("2001:db8:1:2::1"));
   const std::string sameNetwork =
       PendingAdmission::SourceOf(boost::asio::ip::make_address("2001:db8:1:2::ffff"));
   const std::string other = PendingAdmission::SourceOf(boost::asio::ip::make_address("::1"));
   std::vector<std::unique_ptr<PendingAdmission::Slot>> slots;
   uint32_t pending = 0;
   for (const std::string &source : {a, a, sameNetwork}) {
      slots.push_back(std::make_unique<PendingAdmission::Slot>());
      EXPECT_TRUE(slots.back()->Take(source, &pending));
   }
   EXPECT_EQ(pending, 2u);
   PendingAdmission::Slot refused;
   EXPECT_FALSE(refused.Take(sameNetwork, &pending));
   EXPECT_EQ(pending, 3u);
   EXPECT_FALSE(refused.Held());
   PendingAdmission::Slot elsewhere;
   EXPECT_TRUE(elsewhere.Take(other, &pending));
   EXPECT_EQ(pending, 0u);
   EXPECT_EQ(PendingAdmission::Addresses(), 2u);
   // One released place, by Release or by its end, is one place again.
   slots[0]->Release();
   EXPECT_TRUE(refused.Take(a, &pending));
   slots.pop_back();
   PendingAdmission::Slot again;
   EXPECT_TRUE(again.Take(a, &pending));
   EXPECT_FALSE(PendingAdmission::Slot().Take(a, &pending));
   // Without a cap nothing is refused.
   PendingAdmission::SetPerAddress(0);
   EXPECT_TRUE(PendingAdmission::Slot().Take(a, &pending));
   PendingAdmission::SetPerAddress(PendingAdmission::kDefaultPerAddress);
}

} // namespace
