// The server handshake and client messages against RFB clients that are not ours: a python RFB
// client of the test tree (versions 3.3, 3.7, 3.8, VNC authentication, malformed messages),
// libvncclient, vncsnapshot and TigerVNC's vncviewer; and the project's own client decoder.
// Every client reaches the display host through a loopback TCP socket that the host hands to
// the socket transport.

#include "displayHost.h"
#include "logCapture.h"
#include "peerCommand.h"
#include "peerProcess.h"
#include "vncDecodeHarness.h"
#include "xvfbServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const std::string kPeer = std::string("/usr/bin/python3 ") + VLK_SOURCE_DIR +
                          "/tests/lib/vncConnectionManager/rfbPeer.py";

std::string Sha256Hex(const void *data, size_t len)
{
   unsigned char md[SHA256_DIGEST_LENGTH];
   SHA256(static_cast<const unsigned char *>(data), len, md);
   char hex[2 * SHA256_DIGEST_LENGTH + 1];
   for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
      // Writes two digits and a terminator that the next round overwrites; the last one ends the
      // string, hence the array of 2 * 32 + 1 = 65 characters.
      snprintf(hex + 2 * i, 3, "%02x", md[i]);
   }
   return hex;
}

// Hashes the fake screen as it is at the time of the call, four bytes per pixel. Take it after
// painting, or it describes the old frame.
std::string FrameDigest(size_t screen = 0)
{
   const auto &px = FakeScreenState::get().pixels[screen];
   return Sha256Hex(px.data(), px.size() * 4);
}

bool Contains(const std::string &text, const std::string &needle)
{
   return text.find(needle) != std::string::npos;
}

// Runs the python peer with args against a fresh host; returns its JSON line.
struct PeerRun {
   std::string json;
   std::string log;
   size_t destroyRequests = 0;
};

// The log capture comes first so that it also sees what the host logs while starting. The host is
// gone when this returns, so all that the tests need is copied into the result.
PeerRun RunPeer(const std::string &args, const HostConfig &config = HostConfig())
{
   LogCapture log;
   DisplayHost host(config);
   int port = host.listen(true);
   PeerProcess peer(kPeer + " " + std::to_string(port) + " " + args + " 2>&1");
   // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
   EXPECT_TRUE(host.pumpUntil([&] { return peer.finished(); }, 30000));
   // The client has exited by now. Pumping a little longer lets the host deal with the closed
   // connection before its events are counted.
   host.pump(50);
   return {peer.lastLine(), log.lines(), host.countEvents(VNC_CMGR_EVENT_DESTROY_REQUESTED)};
}

struct HandshakeCase {
   const char *name;
   const char *version;
   const char *password; // configured and given, or null
   const char *offered;
   const char *result; // the JSON fragment of the security result, or "" for none
};

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, VersionSecurityAndServerInit)
{
   const HandshakeCase &c = GetParam();
   HostConfig config;
   std::string args = std::string("--version ") + c.version;
   if (c.password != nullptr) {
      config.setPassword(c.password);
      args += std::string(" --password ") + c.password;
   }
   PeerRun run = RunPeer(args + " --updates 1", config);
   // The server announces 3.8 whatever version the client then answers with.
   EXPECT_TRUE(Contains(run.json, "\"serverVersion\": \"RFB 003.008\\n\"")) << run.json;
   EXPECT_TRUE(Contains(run.json, std::string("\"offered\": ") + c.offered)) << run.json;
   // RFB 3.3 and 3.7 send no security result when there is no authentication, while 3.8 sends one
   // in every case. An empty expectation therefore checks that the field is absent.
   if (*c.result != '\0') {
      EXPECT_TRUE(Contains(run.json, c.result)) << run.json;
   } else {
      EXPECT_FALSE(Contains(run.json, "securityResult")) << run.json;
   }
   EXPECT_TRUE(Contains(run.json, "\"init\": {\"width\": 64, \"height\": 48, \"bpp\": 32, "
                                  "\"depth\": 24, \"bigEndian\": 0, \"trueColour\": 1, "
                                  "\"shifts\": [16, 8, 0], \"name\": \"test desktop\"}"))
       << run.json;
   EXPECT_TRUE(Contains(run.json, "\"digest\": \"" + FrameDigest() + "\"")) << run.json;
   EXPECT_FALSE(Contains(run.log, "VNC Error")) << run.log;
}

// Type 1 is no authentication and type 2 is VNC authentication, so the offer depends on the
// password alone, not on the version. "s3cr3t!x" has eight characters, the most that VNC
// authentication uses.
INSTANTIATE_TEST_SUITE_P(
    Versions, HandshakeTest,
    ::testing::Values(HandshakeCase{"v33", "3.3", nullptr, "[1]", ""},
                      HandshakeCase{"v37", "3.7", nullptr, "[1]", ""},
                      HandshakeCase{"v38", "3.8", nullptr, "[1]", "\"securityResult\": 0"},
                      HandshakeCase{"v33auth", "3.3", "secret", "[2]", "\"securityResult\": 0"},
                      HandshakeCase{"v37auth", "3.7", "s3cr3t!x", "[2]", "\"securityResult\": 0"},
                      HandshakeCase{"v38auth", "3.8", "pw", "[2]", "\"securityResult\": 0"}),
    [](const ::testing::TestParamInfo<HandshakeCase> &p) { return p.param.name; });

TEST(HandshakeFailureTest, WrongPasswordEndsWith213AndNothingMore)
{
   HostConfig config;
   config.setPassword("right");
   PeerRun run = RunPeer("--version 3.8 --password wrong --updates 1", config);
   EXPECT_TRUE(Contains(run.json, "\"closed\": \"auth\"")) << run.json;
   EXPECT_TRUE(Contains(run.log, "VNC Error 213: Authentication failed")) << run.log;
   EXPECT_GE(run.destroyRequests, 1u);
}

// No password is configured, so only type 1 is offered, and the client answers with type 2 all the
// same.
TEST(HandshakeFailureTest, WrongSecurityTypeEndsWith209)
{
   PeerRun run = RunPeer("--version 3.8 --security 2 --updates 1");
   EXPECT_TRUE(Contains(run.json, "\"closed\"")) << run.json;
   EXPECT_TRUE(Contains(run.log, "VNC Error 209")) << run.log;
}

struct MalformedCase {
   const char *name;
   const char *bytes; // hex, sent after the server init
   int code;
};

class MalformedMessageTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedMessageTest, EndsTheConnectionWithItsCode)
{
   const MalformedCase &c = GetParam();
   PeerRun run = RunPeer(std::string("--send ") + c.bytes);
   EXPECT_TRUE(Contains(run.json, "\"closed\": \"after-send\"")) << run.json;
   // The colon after the number makes the whole code match, not just its first digits.
   EXPECT_TRUE(Contains(run.log, "VNC Error " + std::to_string(c.code) + ":")) << run.log;
   EXPECT_GE(run.destroyRequests, 1u);
}

std::string Repeat(const std::string &s, int n)
{
   std::string out;
   for (int i = 0; i < n; i++) {
      out += s;
   }
   return out;
}

// The length field has to agree with the content, so that the number of monitors is what gets
// refused: 6 + 17 * 20 = 346 = 0x015a. The string is a global because the test case keeps only a
// pointer to its characters.
const std::string kMultimon17 =
    "7f0a015a0011" + Repeat("0000000000000000000000100000001000000000", 17);
// One record, so the length is 6 + 20 = 26 = 0x001a.
const std::string kMultimonZero =
    "7f0a001a0001" + std::string("0000000000000000000000000000001000000000");

// Limits are exceeded by one: 0x0401 is 1025 encodings and 0x00100001 is 1 MiB plus one byte.
// Neither message carries the data it announces, so the server has to refuse on the header alone,
// without waiting for the rest.
INSTANTIATE_TEST_SUITE_P(
    Messages, MalformedMessageTest,
    ::testing::Values(MalformedCase{"unknownType", "09", 191},
                      MalformedCase{"tooManyEncodings", "02000401", 192},
                      MalformedCase{"cutTextTooLarge", "0600000000100001", 193},
                      MalformedCase{"pixelFormat8bpp", "0000000008080001000700070003000000000000",
                                    188},
                      MalformedCase{"vendorBelowMinimum", "7f030004", 207},
                      MalformedCase{"vendorUnknownSubType",
                                    "7f1a0008"
                                    "00000000",
                                    191},
                      MalformedCase{"vendorGap",
                                    "7f070008"
                                    "00000000",
                                    191},
                      MalformedCase{"resolutionZero", "7f05000800000010", 189},
                      MalformedCase{"multimonSeventeen", kMultimon17.c_str(), 189},
                      MalformedCase{"multimonZeroSize", kMultimonZero.c_str(), 189},
                      MalformedCase{"windowRequestUnsupported",
                                    "7f190018000000000000000100000000000000000000000000", 191}),
    [](const ::testing::TestParamInfo<MalformedCase> &p) { return p.param.name; });

TEST(ClientMessageLimitsTest, OneEncodingTooManyEnds192)
{
   PeerRun run = RunPeer("--many-encodings 1025 --send 03");
   EXPECT_TRUE(Contains(run.log, "VNC Error 192:")) << run.log;
}

TEST(ClientMessageLimitsTest, LimitsThemselvesAreAccepted)
{
   // 1024 encodings and a cut text of exactly 1 MiB are read whole; the client then asks for an
   // update and gets one.
   PeerRun run = RunPeer("--many-encodings 1024 --cut 1048576 --updates 1");
   EXPECT_FALSE(Contains(run.log, "VNC Error")) << run.log;
   EXPECT_TRUE(Contains(run.json, "\"digest\": \"" + FrameDigest() + "\"")) << run.json;
}

// A file holding the digest the client waits for, written once the test knows the frame.
class DigestFile {
 public:
   // If mkdtemp() fails, dir_ stays empty.
   DigestFile()
   {
      char dir[] = "/tmp/vlkDigestXXXXXX";
      if (mkdtemp(dir) != nullptr) {
         dir_ = dir;
      }
   }
   // The file goes first, as rmdir() removes only empty directories. If no digest was ever
   // written, unlink() just fails.
   ~DigestFile()
   {
      unlink(path().c_str());
      rmdir(dir_.c_str());
   }
   // A copy would delete the directory while the other object still uses it.
   DigestFile(const DigestFile &) = delete;
   DigestFile &operator=(const DigestFile &) = delete;
   std::string path() const { return dir_ + "/digest"; }
   // The temporary stream is closed at the end of the statement, so the digest has left the
   // stream's buffer when this returns.
   void write(const std::string &digest) const { std::ofstream(path()) << digest << "\n"; }

 private:
   std::string dir_;
};

TEST(UpdatePumpTest, DamageReachesTheClientExactly)
{
   LogCapture log;
   DisplayHost host;
   int port = host.listen(true);
   DigestFile digest;
   PeerProcess peer(kPeer + " " + std::to_string(port) + " --updates 50 --until-digest " +
                    digest.path());
   // Waits for the first update, so that the painting below reaches the client as later damage and
   // not as part of the initial frame. A client that exits early ends the wait too, instead of
   // using up the whole timeout.
   ASSERT_TRUE(host.pumpUntil(
      [&] { return Contains(peer.output(), "\"update\": 1") || peer.finished(); }, 20000));
   // Two areas that do not touch, one of them a single pixel in the corner. The digest matches
   // only if both arrive.
   FakeScreenState::get().paint(0, {10, 12, 40, 30}, 0x00ff8000);
   FakeScreenState::get().paint(0, {0, 0, 1, 1}, 0x00ff8000);
   digest.write(FrameDigest()); // before the poll loop runs: no update can precede it
   ASSERT_TRUE(host.pumpUntil([&] { return peer.finished(); }, 20000)) << peer.output();
   std::string json = peer.lastLine();
   EXPECT_TRUE(Contains(json, "\"matched\": true")) << json << log.lines();
   EXPECT_TRUE(Contains(json, "\"digest\": \"" + FrameDigest() + "\"")) << json;
}

TEST(UpdatePumpTest, DesktopSizeChangeIsAnUpdateOfItsOwn)
{
   DisplayHost host;
   int port = host.listen(true);
   DigestFile digest;
   PeerProcess peer(kPeer + " " + std::to_string(port) + " --updates 50 --until-digest " +
                    digest.path());
   ASSERT_TRUE(host.pumpUntil(
      [&] { return Contains(peer.output(), "\"update\": 1") || peer.finished(); }, 20000));
   FakeScreenState &fake = FakeScreenState::get();
   // Bounds, pixels and digest are all changed before the notification, so the host never sees a
   // new size with the old pixels. The buffer must hold right * bottom = 80 * 40 = 3200 pixels.
   fake.screens[0].right = 80;
   fake.screens[0].bottom = 40;
   fake.pixels[0].assign(80 * 40, 0x00123456);
   digest.write(FrameDigest());
   fake.notify(VNC_SERVEROS_TOPOLOGY_CHANGED);
   ASSERT_TRUE(host.pumpUntil([&] { return peer.finished(); }, 20000));
   std::string json = peer.lastLine();
   EXPECT_TRUE(Contains(json, "\"matched\": true")) << json;
   EXPECT_TRUE(Contains(json, "\"size\": [80, 40]")) << json;
   // -223 is the DesktopSize pseudo-encoding, and it must have been received exactly once.
   EXPECT_TRUE(Contains(json, "\"-223\": 1")) << json;
}

TEST(UpdatePumpTest, ClientWithoutAnySizeEncodingEndsWith194)
{
   LogCapture log;
   DisplayHost host;
   int port = host.listen(true);
   // The client lists raw (0) as its sole encoding. It gets its first frame normally, but there is
   // no message that could tell it about the new width of 70.
   PeerProcess peer(kPeer + " " + std::to_string(port) + " --updates 3 --encodings 0");
   ASSERT_TRUE(host.pumpUntil(
       [&] { return Contains(peer.output(), "\"update\": 1") || peer.finished(); }, 20000));
   FakeScreenState &fake = FakeScreenState::get();
   fake.screens[0].right = 70;
   fake.pixels[0].assign(70 * 48, 0);
   fake.notify(VNC_SERVEROS_TOPOLOGY_CHANGED);
   ASSERT_TRUE(host.pumpUntil([&] { return peer.finished(); }, 20000));
   EXPECT_TRUE(Contains(log.lines(), "VNC Error 194")) << log.lines();
}

// ---- libvncclient, vncsnapshot, vncviewer ----

TEST(StockClientTest, LibVncClientFramebufferEqualsTheServedFrame)
{
   HostConfig config;
   config.setPassword("stock");
   DisplayHost host(config);
   int port = host.listen(true);
   char dir[] = "/tmp/vlkRfbDumpXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string out = std::string(dir) + "/fb.raw";
   PeerProcess peer(std::string(RFB_DUMP_PATH) + " 127.0.0.1 " + std::to_string(port) + " stock " +
                    out);
   ASSERT_TRUE(host.pumpUntil([&] { return peer.finished(); }, 30000));
   EXPECT_EQ(peer.status(), 0) << peer.output();
   std::ifstream in(out, std::ios::binary);
   // The extra parentheses around the first iterator keep this from being parsed as the
   // declaration of a function.
   std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   // The client dumps its framebuffer as raw pixels, so its hash can be compared directly with
   // that of the served frame.
   EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), FrameDigest()) << peer.output();
   unlink(out.c_str());
   rmdir(dir);
}

TEST(StockClientTest, LibVncClientWithWrongPasswordIsRefused)
{
   HostConfig config;
   config.setPassword("stock");
   LogCapture log;
   DisplayHost host(config);
   int port = host.listen(true);
   PeerProcess peer(std::string(RFB_DUMP_PATH) + " 127.0.0.1 " + std::to_string(port) +
                    " other /dev/null");
   ASSERT_TRUE(host.pumpUntil([&] { return peer.finished(); }, 30000));
   // The refusal has to show on both sides: a failing exit status in the client and error 213 in
   // the host's log.
   EXPECT_NE(peer.status(), 0);
   EXPECT_TRUE(Contains(log.lines(), "VNC Error 213")) << log.lines();
}

// A vncpasswd file for password, in dir.
std::string PasswordFile(const std::string &dir, const std::string &password)
{
   std::string path = dir + "/passwd";
   peerOutput("printf '%s\\n' " + shellQuote(password) + " | /usr/bin/vncpasswd -f > " +
              shellQuote(path));
   return path;
}

TEST(StockClientTest, VncSnapshotAuthenticatesAndGrabsTheFrame)
{
   if (access("/usr/bin/vncsnapshot", X_OK) != 0) {
      GTEST_SKIP() << "vncsnapshot is not installed";
   }
   HostConfig config;
   config.setPassword("snap");
   DisplayHost host(config);
   int port = host.listen(true);
   char dir[] = "/tmp/vlkSnapXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string passwd = PasswordFile(dir, "snap");
   std::string jpeg = std::string(dir) + "/shot.jpg";
   // vncsnapshot takes a display number: port = 5900 + display.
   std::string command = "/usr/bin/vncsnapshot -quiet -passwd " + passwd +
                         " -encodings raw 127.0.0.1::" + std::to_string(port) + " " + jpeg +
                         " 2>&1";
   PeerProcess peer(command);
   ASSERT_TRUE(host.pumpUntil([&] { return peer.finished(); }, 30000));
   EXPECT_EQ(peer.status(), 0) << peer.output();
   // Checks only that a picture was written: more than 100 bytes, starting with the JPEG marker ff
   // d8. JPEG is lossy, so the pixels cannot be compared by digest. The doubled backslashes leave
   // \xff for python to interpret.
   std::string info =
       peerOutput("/usr/bin/python3 -c \"import sys; d=open(sys.argv[1],'rb').read(); "
                  "print(len(d) > 100 and d[:2] == b'\\xff\\xd8')\" " +
                  jpeg);
   EXPECT_EQ(info, "True\n") << peer.output();
   peerOutput("rm -rf " + shellQuote(dir));
}

TEST(StockClientTest, TigerVncViewerCompletesAuthenticationAndReceivesFrames)
{
   if (access("/usr/bin/xtigervncviewer", X_OK) != 0 && access("/usr/bin/vncviewer", X_OK) != 0) {
      GTEST_SKIP() << "vncviewer is not installed";
   }
   XvfbServer x;
   if (x.display().empty()) {
      GTEST_SKIP() << "Xvfb cannot start";
   }
   HostConfig config;
   config.setPassword("tiger");
   DisplayHost host(config);
   int port = host.listen(true);
   char dir[] = "/tmp/vlkTigerXXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string passwd = PasswordFile(dir, "tiger");
   // HOME points into the temporary directory, which keeps the user's viewer settings out of the
   // test and the viewer's own files out of the user's home.
   std::string command =
       "DISPLAY=" + x.display() + " HOME=" + dir + " /usr/bin/vncviewer -passwd " + passwd +
       " -PreferredEncoding raw -AutoSelect=0 127.0.0.1::" + std::to_string(port) + " 2>&1";
   PeerProcess viewer(command);
   uint64_t cnx = 0;
   // The viewer does not exit by itself, so the wait is for the frame count of its connection. If
   // the viewer ends before a connection can be queried, the wait ends as well and framed is still
   // true, which is why the check that the viewer is running has to follow.
   bool framed = host.pumpUntil(
       [&] {
          cnx = host.lastAccepted();
          VNCCMgrConnectionInfo info;
          if (cnx == 0 || !VNCConnectionManager_GetConnectionInfo(cnx, &info)) {
             return viewer.finished();
          }
          uint64_t frames;
          // Copied with memcpy because a byte offset into the status block need not be aligned for
          // a uint64_t.
          memcpy(&frames, info.encoderStatus + 72, sizeof frames);
          return frames >= 1;
       },
       30000);
   EXPECT_TRUE(framed) << viewer.output();
   EXPECT_FALSE(viewer.finished()) << viewer.output();
   EXPECT_EQ(host.countEvents(VNC_CMGR_EVENT_DESTROY_REQUESTED), 0u);
   peerOutput("rm -rf " + shellQuote(dir));
}

// ---- The project's client decoder ----

TEST(OwnDecoderTest, HandshakeWithPasswordServerInitAndFrame)
{
   LogCapture log;
   HostConfig config;
   config.setPassword("ours");
   DisplayHost host(config);
   int port = host.listen(true);
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_GE(fd, 0);
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(static_cast<uint16_t>(port));
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
   vnctest::DecoderHarness client;
   // The decoder sends its replies through this descriptor, so it is set before start(). Incoming
   // data takes the other way: serve() reads the socket and feeds the decoder.
   client.sendFd = fd;
   client.start("ours");
   auto serve = [&] {
      uint8_t buf[65536];
      // Host and client share this thread. A blocking recv() would wait for bytes that the host
      // can send only after it returns, so an empty socket just means trying again on the next
      // round.
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
         client.feed(std::vector<uint8_t>(buf, buf + n));
      }
   };
   bool got = host.pumpUntil(
       [&] {
          serve();
          return !client.rects.empty() && client.framebuffer != nullptr;
       },
       20000);
   ASSERT_TRUE(got) << client.status() << log.lines();
   EXPECT_EQ(client.status(), 186);
   // The fixed part of the server init is 24 bytes: width and height 4, pixel format 16, name
   // length 4. The name follows it.
   ASSERT_GE(client.serverInitBytes.size(), 24u);
   EXPECT_EQ(client.fbWidth, 64u);
   EXPECT_EQ(client.fbHeight, 48u);
   // The first rect need not complete the frame, so this waits for the bottom right pixel, index
   // 47 * 64 + 63 = 3071 of 3072. The result is ignored, as the comparison below reports what is
   // wrong.
   host.pumpUntil(
       [&] {
          serve();
          return client.pixel(63, 47) ==
                 (FakeScreenState::get().pixels[0][47 * 64 + 63] & 0xffffff);
       },
       5000);
   // Samples 7 rows by 13 columns, 91 pixels. Only the client's value is masked to 24 bits, so the
   // fake screen's pixels must have a zero top byte.
   for (uint32_t y = 0; y < 48; y += 7) {
      for (uint32_t x = 0; x < 64; x += 5) {
         EXPECT_EQ(client.pixel(x, y) & 0xffffff, FakeScreenState::get().pixels[0][y * 64 + x])
             << x << "," << y;
      }
   }
   close(fd);
}

} // namespace
