// The proxy's command line, options "r:w:s:p:C:c:P:k:K:i":
//   -r FD     read end of the parent pipe          -w FD     its write end
//   -s ADDR   display servers' address for the relay (an IPv4 or IPv6 address text)
//   -p PORT   public TCP port and relay UDP port (below 1: 22443; above 65535 refused)
//   -C LIST   TLS cipher list                      -c LIST   TLS groups (curves)
//   -P LIST   colon-separated TLS protocols        -k NAME   key-ring name of the certificate
//   -K NAME   key-ring name of the private key     -i        IPv6
// Numbers are read with base-10 strtol (text that is not a number reads as 0). An unknown
// option, or one without its argument, is logged and skipped; main refuses such a command line
// before it starts anything (kProxyUsage, CommandLine_Check).
#pragma once

#include <cstdint>
#include <string>

struct ProxyCommandLine {
   int32_t readFd = 0;
   int32_t writeFd = 0;
   std::string address;
   std::string user = "vlkflarn";
   int32_t port = 0;
   std::string cipherList;
   std::string curves;
   std::string protocols;
   std::string certificateKeyName;
   std::string privateKeyKeyName;
   bool ipv6 = false;
};

// The option string, the usage text with one line per option, and the line main writes for an
// unknown option.
extern const char kProxyOptions[];
extern const char kProxyUsage[];
extern const char kProxyUnknownOption[];

// The public port of a parsed -p value: 22443 for values below 1.
int32_t ProxyPort(const ProxyCommandLine &line);

// Parses argv into line; false, with an error line, for an -s value that is not an IP address
// or a -p value above 65535 (the program then stops). Restarts getopt's scan.
bool ParseCommandLineOption(int argc, char **argv, ProxyCommandLine &line);
