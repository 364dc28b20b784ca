/* A libvncclient viewer that asks for Tight (JPEG quality 8) and measures what a server sends:
 *
 *   rfbRateWatch HOST PORT SECONDS
 *
 * Once the first update arrived it waits a second (a server may send the first whole desktop
 * over several updates), prints "measuring", counts updates, their rectangles and the bytes the
 * socket received for SECONDS seconds and prints
 *
 *   stats: U updates/s, B bytes/s, R rects/update, C copy updates/s, K recoded updates/s
 *
 * the line demoView prints with two more numbers: the updates carrying a CopyRect, and the
 * updates without one whose other rectangles cover a quarter of the screen or more (a scroll
 * coded again instead of copied). No password: the server runs without one, on loopback. Exit
 * status 0 on success, 1 when the connection fails, 2 when no update arrives within 30 seconds; a
 * server that stops answering ends the program by SIGALRM. */
#include <rfb/rfbclient.h>

#include <linux/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kFirstUpdateS = 30, kWarmUpS = 1 };

static long gUpdates;
static long gRects;
static long gCopyUpdates;
static long gRecodedUpdates;
/* Of the update under way: its CopyRects and the pixels of its other rectangles. */
static long gCopies;
static long long gCodedPixels;
static GotCopyRectProc gStockCopy;

static double Now(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Called for every rectangle, CopyRects included (after GotCopy). */
static void GotRect(rfbClient *client, int x, int y, int w, int h)
{
   (void)client;
   (void)x;
   (void)y;
   gRects++;
   gCodedPixels += (long long)w * h;
}

static void GotCopy(rfbClient *client, int sx, int sy, int w, int h, int dx, int dy)
{
   gCopies++;
   gCodedPixels -= (long long)w * h;
   gStockCopy(client, sx, sy, w, h, dx, dy);
}

static void Finished(rfbClient *client)
{
   gUpdates++;
   if (gCopies > 0) {
      gCopyUpdates++;
   } else if (4 * gCodedPixels >= (long long)client->width * client->height) {
      gRecodedUpdates++;
   }
   gCopies = 0;
   gCodedPixels = 0;
}

/* The bytes the kernel received on the connection so far. */
static uint64_t ReceivedBytes(rfbClient *client)
{
   struct tcp_info info;
   socklen_t length = sizeof info;
   memset(&info, 0, sizeof info);
   if (getsockopt(client->sock, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
      return 0;
   }
   return info.tcpi_bytes_received;
}

/* Handles the server's messages until the clock passes deadline; 0 when the connection failed. */
static int PumpUntil(rfbClient *client, double deadline, int (*done)(void))
{
   while (Now() < deadline && !(done != NULL && done())) {
      int ready = WaitForMessage(client, 50000);
      if (ready < 0) {
         return 0;
      }
      if (ready > 0 && !HandleRFBServerMessage(client)) {
         return 0;
      }
   }
   return 1;
}

static int GotFirstUpdate(void)
{
   return gUpdates > 0;
}

int main(int argc, char **argv)
{
   if (argc != 4) {
      fprintf(stderr, "usage: rfbRateWatch HOST PORT SECONDS\n");
      return 64;
   }
   const int port = atoi(argv[2]);
   const double seconds = atof(argv[3]);
   if (port <= 0 || port > 65535 || !(seconds > 0 && seconds <= 3600)) {
      fprintf(stderr, "rfbRateWatch: bad port or seconds\n");
      return 64;
   }
   /* The handshake has no time limit of its own. */
   alarm((unsigned)(kFirstUpdateS + kWarmUpS + seconds + 10));
   rfbClient *client = rfbGetClient(8, 3, 4);
   client->serverHost = strdup(argv[1]);
   client->serverPort = port;
   client->GotFrameBufferUpdate = GotRect;
   gStockCopy = client->GotCopyRect;
   client->GotCopyRect = GotCopy;
   client->FinishedFrameBufferUpdate = Finished;
   client->appData.encodingsString = "tight copyrect";
   client->appData.qualityLevel = 8;
   client->appData.enableJPEG = TRUE;
   if (!rfbInitClient(client, NULL, NULL)) {
      return 1; /* rfbInitClient freed the client */
   }
   int status = 0;
   if (!PumpUntil(client, Now() + kFirstUpdateS, GotFirstUpdate)) {
      status = 1;
   } else if (gUpdates == 0) {
      status = 2;
   } else if (!PumpUntil(client, Now() + kWarmUpS, NULL)) {
      status = 1;
   } else {
      const long updates = gUpdates, rects = gRects;
      const long copyUpdates = gCopyUpdates, recoded = gRecodedUpdates;
      const uint64_t bytes = ReceivedBytes(client);
      printf("measuring\n");
      fflush(stdout);
      const double start = Now();
      if (!PumpUntil(client, start + seconds, NULL)) {
         status = 1;
      } else {
         const double s = Now() - start;
         const long u = gUpdates - updates;
         printf("stats: %.1f updates/s, %.0f bytes/s, %.1f rects/update, %.1f copy updates/s, "
                "%.1f recoded updates/s\n",
                (double)u / s, (double)(ReceivedBytes(client) - bytes) / s,
                u > 0 ? (double)(gRects - rects) / (double)u : 0.0,
                (double)(gCopyUpdates - copyUpdates) / s, (double)(gRecodedUpdates - recoded) / s);
         fflush(stdout);
      }
   }
   rfbClientCleanup(client);
   return status;
}
