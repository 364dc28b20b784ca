/* A libvncclient viewer that asks for Tight with JPEG quality 8 and measures what a server sends
 * while this program plays a video on the server's X display (DISPLAY):
 *
 *   rfbTightWatch HOST PORT PASSWORD X Y W H SECONDS SETTLE [OUT]
 *
 * It draws a desktop of few colours on the root window, plays SECONDS seconds of a panning
 * picture at 30 frames a second into the area (X, Y, W, H), then holds the last frame for SETTLE
 * seconds. The server's bytes are counted on a loopback relay between the viewer and HOST:PORT.
 * One line goes to stdout:
 *
 *   updates=U rects=R bytes=B seconds=S psnr=P settledPsnr=Q lossyShare=L
 *
 * with the updates, the rectangles that touch the area and the bytes of the video part, the
 * mean PSNR (dB) of the area after each update against the nearest of the last frames played,
 * and at the end of SETTLE the PSNR and the share of the area's pixels that differ from the last
 * frame. The video part starts a second after the first update. OUT, when given, gets the
 * viewer's framebuffer (32-bit pixels, the server's size) at the end. Exit status 0 on success,
 * 1 when the connection or the display fails, 2 when no update arrives. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <rfb/rfbclient.h>

#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kHistory = 4, kSceneW = 1280, kSceneH = 720, kFps = 30 };

static const char *gPassword;
static int gX, gY, gW, gH;
static uint32_t *gScene;
static uint32_t *gFrames[kHistory]; /* the last frames played, newest at gNewest */
static int gPlayed;
static int gNewest = -1;
static long gUpdates, gRects;
static double gPsnrSum;
static int gMeasure = 1;

static double Now(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static char *GetPassword(rfbClient *client)
{
   (void)client;
   return strdup(gPassword);
}

/* ---- the relay that counts the server's bytes ---- */

struct Relay {
   int listenFd;
   int port;
   struct sockaddr_in server;
   atomic_long fromServer;
   atomic_int stop;
};

static void *RelayMain(void *arg)
{
   struct Relay *r = arg;
   int a = accept(r->listenFd, NULL, NULL);
   int b = socket(AF_INET, SOCK_STREAM, 0);
   if (a < 0 || b < 0 || connect(b, (struct sockaddr *)&r->server, sizeof r->server) != 0) {
      if (a >= 0) {
         close(a);
      }
      if (b >= 0) {
         close(b);
      }
      return NULL;
   }
   static char buf[1 << 16];
   while (!atomic_load(&r->stop)) {
      struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) {
         continue;
      }
      for (int i = 0; i < 2; i++) {
         if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
         }
         ssize_t n = read(p[i].fd, buf, sizeof buf);
         if (n <= 0) {
            atomic_store(&r->stop, 1);
            break;
         }
         if (i == 1) {
            atomic_fetch_add(&r->fromServer, (long)n);
         }
         for (ssize_t off = 0; off < n;) {
            ssize_t w = write(p[1 - i].fd, buf + off, (size_t)(n - off));
            if (w <= 0) {
               atomic_store(&r->stop, 1);
               break;
            }
            off += w;
         }
      }
   }
   close(a);
   close(b);
   return NULL;
}

static int RelayStart(struct Relay *r, const char *host, int port, pthread_t *thread)
{
   memset(r, 0, sizeof *r);
   r->server.sin_family = AF_INET;
   r->server.sin_port = htons((uint16_t)port);
   if (inet_pton(AF_INET, host, &r->server.sin_addr) != 1) {
      return -1;
   }
   struct sockaddr_in any = {0};
   any.sin_family = AF_INET;
   any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof any;
   r->listenFd = socket(AF_INET, SOCK_STREAM, 0);
   if (r->listenFd < 0 || bind(r->listenFd, (struct sockaddr *)&any, sizeof any) != 0 ||
       listen(r->listenFd, 1) != 0 ||
       getsockname(r->listenFd, (struct sockaddr *)&any, &len) != 0) {
      return -1;
   }
   r->port = ntohs(any.sin_port);
   return pthread_create(thread, NULL, RelayMain, r);
}

/* ---- the video ---- */

static uint32_t Hash(uint32_t v)
{
   v ^= v >> 16;
   v *= 0x7feb352dU;
   v ^= v >> 15;
   v *= 0x846ca68bU;
   return v ^ (v >> 16);
}

static uint8_t Clamp(double v)
{
   return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

/* A picture with smooth shading, grain and a few hard-edged discs, like a frame of film. */
static void MakeScene(void)
{
   gScene = malloc((size_t)kSceneW * kSceneH * 4);
   for (int y = 0; y < kSceneH; y++) {
      for (int x = 0; x < kSceneW; x++) {
         double r = 120 + 70 * sin(x * 0.011) * cos(y * 0.017) + 30 * sin((x + y) * 0.05);
         double g = 110 + 80 * cos(x * 0.007 + 1) * sin(y * 0.013) + 20 * cos(x * 0.09);
         double b = 100 + 60 * sin(y * 0.021 + 2) + 40 * cos((x - y) * 0.031);
         for (int d = 0; d < 6; d++) {
            int cx = 150 + d * 190, cy = 140 + (d % 3) * 220;
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < 70 * 70) {
               r = 40 + 35 * d;
               g = 220 - 30 * d;
               b = 60 + 25 * (d % 4);
            }
         }
         double grain = (double)(Hash((uint32_t)(y * kSceneW + x)) & 15) - 7.5;
         gScene[y * kSceneW + x] =
             (uint32_t)Clamp(r + grain) << 16 | (uint32_t)Clamp(g + grain) << 8 | Clamp(b + grain);
      }
   }
}

/* The desktop around the video: the top half text-like strokes of two colours, the bottom
 * half squares of twelve colours. */
static void DrawDesktop(Display *dpy)
{
   const int screen = DefaultScreen(dpy);
   const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
   uint32_t *px = malloc((size_t)w * h * 4);
   for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
         uint32_t c;
         if (y < h / 2) {
            c = (x / 2 + y / 3) % 5 == 0 || (x * 7 + y) % 11 == 0 ? 0x202830 : 0xf0f0e8;
         } else {
            const uint32_t k = (uint32_t)(x / 16 + y / 16) % 12;
            c = (k * 0x15) << 16 | (255 - k * 0x13) << 8 | (k * 0x29 & 255);
         }
         px[(size_t)y * w + x] = c;
      }
   }
   XImage *image = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, (char *)px,
                                (unsigned)w, (unsigned)h, 32, 0);
   XPutImage(dpy, DefaultRootWindow(dpy), DefaultGC(dpy, screen), image, 0, 0, 0, 0, (unsigned)w,
             (unsigned)h);
   XDestroyImage(image);
}

/* Frame n: the area's window into the scene, panning and bouncing. */
static void FillFrame(int n, uint32_t *out)
{
   const int spanX = kSceneW - gW, spanY = kSceneH - gH;
   int ox = (n * 3) % (2 * spanX), oy = (n * 2) % (2 * spanY);
   ox = ox > spanX ? 2 * spanX - ox : ox;
   oy = oy > spanY ? 2 * spanY - oy : oy;
   for (int y = 0; y < gH; y++) {
      memcpy(out + (size_t)y * gW, gScene + (size_t)(oy + y) * kSceneW + ox, (size_t)gW * 4);
   }
}

static int PlayFrame(Display *dpy, XImage *image, int n)
{
   gNewest = (gNewest + 1) % kHistory;
   FillFrame(n, gFrames[gNewest]);
   memcpy(image->data, gFrames[gNewest], (size_t)gW * gH * 4);
   XPutImage(dpy, DefaultRootWindow(dpy), DefaultGC(dpy, DefaultScreen(dpy)), image, 0, 0, gX, gY,
             (unsigned)gW, (unsigned)gH);
   XFlush(dpy);
   gPlayed++;
   return 0;
}

/* ---- measures ---- */

/* Squared error of the viewer's area against frame f and the count of differing pixels. */
static double AreaError(const rfbClient *client, const uint32_t *f, long *differ)
{
   const uint32_t *fb = (const uint32_t *)client->frameBuffer;
   double sum = 0;
   long n = 0;
   for (int y = 0; y < gH; y++) {
      const uint32_t *row = fb + (size_t)(gY + y) * client->width + gX;
      for (int x = 0; x < gW; x++) {
         const uint32_t a = row[x], b = f[(size_t)y * gW + x];
         int diff = 0;
         for (int c = 0; c < 24; c += 8) {
            const int d = (int)((a >> c) & 255) - (int)((b >> c) & 255);
            sum += d * d;
            diff |= d;
         }
         n += diff != 0;
      }
   }
   *differ = n;
   return sum;
}

static double Psnr(double sum)
{
   const double mse = sum / ((double)gW * gH * 3);
   return mse <= 0 ? 99.0 : 10 * log10(255.0 * 255.0 / mse);
}

/* Counts the rectangles that touch the video's area. */
static void GotRect(rfbClient *client, int x, int y, int w, int h)
{
   (void)client;
   gRects += x < gX + gW && x + w > gX && y < gY + gH && y + h > gY;
}

static void Finished(rfbClient *client)
{
   if (!gMeasure) {
      return;
   }
   gUpdates++;
   if (gNewest < 0) {
      return;
   }
   double best = -1;
   for (int i = 0; i < kHistory && i < gPlayed; i++) {
      long differ;
      const double psnr =
          Psnr(AreaError(client, gFrames[(gNewest + kHistory - i) % kHistory], &differ));
      best = psnr > best ? psnr : best;
   }
   gPsnrSum += best;
}

/* Runs the viewer until the deadline, playing frames when playing is set. */
static int Pump(rfbClient *client, Display *dpy, XImage *image, double until, int playing)
{
   double next = Now();
   for (;;) {
      const double now = Now();
      if (now >= until) {
         return 0;
      }
      if (playing && now >= next) {
         PlayFrame(dpy, image, gPlayed);
         next += 1.0 / kFps;
      }
      double wait = (playing ? next : until) - Now();
      wait = wait < 0 ? 0 : wait > 0.02 ? 0.02 : wait;
      const int n = WaitForMessage(client, (unsigned)(wait * 1e6) + 1);
      if (n < 0 || (n > 0 && !HandleRFBServerMessage(client))) {
         return -1;
      }
   }
}

int main(int argc, char **argv)
{
   if (argc != 10 && argc != 11) {
      fprintf(stderr, "usage: rfbTightWatch HOST PORT PASSWORD X Y W H SECONDS SETTLE [OUT]\n");
      return 64;
   }
   gPassword = argv[3];
   gX = atoi(argv[4]);
   gY = atoi(argv[5]);
   gW = atoi(argv[6]);
   gH = atoi(argv[7]);
   const double seconds = atof(argv[8]);
   const double settle = atof(argv[9]);
   if (gW <= 0 || gH <= 0 || gW > kSceneW || gH > kSceneH || gX < 0 || gY < 0) {
      fprintf(stderr, "rfbTightWatch: bad area\n");
      return 64;
   }
   Display *dpy = XOpenDisplay(NULL);
   if (dpy == NULL || DefaultDepth(dpy, DefaultScreen(dpy)) != 24) {
      fprintf(stderr, "rfbTightWatch: no 24-bit X display\n");
      return 1;
   }
   MakeScene();
   for (int i = 0; i < kHistory; i++) {
      gFrames[i] = malloc((size_t)gW * gH * 4);
   }
   XImage *image = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 24, ZPixmap, 0,
                                malloc((size_t)gW * gH * 4), (unsigned)gW, (unsigned)gH, 32, 0);
   /* The desktop and the first frame are on the screen before the viewer connects. */
   DrawDesktop(dpy);
   PlayFrame(dpy, image, 0);
   XSync(dpy, False);

   struct Relay relay;
   pthread_t thread;
   if (RelayStart(&relay, argv[1], atoi(argv[2]), &thread) != 0) {
      fprintf(stderr, "rfbTightWatch: no relay\n");
      return 1;
   }
   /* 32-bit pixels with red in bits 16-23, as the frames hold them. */
   rfbClient *client = rfbGetClient(8, 3, 4);
   client->format.redShift = 16;
   client->format.greenShift = 8;
   client->format.blueShift = 0;
   client->serverHost = strdup("127.0.0.1");
   client->serverPort = relay.port;
   client->GetPassword = GetPassword;
   client->GotFrameBufferUpdate = GotRect;
   client->FinishedFrameBufferUpdate = Finished;
   client->appData.encodingsString = "tight copyrect";
   client->appData.compressLevel = 6;
   client->appData.qualityLevel = 8;
   client->appData.enableJPEG = TRUE;
   if (!rfbInitClient(client, NULL, NULL)) {
      return 1;
   }
   if (gX + gW > client->width || gY + gH > client->height) {
      fprintf(stderr, "rfbTightWatch: the area is outside the %dx%d screen\n", client->width,
              client->height);
      return 64;
   }
   /* The first pictures, then the measured video. */
   gMeasure = 0;
   const double start = Now();
   while (gUpdates == 0 && Now() < start + 10) {
      gMeasure = 1;
      if (Pump(client, dpy, image, Now() + 0.05, 0) != 0) {
         return 1;
      }
   }
   if (gUpdates == 0) {
      return 2;
   }
   /* The rest of the desktop, when the first update did not hold all of it. */
   if (Pump(client, dpy, image, Now() + 1.0, 0) != 0) {
      return 1;
   }
   gUpdates = gRects = 0;
   gPsnrSum = 0;
   const long bytes0 = atomic_load(&relay.fromServer);
   const double t0 = Now();
   if (Pump(client, dpy, image, t0 + seconds, 1) != 0) {
      return 1;
   }
   const double t1 = Now();
   const long bytes = atomic_load(&relay.fromServer) - bytes0;
   const long updates = gUpdates, rects = gRects;
   const double psnr = updates > 0 ? gPsnrSum / (double)updates : 0;
   gMeasure = 0;
   if (Pump(client, dpy, image, Now() + settle, 0) != 0) {
      return 1;
   }
   long differ;
   const double settled = Psnr(AreaError(client, gFrames[gNewest], &differ));
   printf("updates=%ld rects=%ld bytes=%ld seconds=%.3f psnr=%.2f settledPsnr=%.2f "
          "lossyShare=%.5f\n",
          updates, rects, bytes, t1 - t0, psnr, settled, (double)differ / ((double)gW * gH));
   int ok = 1;
   if (argc == 11) {
      FILE *out = fopen(argv[10], "wb");
      const size_t size = (size_t)client->width * client->height * 4;
      ok = out != NULL && fwrite(client->frameBuffer, 1, size, out) == size;
      if (out != NULL) {
         fclose(out);
      }
   }
   rfbClientCleanup(client);
   atomic_store(&relay.stop, 1);
   pthread_join(thread, NULL);
   XCloseDisplay(dpy);
   return ok ? 0 : 1;
}
