// The dispatcher's own rules: wildcard and entry matching, the handler table as installed, the
// SHA-1 digest and the WebSocket accept value (RFC 6455's sample), Base64, and a duplicate
// handler ending the program.

#include "ConnectionCtrlMgr.h"
#include "RequestDispatcher.h"
#include "WorkerSessionMgr.h"

#include <gtest/gtest.h>

namespace {

TEST(DispatcherTest, WildcardMatching)
{
   // The long patterns make the matcher go back: a star in "*a*a*a*b" that has taken too few
   // letters must be tried again before the final b fits. A "?" needs one character, so it refuses
   // the empty text that "*" accepts.
   const struct {
      const char *text;
      const char *pattern;
      bool match;
   } cases[] = {
       {"", "*", true},
       {"abc", "*", true},
       {"abc", "a*c", true},
       {"ac", "a*c", true},
       {"abc", "a?c", true},
       {"ac", "a?c", false},
       {"abc", "ABC", false},
       {"abc", "a*", true},
       {"abc", "*c*", true},
       {"abc", "ab", false},
       {"ab", "abc", false},
       {"", "", true},
       {"", "?", false},
       {"", "a*", false},
       {"aaaaaaaaab", "*a*a*a*b", true},
       {"aaaaaaaaaa", "*a*a*b", false},
       {"*x", "*", true},
       {"a*b", "a*b", true},
       {"ab", "*?", true},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
   }
}

TEST(DispatcherTest, TheInstalledTable)
{
   RequestDispatcher dispatcher;
   // A refused null manager leaves the dispatcher usable: the next Initialize on the same object
   // succeeds.
   EXPECT_FALSE(dispatcher.Initialize(nullptr));
   ASSERT_TRUE(dispatcher.Initialize(ConnectionCtrlMgr::CreateInstance()));
   // Path and method value must both fit: "certAccept.html" finds its own entry with 1 but falls
   // through to "*" with 2. A trailing slash is tolerated, a difference in case is not.
   const struct {
      const char *path;
      int methods;
      const char *pattern;
   } cases[] = {
       {"certAccept.html", 1, "certAccept.html"},
       {"certAccept.html/", 1, "certAccept.html"},
       {"certAccept.html", 2, "*"},
       {"CERTACCEPT.HTML", 1, "*"},
       {"", 4, "*"},
       {"certAccept.htm", 1, "*"},
   };
   for (const auto &c : cases) {
      const HandlerEntry *entry = dispatcher.FindTableEntryForRequest(c.path, c.methods);
      ASSERT_NE(entry, nullptr) << c.path;
      EXPECT_EQ(entry->pattern, c.pattern) << c.path;
   }
   // Method value 0 fits no entry, so even the catch-all gives no answer.
   EXPECT_EQ(dispatcher.FindTableEntryForRequest("x", 0), nullptr);
}

TEST(DispatcherDeathTest, ADuplicateHandlerEndsTheProgram)
{
   RequestDispatcher dispatcher;
   ASSERT_TRUE(dispatcher.Initialize(ConnectionCtrlMgr::CreateInstance()));
   // Initialize has already installed this pattern for method 1, so this install collides with it.
   // EXPECT_DEATH runs the call in a child process and looks for the text in its standard error.
   EXPECT_DEATH(dispatcher.InstallHandler(std::make_shared<HandlerDefault>(), "certAccept.html", 1),
                "NOT_REACHED lib/flarnProxy/RequestDispatcher");
}

TEST(DispatcherTest, DigestsAndAcceptValues)
{
   RequestDispatcher dispatcher;
   unsigned char digest[64];
   unsigned int length = 0;
   // 63 is refused although SHA-1 fills 20 bytes; 64, the size of digest here, is accepted. Empty
   // input is refused as well.
   EXPECT_FALSE(dispatcher.EvpSha1("abc", 63, digest, &length));
   EXPECT_FALSE(dispatcher.EvpSha1("", 64, digest, &length));
   ASSERT_TRUE(dispatcher.EvpSha1("abc", 64, digest, &length));
   EXPECT_EQ(length, 20u);
   EXPECT_EQ(Base64EncodeToString(digest, length), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
   EXPECT_EQ(WebSocketAcceptValue(dispatcher, "dGhlIHNhbXBsZSBub25jZQ=="),
             "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
   EXPECT_EQ(Base64EncodeToString(nullptr, 0), "");
   // The bits split into 63, 63 and 56 (the last padded with two zero bits), giving "//4" and one
   // "=".
   const unsigned char two[] = {0xff, 0xfe};
   EXPECT_EQ(Base64EncodeToString(two, 2), "//4=");
}

TEST(DispatcherTest, WorkerAddressesThroughTheManager)
{
   RequestDispatcher dispatcher;
   std::string ip;
   std::string port;
   // Without a manager the lookup answers false.
   EXPECT_FALSE(dispatcher.GetWorkerIpAndPort("tok", ip, port));
   ConnectionCtrlMgr *manager = ConnectionCtrlMgr::CreateInstance();
   ASSERT_TRUE(dispatcher.Initialize(manager));
   WorkerSessionMgr *workers = WorkerSessionMgr::Create();
   ASSERT_TRUE(workers->Start(false));
   ASSERT_TRUE(manager->Initialize(workers));
   workers->StartSession("tok", 1, 22444, 6001);
   EXPECT_FALSE(dispatcher.GetWorkerIpAndPort("", ip, port));
   EXPECT_FALSE(dispatcher.GetWorkerIpAndPort("other", ip, port));
   ASSERT_TRUE(dispatcher.GetWorkerIpAndPort("tok", ip, port));
   EXPECT_EQ(ip, "127.0.0.1");
   // The port handed out is the third argument of StartSession, not the fourth.
   EXPECT_EQ(port, "22444");
   manager->Release();
   EXPECT_FALSE(dispatcher.GetWorkerIpAndPort("tok", ip, port));
}

} // namespace
