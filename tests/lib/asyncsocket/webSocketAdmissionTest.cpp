// A WebSocket listener's admission of pending handshakes: the caps in total and per address,
// places given back, and the log allowance per minute with the line that
// counts what it held back.

#include "webSocketAdmission.h"
#include "logCapture.h"

#include <gtest/gtest.h>

#include <list>

namespace {

constexpr uint64_t kSecNs = 1000000000;

class WebSocketAdmissionTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      admission_ = WebSocketAdmission::Create(3, 2);
      log().clear();
   }
   // One capture for the process: an output is registered once.
   static LogCapture &log()
   {
      static LogCapture capture;
      return capture;
   }
   // Admits from address at nowNs; the place is kept in slots_ when admitted.
   bool admit(const std::string &address, uint64_t nowNs = 0, bool *quiet = nullptr)
   {
      WebSocketAdmission::Slot slot;
      bool q = false;
      const bool ok = admission_->Admit(address, nowNs, &slot, &q);
      if (ok) {
         slots_.push_back(std::move(slot));
      }
      if (quiet != nullptr) {
         *quiet = q;
      }
      return ok;
   }

   std::shared_ptr<WebSocketAdmission> admission_;
   std::list<WebSocketAdmission::Slot> slots_;
};

TEST_F(WebSocketAdmissionTest, CapsInTotalAndPerAddressUntilPlacesAreGivenBack)
{
   EXPECT_TRUE(admit("10.0.0.1"));
   EXPECT_TRUE(admit("10.0.0.1"));
   EXPECT_FALSE(admit("10.0.0.1")); // the address's cap
   EXPECT_NE(log().lines().find("WebSocket listener: refused a connection from 10.0.0.1: 2 "
                                "handshakes pending, 2 from that address"),
             std::string::npos)
       << log().lines();
   EXPECT_TRUE(admit("10.0.0.2"));
   EXPECT_FALSE(admit("10.0.0.3")); // the total cap
   EXPECT_EQ(admission_->Pending(), 3u);
   slots_.front().release();
   slots_.front().release(); // once only
   EXPECT_EQ(admission_->Pending(), 2u);
   EXPECT_TRUE(admit("10.0.0.1"));
   slots_.clear(); // destruction gives places back too
   EXPECT_EQ(admission_->Pending(), 0u);
   EXPECT_TRUE(admit("10.0.0.3"));
}

TEST_F(WebSocketAdmissionTest, OnlyTheFirstConnectionsOfAMinuteAreLoggedThenOneLineCountsTheRest)
{
   admission_ = WebSocketAdmission::Create(0, 20);
   for (uint32_t i = 0; i < WebSocketAdmission::kLoggedPerInterval; i++) {
      bool quiet = true;
      EXPECT_TRUE(admit("10.0.0.1", i * kSecNs, &quiet));
      EXPECT_FALSE(quiet) << i;
   }
   bool quiet = false;
   for (int i = 0; i < 10; i++) {
      EXPECT_TRUE(admit("10.0.0.1", 30 * kSecNs, &quiet));
      EXPECT_TRUE(quiet);
   }
   EXPECT_FALSE(admit("10.0.0.1", 40 * kSecNs)); // the 21st from the address, refused unlogged
   EXPECT_EQ(log().lines(), "");
   slots_.clear();
   EXPECT_TRUE(admit("10.0.0.1", 60 * kSecNs, &quiet));
   EXPECT_FALSE(quiet);
   EXPECT_NE(log().lines().find("the lines of 10 connections were held back and 1 connections "
                                "refused unlogged in the last 60 s"),
             std::string::npos)
       << log().lines();
}

} // namespace
