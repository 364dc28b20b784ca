#include "proxyCommandLine.h"

#include "agentLog.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <getopt.h>
#include <netinet/in.h>

namespace {

constexpr int32_t kDefaultPort = 22443;
constexpr long kLargestPort = 65535;

bool isAddressText(const char *text)
{
   unsigned char scratch[sizeof(struct in6_addr)];
   return inet_pton(AF_INET, text, scratch) == 1 || inet_pton(AF_INET6, text, scratch) == 1;
}

} // namespace

const char kProxyOptions[] = "r:w:s:p:C:c:P:k:K:i";
const char kProxyUsage[] =
    "usage: flarnProxy [-r FD] [-w FD] [-s ADDRESS] [-p PORT] [-C CIPHERS] [-c GROUPS]\n"
    "                  [-P PROTOCOLS] [-k NAME] [-K NAME] [-i]\n"
    "  -r FD         read end of the parent pipe (default 0)\n"
    "  -w FD         write end of the parent pipe (default 0)\n"
    "  -s ADDRESS    the display servers' IP address, handed to the UDP relay\n"
    "                (default 127.0.0.1, ::1 with -i)\n"
    "  -p PORT       public TCP port and the UDP relay's port (default 22443)\n"
    "  -C CIPHERS    TLS cipher list\n"
    "  -c GROUPS     TLS groups (curves) list\n"
    "  -P PROTOCOLS  colon-separated TLS protocol names\n"
    "  -k NAME       key-ring name of the certificate\n"
    "  -K NAME       key-ring name of the private key\n"
    "  -i            IPv6: listen on :: instead of 0.0.0.0\n"
    "  --help        print this text and exit\n";
const char kProxyUnknownOption[] = "ParseCommandLineOption: Unknown option\n";

int32_t ProxyPort(const ProxyCommandLine &line)
{
   return line.port < 1 ? kDefaultPort : line.port;
}

bool ParseCommandLineOption(int argc, char **argv, ProxyCommandLine &line)
{
   static const char *const op = "ParseCommandLineOption";
   LogDebug("%s: Starting to parse the command line options.\n", op);
   bool valid = true;
   optind = 0;
   int option;
   while ((option = getopt(argc, argv, kProxyOptions)) != -1) {
      switch (option) {
      case 'r':
         line.readFd = static_cast<int32_t>(strtol(optarg, nullptr, 10));
         break;
      case 'w':
         line.writeFd = static_cast<int32_t>(strtol(optarg, nullptr, 10));
         break;
      case 's':
         if (!isAddressText(optarg)) {
            LogError("%s: The server address '%s' is not an IP address.\n", op, optarg);
            valid = false;
         }
         line.address = optarg;
         break;
      case 'p': {
         const long port = strtol(optarg, nullptr, 10);
         if (port > kLargestPort) {
            LogError("%s: The port %s is above %ld.\n", op, optarg, kLargestPort);
            valid = false;
         }
         line.port = port < 1 || port > kLargestPort ? 0 : static_cast<int32_t>(port);
         break;
      }
      case 'C':
         line.cipherList = optarg;
         break;
      case 'c':
         line.curves = optarg;
         break;
      case 'P':
         line.protocols = optarg;
         break;
      case 'k':
         line.certificateKeyName = optarg;
         break;
      case 'K':
         line.privateKeyKeyName = optarg;
         break;
      case 'i':
         line.ipv6 = true;
         break;
      default:
         LogError("%s: Unknown option\n", op);
         break;
      }
   }
   return valid;
}
