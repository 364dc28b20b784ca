// Parsing a WebSocket upgrade head as the public port receives it: the proxy's RequestParser
// (FeedRequestHead, byte by byte into an http2::Request) beside Boost.Beast's
// http::request_parser<empty_body> on the same bytes, both making a fresh request each time.
// Compare time per head: Ours / Beast, goal 1.5 or less.

#include "http2/Request.h"

#include <benchmark/benchmark.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <string>

namespace {

const std::string kUpgradeHead =
    "GET /d/0123abcd-4567-89ef/?vauth=Zk3dQm9xLp2sVb7nRt4wYc8e&session=Hq8sLm2Pz HTTP/1.1\r\n"
    "Host: desktop.example.test:22443\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/115.0\r\n"
    "Upgrade: websocket\r\n"
    "Connection: keep-alive, Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Protocol: binary, flarn-v2\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Origin: https://desktop.example.test\r\n"
    "X-VLK-Flarn-E2E-Req: mptVersion=2;deferredAcks=1\r\n"
    "X-VLK-Flarn-Hop-Req: bwe=1\r\n"
    "X-VLK-Flarn-UDP-E2E-Req: udpv2=1\r\n"
    "X-VLK-Flarn-E2E-conn-info: userMode=native,brokerConn=tcp,primaryConn=tcp\r\n"
    "Cookie: theme=dark; session=Hq8sLm2Pz\r\n"
    "\r\n";

void BM_Ours(benchmark::State &state)
{
   for (auto _ : state) {
      http2::Request request;
      http2::RequestParser parser;
      benchmark::DoNotOptimize(
          http2::FeedRequestHead(parser, request, kUpgradeHead.data(), kUpgradeHead.size()));
      benchmark::DoNotOptimize(request.headers.data());
   }
   state.SetBytesProcessed(state.iterations() * int64_t(kUpgradeHead.size()));
}

void BM_Beast(benchmark::State &state)
{
   namespace http = boost::beast::http;
   for (auto _ : state) {
      http::request_parser<http::empty_body> parser;
      boost::beast::error_code error;
      parser.put(boost::asio::buffer(kUpgradeHead), error);
      benchmark::DoNotOptimize(parser.is_done());
      benchmark::DoNotOptimize(parser.get().target().data());
   }
   state.SetBytesProcessed(state.iterations() * int64_t(kUpgradeHead.size()));
}

BENCHMARK(BM_Ours);
BENCHMARK(BM_Beast);

} // namespace
