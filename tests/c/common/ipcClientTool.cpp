// Connects to the IPC test server as a separate process (so that tests can run it as another
// user or feed its standard input), sends one data message and ends the link. Every log line
// goes to standard error. Exit status 0 when the connection and the send succeeded.
//
//   ipcClientTool <client name> [<magic>]

#include "ipcClient.h"

#include "log.h"
#include "logOutputs.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

void ToStderr(int32_t, const char *line)
{
   fputs(line, stderr);
}

} // namespace

int main(int argc, char **argv)
{
   if (argc < 2) {
      fprintf(stderr, "usage: %s <client name> [<magic>]\n", argv[0]);
      return 2;
   }
   Log_SetLogLevel(0, VLK_LOG_MAX_LEVEL);
   Log_InitWithCustomInt(nullptr, ToStderr, VLK_LOG_MAX_LEVEL);
   const char *magic = argc > 2 ? argv[2] : nullptr;
   if (!connectIpcServer(0, nullptr, nullptr, magic, argv[1], 0, nullptr)) {
      return 1;
   }
   const char message[] = "tool;zzzz";
   const bool sent = invokeMsg(message, sizeof message - 1, 0, nullptr, nullptr, 1000);
   usleep(300 * 1000);
   unregisterIpcService();
   waitServiceTerminate();
   Log_Exit();
   return sent ? 0 : 1;
}
