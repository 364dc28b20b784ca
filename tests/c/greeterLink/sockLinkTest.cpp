// The socket link layer: packing and unpacking by format, frames read from any reader, abstract
// UNIX names seen in /proc/net/unix, TLS between both ends (and against openssl s_client
// through socat), option and table parsing. Each case runs in a network namespace of its own,
// so abstract names never meet another test's.

#include "sockLink.h"

#include "peerCommand.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string Hex(const uint8_t *bytes, int n)
{
   std::string out;
   char two[3];
   for (int i = 0; i < n; i++) {
      snprintf(two, sizeof two, "%02x", bytes[i]);
      out += two;
   }
   return out;
}

class PrivateNetwork : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_EQ(0, unshare(CLONE_NEWNET)) << strerror(errno);
      ASSERT_EQ(0, system("ip link set lo up"));
   }
};

TEST(SockPackTest, PacksTheGreeterLayoutsExactly)
{
   uint8_t buf[64];
   const char text[] = "vlktest";
   const int n = 7;
   ASSERT_EQ(5 + n, sockPack(buf, sizeof buf, "WBLS", 5 + n, 6, n, text));
   EXPECT_EQ("000c06000776" "6c6b74657374", Hex(buf, 5 + n));

   uint8_t type = 0;
   uint16_t length = 0;
   char *out = nullptr;
   ASSERT_EQ(3 + n, sockUnpack(buf + 2, 3 + n, "!BLS", &type, &length, &out));
   EXPECT_EQ(6, type);
   EXPECT_EQ(n, length);
   EXPECT_STREQ(text, out);
   free(out);

   // The credential layout with uid and gid, and a Q item.
   const int total = 4 + 6 + 15;
   ASSERT_EQ(total, sockPack(buf, sizeof buf, "WBLSLSDD", total, 2, 4, "user", 6, "secret",
                             1000, 0xffffffff));
   uint32_t uid = 0;
   uint32_t gid = 0;
   uint16_t userLen = 0;
   uint16_t secretLen = 0;
   char *user = nullptr;
   char *secret = nullptr;
   ASSERT_EQ(total - 2, sockUnpack(buf + 2, total - 2, "!BLSLSDD", &type, &userLen, &user,
                                   &secretLen, &secret, &uid, &gid));
   EXPECT_STREQ("user", user);
   EXPECT_STREQ("secret", secret);
   EXPECT_EQ(1000u, uid);
   EXPECT_EQ(0xffffffffu, gid);
   free(user);
   free(secret);
   uint64_t q = 0;
   ASSERT_EQ(8, sockPack(buf, sizeof buf, "Q", uint64_t(0x0102030405060708)));
   EXPECT_EQ("0102030405060708", Hex(buf, 8));
   ASSERT_EQ(8, sockUnpack(buf, 8, "!Q", &q));
   EXPECT_EQ(0x0102030405060708u, q);
   EXPECT_EQ(0, sockPack(buf, sizeof buf, ""));
}

TEST(SockPackTest, RefusesWhatDoesNotFitOrParse)
{
   uint8_t buf[8];
   memset(buf, 0xee, sizeof buf);
   EXPECT_EQ(-1, sockPack(buf, 4, "WLS", 1, 3, "abc"));
   EXPECT_EQ(0xee, buf[2]) << "an item that does not fit is not written";
   EXPECT_EQ(-1, sockPack(buf, sizeof buf, "X", 1));
   EXPECT_EQ(-1, sockPack(buf, 1, "W", 1));
   // What does not fit its bits is refused, not cut: a 0x10001-byte text once went out as 1.
   std::vector<uint8_t> big(0x20000);
   const std::string longText(0x10001, 't');
   EXPECT_EQ(-1, sockPack(big.data(), big.size(), "LS", 0x10001, longText.data()));
   EXPECT_EQ(-1, sockPack(big.data(), big.size(), "LS", -1, longText.data()));
   EXPECT_EQ(-1, sockPack(buf, sizeof buf, "W", 0x10000));
   EXPECT_EQ(-1, sockPack(buf, sizeof buf, "W", -1));
   EXPECT_EQ(-1, sockPack(buf, sizeof buf, "B", 256));
   EXPECT_EQ(2 + 0xffff, sockPack(big.data(), big.size(), "LS", 0xffff, longText.data()));
   EXPECT_EQ(3, sockPack(buf, sizeof buf, "WB", 0xffff, 255));

   const uint8_t body[] = {4, 0x00, 0x09, 'a', 'b'};
   uint8_t type;
   uint16_t length;
   char *text = reinterpret_cast<char *>(0x1);
   EXPECT_EQ(-1, sockUnpack(body, sizeof body, "BLS", &type, &length, &text));
   EXPECT_EQ(-1, sockUnpack(body, sizeof body, "!BLS", &type, &length, &text));
   EXPECT_EQ(-1, sockUnpack(body, sizeof body, "!BZ", &type, &type));
   EXPECT_EQ(-1, sockUnpack(body, 1, "!BW", &type, &length));
   // A failure after a first string frees it.
   const uint8_t two[] = {2, 0x00, 0x01, 'u', 0x00, 0x05, 'x'};
   char *user = nullptr;
   char *secret = nullptr;
   uint16_t n1;
   uint16_t n2;
   EXPECT_EQ(-1, sockUnpack(two, sizeof two, "!BLSLS", &type, &n1, &user, &n2, &secret));
   EXPECT_EQ(nullptr, user);
}

struct MemoryReader {
   const uint8_t *data;
   size_t size;
   size_t at = 0;
   size_t chunk;
};

int ReadMemory(void *source, uint8_t *buf, int n)
{
   auto *m = static_cast<MemoryReader *>(source);
   const size_t take = std::min({size_t(n), m->size - m->at, m->chunk});
   memcpy(buf, m->data + m->at, take);
   m->at += take;
   return static_cast<int>(take);
}

TEST(SockReadMsgTest, FramesAreReadWholeAndShortTotalsFail)
{
   struct Case {
      std::vector<uint8_t> bytes;
      int body;
   };
   std::vector<uint8_t> big(0xffff, 'x');
   big[0] = 0xff;
   big[1] = 0xff;
   const Case cases[] = {
       {{0x00, 0x02}, 0},
       {{0x00, 0x05, 4, 0, 0}, 3},
       {{0x00, 0x00}, -1},
       {{0x00, 0x01, 9}, -1},
       {{0x00, 0x06, 1, 2}, -1},
       {{0x00}, -1},
       {big, 0xfffd},
   };
   for (const Case &c : cases) {
      for (size_t chunk : {size_t(1), size_t(3), size_t(70000)}) {
         MemoryReader reader{c.bytes.data(), c.bytes.size(), 0, chunk};
         std::vector<uint8_t> buf(SOCK_MAX_FRAME);
         EXPECT_EQ(c.body, sockReadMsgFrom(ReadMemory, &reader, buf.data()))
             << c.bytes.size() << " bytes, chunks of " << chunk;
         if (c.body > 0) {
            EXPECT_EQ(0, memcmp(buf.data(), c.bytes.data() + 2, size_t(c.body)));
         }
      }
   }
   EXPECT_EQ(-1, sockReadMsgFrom(ReadMemory, nullptr, nullptr));
}

TEST(SockTableTest, UnixLinesAndKernelReleasesParse)
{
   UnixSockInfo info;
   ASSERT_TRUE(sockParseUnixLine(
       "ffff8a0b3c4d5e00: 00000002 00000000 00010000 0001 01 34567 @vlkgreeter-recver:5\n",
       &info));
   EXPECT_EQ(0xffff8a0b3c4d5e00u, info.slot);
   EXPECT_EQ(2u, info.refCount);
   EXPECT_EQ(0x10000u, info.flags);
   EXPECT_EQ(1u, info.type);
   EXPECT_EQ(1u, info.state);
   EXPECT_EQ(34567u, info.inode);
   EXPECT_STREQ("@vlkgreeter-recver:5", info.path);
   free(info.path);
   ASSERT_TRUE(sockParseUnixLine("0000000000000000: 00000003 00000000 00000000 0001 03 12\n",
                                 &info));
   EXPECT_EQ(nullptr, info.path);
   EXPECT_FALSE(sockParseUnixLine("Num       RefCount Protocol Flags    Type St Inode Path\n",
                                  &info));
   EXPECT_FALSE(sockParseUnixLine("", &info));

   const std::pair<const char *, bool> releases[] = {
       {"4.9.0", false},  {"4.14", true}, {"4.14.0-1", true}, {"4.19.2", true},
       {"5.4.0", true},   {"10.1.0", true}, {"3.99", false},  {"", false},
       {"x.y", false},
   };
   for (const auto &r : releases) {
      EXPECT_EQ(r.second, sockKernelHasZeroCopy(r.first)) << r.first;
   }
}

TEST_F(PrivateNetwork, AbstractNamesBindConnectAndShowInTheTable)
{
   const char *listenName = "@vlkgreeter-recver:5";
   const char *localName = "@vlkgreeter-sender:5";
   int accepted = -1;
   std::thread server([&] { accepted = sockUnixAccept(SOCK_STREAM, listenName, 128); });
   for (int i = 0; i < 200 && !sockUnixFindByName(listenName); i++) {
      usleep(10000);
   }
   EXPECT_TRUE(sockUnixFindByName(listenName));
   EXPECT_FALSE(sockUnixFindByName("@vlkgreeter-recver:55"));
   const int client = sockUnixConnect(SOCK_STREAM, localName, listenName);
   server.join();
   ASSERT_GE(client, 0);
   ASSERT_GE(accepted, 0);
   // The accepted socket carries the listener's name until it closes.
   EXPECT_TRUE(sockUnixFindByName(listenName));
   EXPECT_TRUE(sockUnixFindByName(localName));

   sockaddr_un own;
   socklen_t ownLen = sizeof own;
   ASSERT_EQ(0, getsockname(client, reinterpret_cast<sockaddr *>(&own), &ownLen));
   EXPECT_EQ(strlen(localName) + 2, ownLen);
   EXPECT_EQ('\0', own.sun_path[0]);
   char *peer = sockPeerAddress(accepted);
   EXPECT_STREQ("vlkgreeter-sender:5", peer);
   free(peer);
   EXPECT_EQ(AF_UNIX, sockLocalFamily(client));
   char *path = sockUnixPath(client);
   EXPECT_STREQ(localName, path);
   free(path);
   EXPECT_GT(sockUnixInode(client), 0);
   EXPECT_NE(0, fcntl(client, F_GETFD) & FD_CLOEXEC);

   // A second launcher for the same display cannot bind the taken name.
   EXPECT_EQ(-1, sockUnixConnect(SOCK_STREAM, localName, listenName));
   close(client);
   close(accepted);
   EXPECT_FALSE(sockUnixFindByName(listenName));
   EXPECT_FALSE(sockUnixFindByName(localName));
}

TEST_F(PrivateNetwork, ABoundNameListensOnlyAfterListen)
{
   const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(fd, 0);
   sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   const char name[] = "vlkgreeter-recver:6";
   memcpy(address.sun_path + 1, name, sizeof name - 1);
   ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&address),
                     static_cast<socklen_t>(sizeof(sa_family_t) + sizeof name)));
   EXPECT_TRUE(sockUnixFindByName("@vlkgreeter-recver:6"));
   EXPECT_FALSE(sockUnixFindListening("@vlkgreeter-recver:6"));
   ASSERT_EQ(0, listen(fd, 1));
   EXPECT_TRUE(sockUnixFindListening("@vlkgreeter-recver:6"));
   EXPECT_FALSE(sockUnixFindListening("@vlkgreeter-recver:66"));
   close(fd);
   EXPECT_FALSE(sockUnixFindListening("@vlkgreeter-recver:6"));
}

// A self-signed certificate and key made by the openssl tool.
struct Identity {
   Identity()
   {
      cert = dir / "rui.crt";
      key = dir / "rui.key";
      const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                                  "/CN=vlkgreeter -keyout " + key + " -out " + cert +
                                  " 2>/dev/null";
      EXPECT_EQ(0, system(command.c_str()));
   }
   ScratchDir dir;
   std::string cert;
   std::string key;
};

TEST_F(PrivateNetwork, TlsCarriesFramesBetweenBothEnds)
{
   Identity id;
   int fds[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
   SockContainer *server = sockContainerNew();
   sockContainerSetFd(server, fds[0]);
   sockContainerSetCertFile(server, id.cert.c_str());
   sockContainerSetKeyFile(server, id.key.c_str());
   int accepted = -1;
   std::thread t([&] {
      accepted = sockSslAccept(server);
      if (accepted == 0) {
         SSL *ssl = sockContainerGetSsl(server);
         // One body in three records: the reader puts them together.
         const uint8_t head[] = {0x00, 0x0a, 4};
         sockWriteAll(ssl, head, sizeof head);
         sockWriteAll(ssl, "abc", 3);
         sockWriteAll(ssl, "defg", 4);
         sockWriteFramed(ssl, "", 0);
      }
   });
   SockContainer *client = sockContainerNew();
   sockContainerSetFd(client, fds[1]);
   const int connected = sockSslConnect(client);
   t.join();
   ASSERT_EQ(0, accepted);
   ASSERT_EQ(0, connected);
   EXPECT_NE(nullptr, strstr(sockContainerGetTls(client)->peerSubject, "CN=vlkgreeter"));
   std::vector<uint8_t> buf(SOCK_MAX_FRAME);
   uint8_t *p = buf.data();
   ASSERT_EQ(8, sockReadMsg(sockContainerGetSsl(client), &p));
   EXPECT_EQ(0, memcmp(buf.data(), "\x04" "abcdefg", 8));
   EXPECT_EQ(0, sockReadMsg(sockContainerGetSsl(client), &p));
   sockContainerFree(&server);
   EXPECT_EQ(nullptr, server);
   EXPECT_EQ(-1, sockReadMsg(sockContainerGetSsl(client), &p));
   sockContainerFree(&client);
   sockContainerFree(&client);
}

TEST_F(PrivateNetwork, OpensslClientsWithoutEncryptionOrAuthenticationOrBelowTls12Fail)
{
   Identity id;
   struct Case {
      const char *options;
      bool connects;
   };
   const Case cases[] = {
       {"-tls1_2", true},
       {"", true},
       {"-tls1_1", false},
       {"-tls1_2 -cipher aNULL", false},
       {"-tls1_2 -cipher eNULL", false},
   };
   for (const Case &c : cases) {
      const char *name = "@vlkgreeter-recver:100";
      std::atomic<int> rc{-2};
      std::thread server([&] {
         const int fd = sockUnixAccept(SOCK_STREAM, name, 128);
         SockContainer *container = sockContainerNew();
         sockContainerSetFd(container, fd);
         sockContainerSetCertFile(container, id.cert.c_str());
         sockContainerSetKeyFile(container, id.key.c_str());
         rc = fd >= 0 ? sockSslAccept(container) : -3;
         sockContainerFree(&container);
      });
      while (!sockUnixFindByName(name)) {
         usleep(10000);
      }
      const std::string sclient =
          "timeout 20 socat TCP-LISTEN:5555,bind=127.0.0.1,reuseaddr "
          "ABSTRACT-CONNECT:vlkgreeter-recver\\\\:100 & sleep 0.3; "
          "timeout 20 openssl s_client -connect 127.0.0.1:5555 " + std::string(c.options) +
          " </dev/null 2>&1";
      const std::string out = peerOutputTrimmed(sclient);
      if (rc.load() == -2) {
         // Nothing reached the server: let its accept return.
         const int fd = sockUnixConnect(SOCK_STREAM, "@vlkgreeter-unblock", name);
         if (fd >= 0) {
            close(fd);
         }
      }
      server.join();
      EXPECT_EQ(c.connects, rc == 0) << c.options << " server " << rc;
      EXPECT_EQ(c.connects, out.find("Cipher is (NONE)") == std::string::npos)
          << c.options << " s_client:\n"
          << out;
   }
}

} // namespace
