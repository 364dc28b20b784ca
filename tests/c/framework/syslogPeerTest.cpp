// The syslog writer against real peers on loopback: socat receives the datagrams, tshark decodes
// them as syslog.

#include "LogDefault.h"
#include "SocketWriter.h"
#include "eventually.h"
#include "logTestSupport.h"
#include "peerCommand.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeUdpPort()
{
   const int fd = socket(AF_INET, SOCK_DGRAM, 0);
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   // The zeroed address has port 0, so the kernel picks a free port here; getsockname then reads
   // back which one it was.
   bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
   socklen_t length = sizeof address;
   getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length);
   close(fd);
   return ntohs(address.sin_port);
}

// A peer program, stopped (and reaped) when the test ends.
class Peer {
 public:
   explicit Peer(const std::string &command)
   {
      pid_ = fork();
      if (pid_ == 0) {
         // With exec the shell turns into the peer itself, so pid_ is the peer's own process and
         // the SIGTERM from the destructor does not stop at a shell in between.
         execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char *>(nullptr));
         // Reached only when execl fails. _exit leaves the child without running the exit handlers
         // and flushing the buffers it inherited from the test process.
         _exit(127);
      }
   }
   ~Peer()
   {
      // After a failed fork pid_ is -1, and kill with -1 would signal every process the test may
      // signal.
      if (pid_ > 0) {
         kill(pid_, SIGTERM);
         waitpid(pid_, nullptr, 0);
      }
   }
   // A copy would signal and reap the same process a second time.
   Peer(const Peer &) = delete;
   Peer &operator=(const Peer &) = delete;

 private:
   pid_t pid_ = -1;
};

TEST(SyslogPeer, DatagramsCarryVersionOneAndPriorityOne)
{
   ScratchDir scratch;
   const uint16_t port = FreeUdpPort();
   const std::string received = scratch / "received";
   const std::string decoded = scratch / "decoded";
   const std::string p = std::to_string(port);
   Peer socat("socat -u UDP-RECV:" + p + ",bind=127.0.0.1 OPEN:" + received + ",creat,append");
   // The port is a random one, so -d has to tell tshark to decode it as syslog. -l flushes the
   // output after each packet, which lets the test read the file while the capture runs.
   Peer tshark("timeout 60 tshark -l -i lo -f 'udp port " + p + "' -d udp.port==" + p +
               ",syslog -V -c 100 > " + decoded + " 2> " + decoded + ".err");
   // Both peers must be ready before the first line is logged: a datagram sent to an unbound port
   // is lost, and tshark shows only what arrives after its capture began.
   ASSERT_TRUE(Eventually([&] {
      return peerOutput("ss -Hlun 'sport = :" + p + "'").find(p) != std::string::npos &&
             ReadText(decoded + ".err").find("Capture started") != std::string::npos;
   }));

   RCPtr<Logger> logger = LoggerManager::CreateLogger("syslog", "SysApp", true);
   logger->SetLevel(kLogVerbose);
   RCPtr<LogWriter> writer = logger->CreateWriter(kSocketWriter);
   ASSERT_TRUE(writer->SetSetting("remoteAddress", "127.0.0.1"));
   ASSERT_TRUE(writer->SetSetting("remotePort", p.c_str()));
   ASSERT_TRUE(writer->SetBatchMode(false));
   ASSERT_TRUE(logger->Start());
   LogDefault("void Peer::Error()", kLogError, "an error line");
   LogDefault("void Peer::Verbose()", kLogVerbose, "a verbose line");
   // The two peers write their files independently, so the last line has to show up in both before
   // either is examined.
   ASSERT_TRUE(Eventually([&] {
      return ReadText(received).find("a verbose line") != std::string::npos &&
             ReadText(decoded).find("a verbose line") != std::string::npos;
   })) << ReadText(received)
       << "\n---\n"
       << ReadText(decoded);
   const std::string text = ReadText(received);
   // The buffer is zeroed and one byte longer than the length passed, so the name ends in a null
   // even when gethostname cuts it.
   char host[66] = {};
   gethostname(host, 65);
   const std::string header = std::string(" ") + host + " SysApp - - ";
   for (const char *line : {"an error line\n", "a verbose line\n"}) {
      const size_t at = text.find(line);
      ASSERT_NE(std::string::npos, at);
      // The datagrams are appended to one file, so the search runs backwards from the line to the
      // nearest header; a forward search would find the first message's header for both lines.
      const size_t start = text.rfind("<1>1 ", at);
      ASSERT_NE(std::string::npos, start) << text;
      // "<1>1 YYYY-MM-DDTHH:MM:SS.mmmZ"
      EXPECT_EQ('T', text[start + 15]);
      // "<1>1 " fills offsets 0 to 4 and the date 5 to 14, which puts T at 15. The 12 characters
      // of the time fill 16 to 27, Z is at 28, and the host part starts at 29.
      EXPECT_EQ('Z', text[start + 28]);
      EXPECT_EQ(header + line, text.substr(start + 29, at + strlen(line) - start - 29));
   }
   const std::string frames = ReadText(decoded);
   // A syslog priority is facility * 8 + severity, so 1 means facility 0 (kernel) and severity 1
   // (alert).
   EXPECT_NE(std::string::npos, frames.find("Level: ALERT")) << frames;
   EXPECT_NE(std::string::npos, frames.find("Facility: KERN"));
   EXPECT_NE(std::string::npos, frames.find("Syslog version: 1"));
   EXPECT_NE(std::string::npos, frames.find("Syslog app name: SysApp"));
}

} // namespace
