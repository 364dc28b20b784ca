// The auth manager on a started context: ticket issue rules, claims and later presentations as
// one table of steps, cookie expiry at its boundary on a test clock, invalidation and keys.

#include "flarnAuthInt.h"
#include "flarnTestHost.h"

#include "vlkPoll.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace {

using namespace flarntest;

int64_t gNow = 1000000;
int64_t testClock()
{
   return gNow;
}

class FlarnAuthTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      Poll_InitDefault();
      gFlarnAuthClock = testClock;
      FlarnSocketStartParams p = DefaultParams();
      p.cookieExpirySec = 30;
      p.cookieCheckIntervalMs = 3600 * 1000;
      ASSERT_TRUE(host_.Start(false, p));
      ctx_ = host_.Context();
   }
   void TearDown() override
   {
      host_.Stop();
      Poll_Exit();
   }
   // The cookie a successful request returns, "" on refusal.
   std::string Auth(const std::string &vAuth, const char *route, const char *cookie,
                    bool control = true)
   {
      char *c = FlarnSocketProcessAuthRequest(vAuth.c_str(), route, cookie, ctx_, control);
      std::string out = c != nullptr ? c : "";
      free(c);
      return out;
   }

   TestHost host_;
   FlarnSocketContext *ctx_ = nullptr;
};

TEST_F(FlarnAuthTest, OnePrimaryTicketAtATimeAndAnyNumberOfShadows)
{
   char *v = nullptr;
   EXPECT_FALSE(FlarnSocket_HandleNewAuthRequest(false, ctx_, nullptr, &v));
   for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(FlarnSocket_HandleNewAuthRequest(true, ctx_, nullptr, &v));
      EXPECT_EQ(strlen(v), 40u);
      for (const char *c = v; *c != '\0'; c++) {
         EXPECT_TRUE(isalnum(static_cast<unsigned char>(*c))) << v;
      }
      EXPECT_TRUE(FlarnSocketIsShadowSession(v, ctx_));
      free(v);
   }
   EXPECT_FALSE(FlarnSocketIsShadowSession(host_.VAuth().c_str(), ctx_));
}

TEST_F(FlarnAuthTest, ClaimsAndPresentations)
{
   const std::string t = host_.VAuth();
   std::string cookie;
   enum CookieKind { kNone, kRight, kWrong, kLonger };
   struct Step {
      const char *why;
      const char *route;
      CookieKind cookie;
      bool control;
      bool ok;
      int32_t claims;
      int32_t ctrlClaims;
   } const steps[] = {
       {"unclaimed with a cookie", "abc", kWrong, true, false, 0, 0},
       {"unclaimed without a route", "", kNone, true, false, 0, 0},
       {"first claim", "abc", kNone, true, true, 1, 1},
       {"claimed, no cookie (still counted)", "abc", kNone, true, false, 2, 2},
       {"claimed, wrong cookie", "abc", kWrong, true, false, 3, 3},
       {"claimed, cookie with a longer tail", "abc", kLonger, true, false, 4, 4},
       {"claimed, right cookie, other route", "abd", kRight, true, false, 5, 5},
       {"claimed, right cookie and route", "abc", kRight, true, true, 6, 6},
       {"data socket: control count unchanged", "abc", kRight, false, true, 7, 6},
   };
   for (const Step &s : steps) {
      std::string c = cookie;
      if (s.cookie == kWrong) {
         c = std::string(32, 'Z');
      } else if (s.cookie == kLonger) {
         c = cookie + "x";
      }
      std::string got = Auth(t, s.route, s.cookie == kNone ? nullptr : c.c_str(), s.control);
      EXPECT_EQ(!got.empty(), s.ok) << s.why;
      if (s.ok && cookie.empty()) {
         cookie = got;
         EXPECT_EQ(cookie.size(), 32u);
      } else if (s.ok) {
         EXPECT_EQ(got, cookie) << s.why;
      }
      EXPECT_EQ(FlarnSocketGetOrbAuthTokenClaimCount(t.c_str(), ctx_), s.claims) << s.why;
      EXPECT_EQ(FlarnSocketGetOrbAuthCtrlAsockClaimCount(t.c_str(), ctx_), s.ctrlClaims) << s.why;
   }
   EXPECT_EQ(host_.Count(HostEvent::Started), 1u);
}

// Tickets are keyed by all their characters: a saved token sharing a long prefix with another is
// a different ticket, and a 41st character never matches.
TEST_F(FlarnAuthTest, WholeTicketIsTheKey)
{
   const std::string a = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1";
   const std::string b = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA2";
   ASSERT_TRUE(FlarnSocket_SaveAuthToken(a.c_str(), ctx_, true));
   ASSERT_TRUE(FlarnSocket_SaveAuthToken(b.c_str(), ctx_, true));
   EXPECT_FALSE(FlarnSocket_SaveAuthToken(a.c_str(), ctx_, true));
   EXPECT_FALSE(FlarnSocket_SaveAuthToken((a + "B").c_str(), ctx_, true));
   EXPECT_FALSE(FlarnSocket_SaveAuthToken("", ctx_, true));
   const std::string ca = Auth(a, "r", nullptr);
   ASSERT_FALSE(ca.empty());
   EXPECT_EQ(Auth(b, "r", ca.c_str()), "");
   EXPECT_EQ(Auth(a + "B", "r", ca.c_str()), "");
   EXPECT_EQ(Auth(a.substr(0, 39), "r", ca.c_str()), "");
   EXPECT_EQ(Auth(a, "r", ca.c_str()), ca);
}

TEST_F(FlarnAuthTest, UnusedCookieExpiresOnlyAfterItsTime)
{
   const std::string t = host_.VAuth();
   ASSERT_FALSE(Auth(t, "abc", nullptr).empty());
   gNow += 30;
   FlarnSocket_TossExpiredCookies(false, ctx_, 10);
   EXPECT_EQ(host_.Count(HostEvent::Invalidated), 0u);
   gNow += 1;
   FlarnSocket_TossExpiredCookies(false, ctx_, 10);
   ASSERT_EQ(host_.Count(HostEvent::Invalidated), 1u);
   EXPECT_EQ(host_.Events().back().reason, 10);
   EXPECT_EQ(Auth(t, "abc", nullptr), "");
}

TEST_F(FlarnAuthTest, ReferencedCookieDoesNotExpireUntilDropped)
{
   const std::string t = host_.VAuth();
   const std::string c = Auth(t, "abc", nullptr);
   ASSERT_TRUE(FlarnSocketGrabCookie(c.c_str(), ctx_));
   gNow += 100;
   FlarnSocket_TossExpiredCookies(false, ctx_, 10);
   EXPECT_EQ(host_.Count(HostEvent::Invalidated), 0u);
   ASSERT_TRUE(FlarnSocketDropCookie(c.c_str(), ctx_));
   EXPECT_FALSE(FlarnSocketDropCookie(c.c_str(), ctx_));
   FlarnSocket_TossExpiredCookies(false, ctx_, 10);
   EXPECT_EQ(host_.Count(HostEvent::Invalidated), 0u); // the drop restarted its clock
   gNow += 31;
   FlarnSocket_TossExpiredCookies(false, ctx_, 10);
   EXPECT_EQ(host_.Count(HostEvent::Invalidated), 1u);
}

TEST_F(FlarnAuthTest, InvalidationHappensOnce)
{
   const std::string t = host_.VAuth();
   ASSERT_FALSE(Auth(t, "abc", nullptr).empty());
   EXPECT_TRUE(FlarnSocket_InvalidateAuth(t.c_str(), ctx_, 7));
   EXPECT_FALSE(FlarnSocket_InvalidateAuth(t.c_str(), ctx_, 7));
   EXPECT_EQ(host_.Count(HostEvent::Invalidated), 1u);
   EXPECT_EQ(host_.Events().back().reason, 7);
   EXPECT_EQ(FlarnSocket_GetCookieFromOrbAuthToken(t.c_str(), ctx_), nullptr);
   // With the primary gone a new primary ticket may be issued.
   char *v = nullptr;
   ASSERT_TRUE(FlarnSocket_HandleNewAuthRequest(false, ctx_, nullptr, &v));
   free(v);
}

TEST_F(FlarnAuthTest, ForcedPassEndsEveryClaimedTicket)
{
   const std::string t = host_.VAuth();
   const std::string c = Auth(t, "abc", nullptr);
   ASSERT_TRUE(FlarnSocketGrabCookie(c.c_str(), ctx_));
   FlarnSocket_TossExpiredCookies(true, ctx_, 3);
   ASSERT_EQ(host_.Count(HostEvent::Invalidated), 1u);
   EXPECT_EQ(host_.Events().back().reason, 3);
}

TEST(FlarnRandomString, LettersAndDigitsOfTheLengthAsked)
{
   for (size_t len : {1u, 32u, 40u, 100u}) {
      std::string s(len + 1, '\0');
      ASSERT_TRUE(FlarnSocketGenerateRandomString(&s[0], len));
      EXPECT_EQ(strlen(s.c_str()), len);
      for (size_t i = 0; i < len; i++) {
         EXPECT_TRUE(isalnum(static_cast<unsigned char>(s[i]))) << s;
      }
   }
   EXPECT_FALSE(FlarnSocketGenerateRandomString(nullptr, 0));
}

} // namespace
