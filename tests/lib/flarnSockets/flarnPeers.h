// Real peers of the Flarn server tests: a python3-websockets client run in a thread while the
// test thread pumps the poll loop, and curl for the refusals.
#pragma once

#include "flarnTestHost.h"
#include "peerCommand.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace flarntest {

/*
 * argv: URL, CA file ("-": plain ws), subprotocols (comma-separated), hold seconds, then header
 * name/value pairs. Prints "status 101", the subprotocol and every answer header as
 * "hdr <name>: <value>", holds the connection open, then "closed"; or "refused <reason>".
 */
inline constexpr char kPyUpgrade[] = R"(
import asyncio, ssl, sys, websockets
async def main():
    url, ca, protos, hold = sys.argv[1], sys.argv[2], sys.argv[3].split(','), float(sys.argv[4])
    hdrs = list(zip(sys.argv[5::2], sys.argv[6::2]))
    opts = dict(subprotocols=protos, extra_headers=hdrs, ping_interval=None, open_timeout=10,
                close_timeout=2)
    if ca != '-':
        opts['ssl'] = ssl.create_default_context(cafile=ca)
    try:
        ws = await websockets.connect(url, **opts)
    except Exception as e:
        print('refused', type(e).__name__, getattr(e, 'status_code', ''), flush=True)
        return
    print('status 101', flush=True)
    print('protocol', ws.subprotocol, flush=True)
    for k, v in ws.response_headers.raw_items():
        print('hdr %s: %s' % (k, v), flush=True)
    await asyncio.sleep(hold)
    await ws.close()
    print('closed', flush=True)
asyncio.run(main())
)";

// Runs command in a thread while the host pumps; answers its output. during (when given) is
// asked after each pass until it returns true.
inline std::string RunPumping(TestHost &host, const std::string &command, int maxMs = 30000,
                              const std::function<bool()> &during = nullptr)
{
   std::atomic<bool> done{false};
   std::string out;
   std::thread t([&] {
      out = peerOutput(command);
      done = true;
   });
   bool asking = static_cast<bool>(during);
   host.PumpUntil(
       [&] {
          asking = asking && !during();
          return done.load();
       },
       maxMs);
   t.join();
   return out;
}

// The python3-websockets client against the host: path with query, offered subprotocols.
inline std::string PyUpgrade(TestHost &host, bool tls, const std::string &pathAndQuery,
                             const std::string &protocols, double holdSec = 0,
                             const std::vector<std::pair<std::string, std::string>> &headers = {},
                             const std::function<bool()> &during = nullptr)
{
   std::string url = std::string(tls ? "wss://localhost:" : "ws://127.0.0.1:") +
                     std::to_string(host.Port()) + pathAndQuery;
   std::string cmd = "/usr/bin/timeout 30 /usr/bin/python3 -c " + shellQuote(kPyUpgrade) + " " +
                     shellQuote(url) + " " + shellQuote(tls ? host.CertFile() : "-") + " " +
                     shellQuote(protocols) + " " + std::to_string(holdSec);
   for (const auto &h : headers) {
      cmd += " " + shellQuote(h.first) + " " + shellQuote(h.second);
   }
   return RunPumping(host, cmd + " 2>&1", 30000, during);
}

// The value of answer header name (as printed by kPyUpgrade), or "" when absent.
inline std::string AnswerHeader(const std::string &out, const std::string &name)
{
   const std::string key = "hdr " + name + ": ";
   size_t at = out.find(key);
   if (at == std::string::npos) {
      return "";
   }
   at += key.size();
   return out.substr(at, out.find('\n', at) - at);
}

} // namespace flarntest
