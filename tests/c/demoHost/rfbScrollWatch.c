/* A stock Tight viewer (libvncclient asking for Tight with JPEG quality 8 and CopyRect) that
 * scrolls the server's X display (DISPLAY) as a terminal does and counts what comes back:
 *
 *   rfbScrollWatch HOST PORT SCROLLS OUT
 *
 * It fills the root window with lines of text-like glyphs (two colours, 17 pixels a line), waits
 * for the first update and a second more, then SCROLLS times moves the screen up by one line
 * (XCopyArea), writes a new line at the bottom and waits for the next update (at most 5 seconds,
 * and at least a thirtieth of a second: a terminal's pace, or the server's). Then it takes updates
 * until none came for 2 seconds (at most 30 seconds) and writes the framebuffer to OUT as RGBA
 * bytes (the fourth one 0), one line to stdout:
 *
 *   updates=U copies=C copiedPixels=P
 *
 * with the updates, the CopyRect rectangles and their pixels received from the first scroll on.
 * Exit status 0 on success, 1 when the connection or the display fails, 2 when no update
 * arrives within 30 seconds. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <rfb/rfbclient.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kLine = 17, kCell = 8, kFirstUpdateS = 30, kQuietS = 2, kSettleMaxS = 30, kScrollWaitS = 5 };

static long gUpdates, gCopies, gCopiedPixels;
static GotCopyRectProc gStockCopy;

static double Now(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void Finished(rfbClient *client)
{
   (void)client;
   gUpdates++;
}

static void GotCopy(rfbClient *client, int sx, int sy, int w, int h, int dx, int dy)
{
   gCopies++;
   gCopiedPixels += (long)w * h;
   gStockCopy(client, sx, sy, w, h, dx, dy);
}

/* Handles messages until the clock passes deadline; 0 when the connection failed. */
static int PumpUntil(rfbClient *client, double deadline)
{
   while (Now() < deadline) {
      const double left = deadline - Now();
      const int ready = WaitForMessage(client, left > 0.01 ? 10000 : (unsigned)(left * 1e6) + 1);
      if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client))) {
         return 0;
      }
   }
   return 1;
}

/* One line of glyphs at row y: cells of 8 x 17 pixels with a 6 x 11 pattern of seed's bits. */
static void DrawLine(Display *dpy, Window root, GC gc, int width, int y, unsigned seed)
{
   XSetForeground(dpy, gc, 0x1e1e28);
   XFillRectangle(dpy, root, gc, 0, y, (unsigned)width, kLine);
   XSetForeground(dpy, gc, 0xd8d8d0);
   uint32_t h = seed * 2654435761u + 1;
   for (int x = 0; x + kCell <= width; x += kCell) {
      h ^= h << 13;
      h ^= h >> 17;
      h ^= h << 5;
      if ((h & 7) == 0) {
         continue; /* a blank between words */
      }
      for (int r = 0; r < 11; r++) {
         for (int c = 0; c < 6; c++) {
            if ((h >> ((r * 6 + c) % 31)) & 1) {
               XDrawPoint(dpy, root, gc, x + 1 + c, y + 3 + r);
            }
         }
      }
   }
}

int main(int argc, char **argv)
{
   if (argc != 5) {
      fprintf(stderr, "usage: rfbScrollWatch HOST PORT SCROLLS OUT\n");
      return 64;
   }
   const int port = atoi(argv[2]);
   const int scrolls = atoi(argv[3]);
   if (port <= 0 || port > 65535 || scrolls <= 0 || scrolls > 1000) {
      fprintf(stderr, "rfbScrollWatch: bad port or scroll count\n");
      return 64;
   }
   Display *dpy = XOpenDisplay(NULL);
   if (dpy == NULL) {
      fprintf(stderr, "rfbScrollWatch: cannot open the display\n");
      return 1;
   }
   const int screen = DefaultScreen(dpy);
   const Window root = RootWindow(dpy, screen);
   const int width = DisplayWidth(dpy, screen);
   const int height = DisplayHeight(dpy, screen);
   const int lines = height / kLine;
   GC gc = XCreateGC(dpy, root, 0, NULL);
   XSetSubwindowMode(dpy, gc, IncludeInferiors);
   for (int i = 0; i < lines; i++) {
      DrawLine(dpy, root, gc, width, i * kLine, (unsigned)i);
   }
   XSync(dpy, False);

   rfbClient *client = rfbGetClient(8, 3, 4);
   client->serverHost = strdup(argv[1]);
   client->serverPort = port;
   client->FinishedFrameBufferUpdate = Finished;
   gStockCopy = client->GotCopyRect;
   client->GotCopyRect = GotCopy;
   client->appData.encodingsString = "tight copyrect";
   client->appData.qualityLevel = 8;
   client->appData.enableJPEG = TRUE;
   if (!rfbInitClient(client, NULL, NULL)) {
      return 1; /* rfbInitClient freed the client */
   }
   int status = 0;
   const double firstBy = Now() + kFirstUpdateS;
   while (status == 0 && gUpdates == 0 && Now() < firstBy) {
      status = PumpUntil(client, Now() + 0.1) ? 0 : 1;
   }
   if (status == 0 && gUpdates == 0) {
      status = 2;
   }
   if (status == 0 && !PumpUntil(client, Now() + 1)) {
      status = 1;
   }
   const long updates = gUpdates;
   gCopies = gCopiedPixels = 0;
   for (int i = 0; status == 0 && i < scrolls; i++) {
      XCopyArea(dpy, root, root, gc, 0, kLine, (unsigned)width, (unsigned)((lines - 1) * kLine), 0,
                0);
      DrawLine(dpy, root, gc, width, (lines - 1) * kLine, (unsigned)(lines + i));
      XSync(dpy, False);
      const long before = gUpdates;
      const double paced = Now() + 1.0 / 30;
      const double waitEnd = Now() + kScrollWaitS;
      while (status == 0 && (gUpdates == before || Now() < paced) && Now() < waitEnd) {
         status = PumpUntil(client, Now() + 0.005) ? 0 : 1;
      }
   }
   const double settleEnd = Now() + kSettleMaxS;
   long seen = gUpdates;
   double quietFrom = Now();
   while (status == 0 && Now() < settleEnd && Now() - quietFrom < kQuietS) {
      if (!PumpUntil(client, Now() + 0.1)) {
         status = 1;
      } else if (gUpdates != seen) {
         seen = gUpdates;
         quietFrom = Now();
      }
   }
   if (status == 0) {
      FILE *out = fopen(argv[4], "wb");
      const rfbPixelFormat *f = &client->format;
      const uint32_t *px = (const uint32_t *)client->frameBuffer;
      int ok = out != NULL && f->bitsPerPixel == 32;
      for (long i = 0; ok && i < (long)client->width * client->height; i++) {
         const uint8_t rgba[4] = {(uint8_t)(px[i] >> f->redShift),
                                  (uint8_t)(px[i] >> f->greenShift),
                                  (uint8_t)(px[i] >> f->blueShift), 0};
         ok = fwrite(rgba, 1, 4, out) == 4;
      }
      if (out != NULL) {
         fclose(out);
      }
      status = ok ? 0 : 1;
      printf("updates=%ld copies=%ld copiedPixels=%ld\n", gUpdates - updates, gCopies,
             gCopiedPixels);
   }
   rfbClientCleanup(client);
   XFreeGC(dpy, gc);
   XCloseDisplay(dpy);
   return status;
}
