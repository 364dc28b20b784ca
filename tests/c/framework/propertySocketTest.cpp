// The property store's escaped text form and the IPv4 socket wrapper (loopback only).

#include "VMPropertyManager.h"
#include "VMSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

TEST(VMPropertyManager, SerialisesEscapedInNameOrder)
{
   VMPropertyManager store;
   EXPECT_EQ("", store.Serialize());
   store.SetProperty("x", "2/3");
   store.SetProperty("a b", "1");
   EXPECT_EQ("a/20b,1,x,2/2F3", store.Serialize());
   store.SetProperty("x", "plain");
   EXPECT_EQ("a/20b,1,x,plain", store.Serialize());
   EXPECT_TRUE(store.RemoveProperty("x"));
   EXPECT_FALSE(store.RemoveProperty("x"));
   EXPECT_EQ(1u, store.GetCount());
   store.SetProperty("comma,slash/", std::string("\x00\xff", 2));
   VMPropertyManager copy;
   EXPECT_TRUE(copy.Deserialize(store.Serialize()));
   std::string value;
   EXPECT_TRUE(copy.GetProperty("comma,slash/", &value));
   EXPECT_EQ(std::string("\x00\xff", 2), value);
   EXPECT_EQ(store.Serialize(), copy.Serialize());
   store.Clear();
   EXPECT_EQ(0u, store.GetCount());
}

TEST(VMPropertyManager, BadTextsKeepWhatWasDecodedBefore)
{
   struct Case {
      const char *text;
      bool ok;
      const char *stored;
   };
   const Case cases[] = {
       {"a,1,b", false, "a,1"}, {"a,/4", false, ""},      {"a,1,b,/zz,c,3", false, "a,1"},
       {"a,1,", false, "a,1"},  {"a,/2c", true, "a,/2C"}, {"", true, ""},
       {",", true, ","},
   };
   for (const Case &c : cases) {
      VMPropertyManager store;
      EXPECT_EQ(c.ok, store.Deserialize(c.text)) << c.text;
      EXPECT_EQ(c.stored, store.Serialize()) << c.text;
   }
   VMPropertyManager store;
   EXPECT_TRUE(store.Deserialize(static_cast<const char *>(nullptr)));
}

TEST(VMSocket, DatagramsOverLoopback)
{
   VMSocket receiver, sender;
   ASSERT_TRUE(receiver.Init(SOCK_DGRAM, IPPROTO_UDP));
   EXPECT_TRUE(receiver.Init(SOCK_DGRAM, IPPROTO_UDP));
   ASSERT_TRUE(receiver.Bind("127.0.0.1", 0));
   uint16_t port = 0;
   ASSERT_TRUE(receiver.GetLocalPort(port));
   std::string address;
   ASSERT_TRUE(receiver.GetLocalAddress(address));
   EXPECT_EQ("127.0.0.1", address);
   ASSERT_TRUE(sender.Init(SOCK_DGRAM, IPPROTO_UDP));
   EXPECT_EQ(5, sender.SendTo("hello", 5, "127.0.0.1", port));
   EXPECT_EQ(-1, sender.SendTo("hello", 5, "no-such-host.invalid", port));
   char buffer[16];
   uint16_t from = 0;
   EXPECT_EQ(5, receiver.RecvFrom(buffer, sizeof buffer, address, from));
   EXPECT_EQ("127.0.0.1", address);
   ASSERT_TRUE(sender.Connect("localhost", port));
   ASSERT_TRUE(sender.GetPeerPort(from));
   EXPECT_EQ(port, from);
   EXPECT_EQ(0, sender.SendAll("x", 0));
   EXPECT_EQ(3, sender.SendAll("abc", 3));
   EXPECT_EQ(3, receiver.Recv(buffer, sizeof buffer));
   int size = 0;
   socklen_t length = sizeof size;
   EXPECT_EQ(0, receiver.GetSockOpt(SOL_SOCKET, SO_RCVBUF, &size, &length));
   EXPECT_FALSE(sender.Connect("no-such-host.invalid", port));
}

TEST(VMSocket, WithoutDescriptorNothingIsClosed)
{
   VMSocket none;
   EXPECT_EQ(-1, none.GetDescriptor());
   EXPECT_LT(none.Send("x", 1), 0);
   std::string address;
   EXPECT_FALSE(none.GetPeerAddress(address));
   // Descriptor 0 is a real descriptor, never "none".
   int fds[2];
   ASSERT_EQ(0, pipe(fds));
   ASSERT_EQ(0, dup2(fds[0], 0));
   {
      VMSocket never;
      VMSocket adopted(-1);
   }
   EXPECT_NE(-1, fcntl(0, F_GETFD));
   close(fds[1]);
}

} // namespace
