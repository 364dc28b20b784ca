// The launcher's channel to its login worker: what is encoded decodes unchanged, and a packet
// that is cut, padded, of an unknown kind or over the limits is refused.

#include "pamChannel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

std::vector<uint8_t> bytes(const std::string &packet)
{
   return std::vector<uint8_t>(packet.begin(), packet.end());
}

TEST(PamChannelTest, MessagesRoundTrip)
{
   const PamMessage cases[] = {
       {PamMessageKind::kClose, {}},
       {PamMessageKind::kLogin, {"gdm-password", "vlktest", "s3cret", "/dev/tty2", "2"}},
       {PamMessageKind::kOpened, {"", std::string("a\0b", 3), std::string(70000, 'x')}},
       {PamMessageKind::kClosed, {"pam_setcred", "Failure setting user credentials"}},
   };
   for (const PamMessage &m : cases) {
      std::string packet;
      ASSERT_TRUE(pamEncode(m, &packet));
      PamMessage back;
      const std::vector<uint8_t> b = bytes(packet);
      ASSERT_TRUE(pamDecode(b.data(), b.size(), &back));
      EXPECT_EQ(m.kind, back.kind);
      EXPECT_EQ(m.fields, back.fields);
   }
}

TEST(PamChannelTest, BadPacketsAreRefusedAndChangeNothing)
{
   std::string good;
   ASSERT_TRUE(pamEncode({PamMessageKind::kStarted, {"1234"}}, &good));
   std::string unknown = good;
   unknown[0] = 99;
   std::string longField = good;
   longField[1] = 9;
   const std::string cases[] = {
       "",                              // no kind
       good.substr(0, 3),               // a cut length
       good.substr(0, good.size() - 1), // a cut field
       good + "x",                      // bytes left over
       unknown,                         // an unknown kind
       longField,                       // a length past the packet
   };
   for (const std::string &packet : cases) {
      PamMessage m = {PamMessageKind::kClose, {"kept"}};
      const std::vector<uint8_t> b = bytes(packet);
      EXPECT_FALSE(pamDecode(b.data(), b.size(), &m)) << testing::PrintToString(packet);
      EXPECT_EQ(std::vector<std::string>{"kept"}, m.fields);
   }
   std::string packet;
   EXPECT_FALSE(
       pamEncode({PamMessageKind::kOpened, {std::string(kPamMaxPacketBytes, 'x')}}, &packet));
   EXPECT_FALSE(
       pamEncode({PamMessageKind::kOpened, std::vector<std::string>(kPamMaxFields + 1)}, &packet));
}

TEST(PamChannelTest, OnePacketPerMessageOverTheSocket)
{
   int ends[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends));
   ASSERT_TRUE(pamSend(ends[0], {PamMessageKind::kStart, {"/bin/true", "1", "xsession"}}));
   ASSERT_TRUE(pamSend(ends[0], {PamMessageKind::kClose, {}}));
   // Garbage from the peer ends the channel for the reader.
   const char junk[] = {42, 1};
   ASSERT_EQ(2, send(ends[0], junk, sizeof junk, 0));
   close(ends[0]);
   PamMessage m;
   ASSERT_EQ(1, pamReceive(ends[1], &m));
   EXPECT_EQ(PamMessageKind::kStart, m.kind);
   EXPECT_EQ((std::vector<std::string>{"/bin/true", "1", "xsession"}), m.fields);
   ASSERT_EQ(1, pamReceive(ends[1], &m));
   EXPECT_EQ(PamMessageKind::kClose, m.kind);
   EXPECT_TRUE(m.fields.empty());
   EXPECT_EQ(-1, pamReceive(ends[1], &m));
   EXPECT_EQ(0, pamReceive(ends[1], &m));
   close(ends[1]);
}

TEST(PamChannelTest, NumberFields)
{
   const struct {
      const char *text;
      bool ok;
      long long value;
   } cases[] = {{"0", true, 0},   {"42", true, 42},  {"-1", false, 0},
                {" 4", false, 0}, {"+4", false, 0},  {"4x", false, 0},
                {"", false, 0},   {"101", false, 0}, {"99999999999999999999999", false, 0}};
   for (const auto &c : cases) {
      long long value = -7;
      EXPECT_EQ(c.ok, pamFieldInt(c.text, 0, 100, &value)) << c.text;
      EXPECT_EQ(c.ok ? c.value : -7, value) << c.text;
   }
   long long value = 0;
   EXPECT_FALSE(pamFieldInt(std::string("4\0"
                                        "2",
                                        3),
                            0, 100, &value));
}

} // namespace
