// The loopback WebSocket's placeholder for a loopback WebSocket of its own: it logs its error and
// ends the program.

#include "http2/AsyncWebSocket.h"

#include "logOutputs.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdio>

namespace {

void toStderr(int32_t, const char *line)
{
   fputs(line, stderr);
}

TEST(AsyncWebSocketDeathTest, CreateLoopbackWebSocketLogsAndEndsTheProgram)
{
   EXPECT_DEATH(
       {
          Log_AddOutput(Log_NewCustomOutput("stderr", toStderr, VLK_LOG_INFO));
          auto ws =
              boost::make_shared<http2::AsyncWebSocket>("vauth", "sub", false, nullptr, nullptr);
          ws->CreateLoopbackWebSocket();
       },
       "AsyncWebSocket->CreateLoopbackWebSocket: CreateLoopbackWebSocket not implemented\\..*"
       "PANIC: NOT_REACHED lib/flarnProxy/http2/AsyncWebSocket:[0-9]+");
}

} // namespace
