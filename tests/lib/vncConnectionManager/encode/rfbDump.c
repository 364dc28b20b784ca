/* A libvncclient program for the display-server tests: connects to host:port with a VNC
 * password, asks for raw rectangles, waits for the first complete framebuffer update and writes
 * the framebuffer bytes to a file. Exit status 0 on success, 1 when the connection or the
 * authentication fails, 2 when no update arrives in time. */
#include <rfb/rfbclient.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *gPassword;
static int gFinished;

static char *GetPassword(rfbClient *client)
{
   (void)client;
   return strdup(gPassword);
}

static void Finished(rfbClient *client)
{
   (void)client;
   gFinished = 1;
}

int main(int argc, char **argv)
{
   if (argc != 5) {
      fprintf(stderr, "usage: rfbDump host port password out\n");
      return 64;
   }
   gPassword = argv[3];
   rfbClient *client = rfbGetClient(8, 3, 4);
   client->serverHost = strdup(argv[1]);
   client->serverPort = atoi(argv[2]);
   client->GetPassword = GetPassword;
   client->FinishedFrameBufferUpdate = Finished;
   client->appData.encodingsString = "raw";
   if (!rfbInitClient(client, NULL, NULL)) {
      return 1;
   }
   for (int i = 0; i < 200 && !gFinished; i++) {
      int n = WaitForMessage(client, 100000);
      if (n < 0 || (n > 0 && !HandleRFBServerMessage(client))) {
         rfbClientCleanup(client);
         return 1;
      }
   }
   if (!gFinished) {
      rfbClientCleanup(client);
      return 2;
   }
   FILE *out = fopen(argv[4], "wb");
   size_t size = (size_t)client->width * client->height * 4;
   int ok = out != NULL && fwrite(client->frameBuffer, 1, size, out) == size;
   if (out != NULL) {
      fclose(out);
   }
   printf("%dx%d\n", client->width, client->height);
   rfbClientCleanup(client);
   return ok ? 0 : 1;
}
